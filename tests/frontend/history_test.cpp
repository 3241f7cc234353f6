// The command history on its own: the walk that Up and Down make through
// it, the rules for what it keeps, and what it makes of the registry value
// it is kept in, damaged ones included. Each test process keeps its history
// under a key of its own, removed at the end.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_history.h"
#include "helpers/winapi_lambda.h"

namespace {

std::wstring Numbered(int n)
{
    return L"echo " + std::to_wstring(n);
}

// ---------------------------------------------------------------------------
// The walk. The edit is played by a string: it shows the draft, every Up or
// Down puts in it what the history gives, and a Run adds what it shows.

struct WalkCase
{
    const char* pszName;
    std::vector<std::wstring> vecRuns;  // commands run, oldest first
    std::wstring strDraft;              // what the edit shows when the keys begin
    std::string strKeys;                // U: Up, D: Down, R: Run of what the edit shows
    std::vector<std::wstring> vecShown; // what the edit shows after each key
};

class WalkTest : public ::testing::TestWithParam<WalkCase>
{
};

TEST_P(WalkTest, EditShows)
{
    const WalkCase& c = GetParam();
    CommandHistory history;
    for (const std::wstring& strRun : c.vecRuns) history.Add(strRun);

    std::wstring strShown = c.strDraft;
    std::vector<std::wstring> vecShown;
    for (char chKey : c.strKeys)
    {
        std::wstring strText;
        if (chKey == 'U' && history.Older(strShown, &strText)) strShown = strText;
        if (chKey == 'D' && history.Newer(&strText)) strShown = strText;
        if (chKey == 'R') history.Add(strShown);
        vecShown.push_back(strShown);
    }
    EXPECT_EQ(vecShown, c.vecShown);
}

std::vector<WalkCase> WalkCases()
{
    std::vector<WalkCase> vecCases = {
        {"NoHistoryLeavesTheText", {}, L"typed", "UD", {L"typed", L"typed"}},
        {"UpGivesTheNewestFirst", {L"a", L"b", L"c"}, L"", "UUU", {L"c", L"b", L"a"}},
        {"UpPastTheOldestStaysThere", {L"a", L"b"}, L"", "UUUD", {L"b", L"a", L"a", L"b"}},
        {"DownPastTheNewestGivesTheDraftBack", {L"a", L"b"}, L"half", "UUDDD",
         {L"b", L"a", L"b", L"half", L"half"}},
        {"DownWithoutAWalkLeavesTheText", {L"a"}, L"typed", "D", {L"typed"}},
        // After a Run the edit still shows the command: Up goes to the one before.
        {"NewestShownAlreadyIsPassedOver", {L"a", L"b"}, L"b", "UUDD", {L"a", L"a", L"b", L"b"}},
        {"OnlyCommandShownAlready", {L"a"}, L"a", "UD", {L"a", L"a"}},
        {"DuplicatesInARowAreKeptOnce", {L"a", L"b", L"b", L"a", L"a"}, L"", "UUUU", {L"a", L"b", L"a", L"a"}},
        {"EmptyAndBlankCommandsAreNotKept", {L"a", L"", L"  \t ", L"b"}, L"", "UUU", {L"b", L"a", L"a"}},
        // A recalled command run again becomes the newest; the walk starts over.
        {"RunOfARecalledCommandStartsOver", {L"a", L"b", L"c"}, L"", "UURUUU",
         {L"c", L"b", L"b", L"c", L"b", L"a"}},
        {"RunEndsTheWalkAndItsDraft", {L"a"}, L"draft", "URDU", {L"a", L"a", L"a", L"a"}},
        {"TextIsKeptAsTyped", {L" dir  /w ", L"\x00e9cho \x4e2d\x6587"}, L"", "UU",
         {L"\x00e9cho \x4e2d\x6587", L" dir  /w "}},
    };

    // The longest command is kept, a longer one is not.
    const std::wstring strLongest(HISTORY_MAX_COMMAND, L'y');
    vecCases.push_back({"LongerThanACommandIsNotKept",
                        {L"a", strLongest, std::wstring(HISTORY_MAX_COMMAND + 1, L'x')},
                        L"",
                        "UU",
                        {strLongest, L"a"}});
    vecCases.push_back({"LineBreakIsNotKept", {L"a", L"b\r\nc", L"d\ne"}, L"", "UU", {L"a", L"a"}});

    // One more than the limit: the first command run has gone, the walk
    // ends at the second.
    WalkCase limit = {"HundredNewestAreKept", {}, L"", "", {}};
    for (int n = 1; n <= HISTORY_MAX_ENTRIES + 1; ++n) limit.vecRuns.push_back(Numbered(n));
    for (int n = HISTORY_MAX_ENTRIES + 1; n >= 2; --n) limit.vecShown.push_back(Numbered(n));
    limit.vecShown.push_back(Numbered(2));
    limit.strKeys.assign(limit.vecShown.size(), 'U');
    vecCases.push_back(limit);
    return vecCases;
}

INSTANTIATE_TEST_SUITE_P(History, WalkTest, ::testing::ValuesIn(WalkCases()),
                         [](const ::testing::TestParamInfo<WalkCase>& info) {
                             return std::string(info.param.pszName);
                         });

// ---------------------------------------------------------------------------
// The registry value.

// A key of this test process's own, under HKEY_CURRENT_USER.
class KeyTest
{
public:
    KeyTest() : m_strKey(L"Software\\QuillexTests\\History" + std::to_wstring(GetCurrentProcessId())) { Remove(); }
    ~KeyTest() { Remove(); }

    void Remove()
    {
        // Only this process's own key: the parent that all test processes
        // share stays, since deleting it while another process creates its
        // key below it fails that process's creation (ERROR_KEY_DELETED).
        RegDeleteTreeW(HKEY_CURRENT_USER, m_strKey.c_str());
    }
    void Write(DWORD dwType, const void* pData, size_t cbData)
    {
        HKEY hKey = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, m_strKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hKey,
                                  nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(hKey, HISTORY_VALUE, 0, dwType, static_cast<const BYTE*>(pData),
                                 static_cast<DWORD>(cbData)),
                  ERROR_SUCCESS);
        RegCloseKey(hKey);
    }
    LPCWSTR Key() const { return m_strKey.c_str(); }

    std::wstring m_strKey;
};

// A history with something in it, which Load must replace.
CommandHistory Filled()
{
    CommandHistory history;
    history.Add(L"before");
    return history;
}

// Strings as a REG_MULTI_SZ holds them: each with its terminator, then the
// list's.
std::wstring MultiString(const std::vector<std::wstring>& vecLines)
{
    std::wstring str;
    for (const std::wstring& strLine : vecLines) str += strLine + L'\0';
    return str + L'\0';
}

struct ValueCase
{
    const char* pszName;
    enum { NO_KEY, NO_VALUE, VALUE_IS_A_KEY, DATA } nKind;
    DWORD dwType;
    std::wstring strData;       // written as it is, without a terminator of its own
    int nByteChange;            // -1: the data's last byte left out; 1: a byte added
    std::vector<std::wstring> vecLoaded;
};

class ValueTest : public ::testing::TestWithParam<ValueCase>
{
};

TEST_P(ValueTest, Loads)
{
    const ValueCase& c = GetParam();
    KeyTest key;
    if (c.nKind == ValueCase::NO_VALUE || c.nKind == ValueCase::VALUE_IS_A_KEY)
    {
        HKEY hKey = nullptr;
        const std::wstring strKey = c.nKind == ValueCase::NO_VALUE ? key.m_strKey : key.m_strKey + L"\\" HISTORY_VALUE;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, strKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &hKey, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(hKey);
    }
    if (c.nKind == ValueCase::DATA)
    {
        std::vector<BYTE> vecBytes(reinterpret_cast<const BYTE*>(c.strData.data()),
                                   reinterpret_cast<const BYTE*>(c.strData.data() + c.strData.size()));
        if (c.nByteChange < 0) vecBytes.pop_back();
        if (c.nByteChange > 0) vecBytes.push_back('z');
        const size_t cbData = vecBytes.size();
        // The registry counts a terminator that follows a string's data in
        // memory as part of it; guard bytes keep the data as it is.
        vecBytes.push_back('z');
        vecBytes.push_back('z');
        key.Write(c.dwType, vecBytes.data(), cbData);
    }

    CommandHistory history = Filled();
    history.Load(HKEY_CURRENT_USER, key.Key());
    EXPECT_EQ(history.Entries(), c.vecLoaded);
}

std::vector<ValueCase> ValueCases()
{
    using V = std::vector<std::wstring>;
    const std::wstring strLongest(HISTORY_MAX_COMMAND, L'y');
    std::vector<ValueCase> vecCases = {
        {"MissingKey", ValueCase::NO_KEY, 0, L"", 0, {}},
        {"KeyWithoutTheValue", ValueCase::NO_VALUE, 0, L"", 0, {}},
        {"ValueIsAKey", ValueCase::VALUE_IS_A_KEY, 0, L"", 0, {}},
        {"PlainString", ValueCase::DATA, REG_SZ, std::wstring(L"dir") + L'\0', 0, {}},
        {"Number", ValueCase::DATA, REG_DWORD, L"ab", 0, {}},
        {"Binary", ValueCase::DATA, REG_BINARY, MultiString({L"a", L"b"}), 0, {}},
        {"NoData", ValueCase::DATA, REG_MULTI_SZ, L"", 0, {}},
        {"EmptyList", ValueCase::DATA, REG_MULTI_SZ, MultiString({}), 0, {}},
        {"WellFormed", ValueCase::DATA, REG_MULTI_SZ, MultiString({L"b", L"a"}), 0, V{L"b", L"a"}},
        {"WithoutTheListsTerminator", ValueCase::DATA, REG_MULTI_SZ, std::wstring(L"b\0a\0", 4), 0, V{L"b", L"a"}},
        // The last line runs into the end of the value: it may have been cut.
        {"LastLineUnterminated", ValueCase::DATA, REG_MULTI_SZ, std::wstring(L"b\0a", 3), 0, V{L"b"}},
        {"OddByteCount", ValueCase::DATA, REG_MULTI_SZ, MultiString({L"b", L"a"}), 1, V{L"b", L"a"}},
        {"LastCharacterHalved", ValueCase::DATA, REG_MULTI_SZ, std::wstring(L"b\0a\0", 4), -1, V{L"b"}},
        {"EmptyLineEndsTheList", ValueCase::DATA, REG_MULTI_SZ, std::wstring(L"b\0\0a\0\0", 6), 0, V{L"b"}},
        {"TooLongLineIsSkipped", ValueCase::DATA, REG_MULTI_SZ,
         MultiString({L"c", std::wstring(HISTORY_MAX_COMMAND + 1, L'x'), strLongest, L"a"}), 0,
         V{L"c", strLongest, L"a"}},
        {"BlankAndBrokenLinesAreSkipped", ValueCase::DATA, REG_MULTI_SZ,
         MultiString({L"c", L"   ", L"b\r\nx", L"a"}), 0, V{L"c", L"a"}},
        {"DuplicatesInARowAreKeptOnce", ValueCase::DATA, REG_MULTI_SZ, MultiString({L"b", L"b", L"a", L"b", L"b"}), 0,
         V{L"b", L"a", L"b"}},
        {"UnicodeText", ValueCase::DATA, REG_MULTI_SZ, MultiString({L"\x00e9cho \x4e2d\x6587", L"dir"}), 0,
         V{L"\x00e9cho \x4e2d\x6587", L"dir"}},
    };

    // More lines than kept: the first (newest) hundred.
    V vecMany;
    for (int n = 0; n < HISTORY_MAX_ENTRIES + 20; ++n) vecMany.push_back(Numbered(n));
    vecCases.push_back({"MoreThanAHundredLines", ValueCase::DATA, REG_MULTI_SZ, MultiString(vecMany), 0,
                        V(vecMany.begin(), vecMany.begin() + HISTORY_MAX_ENTRIES)});
    // Bigger than any history that is ever saved: not ours.
    vecCases.push_back({"HugeValue", ValueCase::DATA, REG_MULTI_SZ,
                        MultiString(V(3 * HISTORY_MAX_ENTRIES, std::wstring(HISTORY_MAX_COMMAND, L'h'))), 0, {}});
    return vecCases;
}

INSTANTIATE_TEST_SUITE_P(History, ValueTest, ::testing::ValuesIn(ValueCases()),
                         [](const ::testing::TestParamInfo<ValueCase>& info) {
                             return std::string(info.param.pszName);
                         });

// What is saved is loaded again as it was, at its largest: every command at
// the longest length kept, Unicode text, the limit's count.
TEST(HistoryValue, SavedHistoryLoadsAsItWas)
{
    KeyTest key;
    CommandHistory saved;
    for (int n = 0; n < HISTORY_MAX_ENTRIES - 1; ++n)
    {
        std::wstring strCommand = Numbered(n);
        strCommand.resize(HISTORY_MAX_COMMAND, L'.');
        saved.Add(strCommand);
    }
    saved.Add(L"\x00e9cho \x4e2d\x6587 \x0436");
    ASSERT_EQ(saved.Entries().size(), size_t(HISTORY_MAX_ENTRIES));
    ASSERT_EQ(saved.Save(HKEY_CURRENT_USER, key.Key()), ERROR_SUCCESS);

    CommandHistory loaded = Filled();
    loaded.Load(HKEY_CURRENT_USER, key.Key());
    EXPECT_EQ(loaded.Entries(), saved.Entries());

    // A save merges into what is kept: another history's command goes
    // first, the oldest kept one goes beyond the limit.
    CommandHistory other;
    other.Add(L"only");
    ASSERT_EQ(other.Save(HKEY_CURRENT_USER, key.Key()), ERROR_SUCCESS);
    std::vector<std::wstring> vecExpected = {L"only"};
    vecExpected.insert(vecExpected.end(), saved.Entries().begin(), saved.Entries().end() - 1);
    loaded.Load(HKEY_CURRENT_USER, key.Key());
    EXPECT_EQ(loaded.Entries(), vecExpected);
    EXPECT_EQ(other.Entries(), vecExpected) << "the saving history takes the merged list";
}

// ---------------------------------------------------------------------------
// One history, several copies: every save reads the kept list again and puts
// its new commands first, so nothing another copy or another program wrote
// in the meantime is lost.

struct MergeCase
{
    const char* pszName;
    std::vector<std::wstring> vecKept;     // the value when both copies load
    std::string strSteps;                  // A, B: that copy runs its next command; O: another program
                                           // writes its next line first in the value; F: A's save fails
    std::vector<std::wstring> vecExpected; // the value at the end
};

class MergeTest : public ::testing::TestWithParam<MergeCase>
{
};

TEST_P(MergeTest, NothingIsLost)
{
    const MergeCase& c = GetParam();
    KeyTest key;
    key.Write(REG_MULTI_SZ, MultiString(c.vecKept).data(), MultiString(c.vecKept).size() * sizeof(WCHAR));
    CommandHistory a, b;
    a.Load(HKEY_CURRENT_USER, key.Key());
    b.Load(HKEY_CURRENT_USER, key.Key());
    int anRun[3] = {};
    for (char chStep : c.strSteps)
    {
        if (chStep == 'O')
        {
            CommandHistory outside;
            outside.Load(HKEY_CURRENT_USER, key.Key());
            std::vector<std::wstring> vecLines = {L"outside " + std::to_wstring(++anRun[2])};
            vecLines.insert(vecLines.end(), outside.Entries().begin(), outside.Entries().end());
            key.Write(REG_MULTI_SZ, MultiString(vecLines).data(), MultiString(vecLines).size() * sizeof(WCHAR));
            continue;
        }
        CommandHistory& copy = chStep == 'B' ? b : a;
        const std::wstring strCommand = chStep == 'B' ? L"b " + std::to_wstring(++anRun[1])
                                                      : L"a " + std::to_wstring(++anRun[0]);
        copy.Add(strCommand);
        // A failed save: a root that is no key at all.
        const HKEY hRoot = chStep == 'F' ? reinterpret_cast<HKEY>(ULONG_PTR(0x1234)) : HKEY_CURRENT_USER;
        EXPECT_NE(copy.Save(hRoot, key.Key()) == ERROR_SUCCESS, chStep == 'F') << chStep;
        if (chStep == 'F')
        {
            EXPECT_EQ(copy.Entries().front(), strCommand) << "kept here";
        }
    }
    CommandHistory loaded;
    loaded.Load(HKEY_CURRENT_USER, key.Key());
    EXPECT_EQ(loaded.Entries(), c.vecExpected);
}

std::vector<MergeCase> MergeCases()
{
    using V = std::vector<std::wstring>;
    std::vector<MergeCase> vecCases = {
        {"OtherCopysCommandsStay", {L"old"}, "BBA", V{L"a 1", L"b 2", L"b 1", L"old"}},
        {"CopiesInTurn", {}, "ABAB", V{L"b 2", L"a 2", L"b 1", L"a 1"}},
        {"OutsideLineStays", {L"old"}, "OA", V{L"a 1", L"outside 1", L"old"}},
        {"FailedSaveGoesWithTheNext", {L"old"}, "FBA", V{L"a 2", L"a 1", L"b 1", L"old"}},
    };

    // The other copy's forty commands, and the limit: the oldest kept go.
    MergeCase forty = {"FortyOfTheOtherCopy", {}, std::string(40, 'B') + "A", {L"a 1"}};
    for (int n = 0; n < HISTORY_MAX_ENTRIES; ++n) forty.vecKept.push_back(Numbered(n));
    for (int n = 40; n >= 1; --n) forty.vecExpected.push_back(L"b " + std::to_wstring(n));
    for (int n = 0; n < HISTORY_MAX_ENTRIES - 41; ++n) forty.vecExpected.push_back(Numbered(n));
    vecCases.push_back(forty);
    return vecCases;
}

INSTANTIATE_TEST_SUITE_P(History, MergeTest, ::testing::ValuesIn(MergeCases()),
                         [](const ::testing::TestParamInfo<MergeCase>& info) {
                             return std::string(info.param.pszName);
                         });

// A command run again that another copy saved as its newest meanwhile is
// kept once; one this copy ran last but another copy has saved over goes
// first again.
TEST(HistoryValue, RepeatsFollowTheKeptList)
{
    KeyTest key;
    CommandHistory a, b;
    a.Load(HKEY_CURRENT_USER, key.Key());
    b.Load(HKEY_CURRENT_USER, key.Key());
    a.Add(L"dir");
    ASSERT_EQ(a.Save(HKEY_CURRENT_USER, key.Key()), ERROR_SUCCESS);
    b.Add(L"echo");
    ASSERT_EQ(b.Save(HKEY_CURRENT_USER, key.Key()), ERROR_SUCCESS);
    b.Add(L"echo");
    ASSERT_EQ(b.Save(HKEY_CURRENT_USER, key.Key()), ERROR_SUCCESS);
    a.Add(L"dir");
    ASSERT_EQ(a.Save(HKEY_CURRENT_USER, key.Key()), ERROR_SUCCESS);
    CommandHistory loaded;
    loaded.Load(HKEY_CURRENT_USER, key.Key());
    EXPECT_EQ(loaded.Entries(), (std::vector<std::wstring>{L"dir", L"echo", L"dir"}));
}

// Two copies saving at the same moment, each its own commands one by one:
// every command of both is kept, each copy's in its order.
TEST(HistoryValue, TwoCopiesSavingAtOnceLoseNothing)
{
    enum { COMMANDS = HISTORY_MAX_ENTRIES / 2 };
    KeyTest key;
    struct Copy
    {
        std::wstring strName;
        LPCWSTR pszKey;
        HANDLE hGo;
        LONG lFailures;
    };
    const HANDLE hGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(hGo, nullptr);
    Copy aCopies[2] = {{L"a ", key.Key(), hGo, 0}, {L"b ", key.Key(), hGo, 0}};
    auto Run = [](LPVOID pParam) TEST_WINAPI -> DWORD {
        Copy& copy = *static_cast<Copy*>(pParam);
        CommandHistory history;
        history.Load(HKEY_CURRENT_USER, copy.pszKey);
        WaitForSingleObject(copy.hGo, INFINITE);
        for (int n = 0; n < COMMANDS; ++n)
        {
            history.Add(copy.strName + std::to_wstring(n));
            if (history.Save(HKEY_CURRENT_USER, copy.pszKey) != ERROR_SUCCESS) ++copy.lFailures;
        }
        return 0;
    };
    HANDLE ahThreads[2];
    for (int i = 0; i < 2; ++i)
    {
        ahThreads[i] = CreateThread(nullptr, 0, Run, &aCopies[i], 0, nullptr);
        ASSERT_NE(ahThreads[i], nullptr);
    }
    SetEvent(hGo);
    EXPECT_EQ(WaitForMultipleObjects(2, ahThreads, TRUE, 60000), WAIT_OBJECT_0);
    for (HANDLE h : ahThreads) CloseHandle(h);
    CloseHandle(hGo);

    CommandHistory loaded;
    loaded.Load(HKEY_CURRENT_USER, key.Key());
    for (const Copy& copy : aCopies)
    {
        EXPECT_EQ(copy.lFailures, 0);
        std::vector<std::wstring> vecMine, vecExpected;
        for (const std::wstring& strEntry : loaded.Entries())
            if (strEntry.compare(0, 2, copy.strName) == 0) vecMine.push_back(strEntry);
        for (int n = COMMANDS - 1; n >= 0; --n) vecExpected.push_back(copy.strName + std::to_wstring(n));
        EXPECT_EQ(vecMine, vecExpected);
    }
}

}  // namespace
