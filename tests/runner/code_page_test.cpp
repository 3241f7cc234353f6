// The console's code pages, through real children under the runner's hidden
// console: output decoded in the code page the console writes in when it is
// read, never a character split between reads, input in the code page the
// console reads in, and a Unicode box and OnOutputW that get every
// character.
#include <gtest/gtest.h>

#include "helpers/hidden_console_scope.h"
#include "runner/box_fixture.h"
#include "runner/console_text.h"
#include "runner/test_support.h"

namespace {

// The text in the ANSI code page, as a whole: what the ANSI chunks of the
// same output make together when none of them splits a character.
std::string Ansi(const std::wstring& strText)
{
    int n = WideCharToMultiByte(CP_ACP, 0, strText.data(), static_cast<int>(strText.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string str(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, strText.data(), static_cast<int>(strText.size()), &str[0], n, nullptr, nullptr);
    return str;
}

// Empty when the texts are equal, otherwise where they part (a flood is
// too long to print whole).
template <typename Str>
std::string Difference(const Str& strExpected, const Str& strActual)
{
    size_t n = 0;
    while (n < strExpected.size() && n < strActual.size() && strExpected[n] == strActual[n]) ++n;
    if (n == strExpected.size() && n == strActual.size()) return std::string();
    auto At = [n](const Str& str) {
        std::string strCodes;
        for (size_t i = n; i < str.size() && i < n + 8; ++i)
            strCodes += " " + std::to_string(static_cast<unsigned long>(str[i]) & 0xFFFF);
        return strCodes.empty() ? std::string(" (end)") : strCodes;
    };
    return "lengths " + std::to_string(strExpected.size()) + " and " + std::to_string(strActual.size()) +
           ", first difference at " + std::to_string(n) + ": expected" + At(strExpected) + ", got" + At(strActual);
}

// ANSI text in UTF-16.
std::wstring Wide(const std::string& str)
{
    int n = MultiByteToWideChar(CP_ACP, 0, str.data(), static_cast<int>(str.size()), nullptr, 0);
    std::wstring strWide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, str.data(), static_cast<int>(str.size()), &strWide[0], n);
    return strWide;
}

std::wstring Repeated(const std::wstring& str, int n)
{
    std::wstring strAll;
    for (int i = 0; i < n; ++i) strAll += str;
    return strAll;
}

// Each test runs under the runner's hidden console, as the application
// does, and puts the process and the console's code pages back.
class ConsoleCodePage : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_console.Enter()); }
    void TearDown() override { m_console.Leave(); }

    static void UseCodePage(UINT uCp)
    {
        ASSERT_TRUE(SetConsoleOutputCP(uCp)) << uCp;
        ASSERT_TRUE(SetConsoleCP(uCp)) << uCp;
    }

    // The ANSI chunks a host's OnOutput receives, each checked; the UTF-16
    // chunks OnOutputW receives go to *pstrWide, if given, each checked
    // against its ANSI chunk: the same text, never a surrogate pair split.
    static std::string RunChunks(const std::string& strCommand, DWORD dwFlags, std::wstring* pstrWide = nullptr)
    {
        Collected got;
        CollectingRunner runner(got, RF_KEEP_OBJECT | dwFlags);
        EXPECT_TRUE(Launched(runner, strCommand));
        EXPECT_TRUE(got.WaitEnd());
        std::string strAll;
        for (const std::string& s : got.Chunks())
        {
            EXPECT_GE(s.size(), 1u);
            EXPECT_LE(s.size(), size_t(RUNNER_READ_SIZE));
            strAll += s;
        }
        if (pstrWide == nullptr) return strAll;
        const std::vector<std::string> vecChunks = got.Chunks();
        const std::vector<std::wstring> vecWide = got.WideChunks();
        EXPECT_EQ(vecChunks.size(), vecWide.size()) << "a UTF-16 chunk for each ANSI chunk";
        pstrWide->clear();
        for (size_t i = 0; i < vecWide.size(); ++i)
        {
            const std::wstring& str = vecWide[i];
            EXPECT_FALSE(str.empty()) << "chunk " << i;
            if (str.empty()) continue;
            EXPECT_FALSE(IS_LOW_SURROGATE(str.front())) << "chunk " << i << " starts inside a pair";
            EXPECT_FALSE(IS_HIGH_SURROGATE(str.back())) << "chunk " << i << " ends inside a pair";
            if (i < vecChunks.size())
            {
                EXPECT_EQ(vecChunks[i], Ansi(str)) << "chunk " << i;
            }
            *pstrWide += str;
        }
        return strAll;
    }

    // What the output-box sink leaves in a box: wide text of the box, with
    // '#' for the runner's tag in prefix mode.
    static std::wstring RunInBox(const std::string& strCommand, DWORD dwFlags, bool bUnicodeWindow,
                                 const std::wstring& strInitial = std::wstring())
    {
        OutputBox box(bUnicodeWindow);
        SetWindowTextW(box.Box(), strInitial.c_str());
        NotifyingRunner runner(TRUE, box.Box(), RF_KEEP_OBJECT | dwFlags);
        EXPECT_TRUE(Launched(runner, strCommand));
        EXPECT_TRUE(WaitFor([&] { return box.Done().size() == 1; }));
        std::wstring strText = box.WideText();
        const std::string strTag = TagOf(&runner);
        const std::wstring strWideTag(strTag.begin(), strTag.end());
        for (size_t n = strText.find(strWideTag); n != std::wstring::npos; n = strText.find(strWideTag, n + 1))
            strText.replace(n, strWideTag.size(), L"#");
        return strText;
    }

    HiddenConsoleScope m_console;
};

// A Unicode box through each sink.
struct BoxSink
{
    const char* pszName;
    DWORD dwFlags;
};
const BoxSink UNICODE_SINKS[] = {
    {"per chunk", RF_UNICODE_BOX},
    {"coalescing", RF_UNICODE_BOX | RF_COALESCE},
};

struct OutputCase
{
    const char* pszName;
    UINT uCp;                // the console's code page before the run
    const char* pszCommand;  // "@" stands for the helper child
    std::wstring strShown;   // every character, as the child meant it
};

std::string CommandOf(const char* pszCommand)
{
    std::string str = pszCommand;
    return str[0] == '@' ? Child(str.substr(1)) : str;
}

class ConsoleOutput : public ConsoleCodePage, public ::testing::WithParamInterface<OutputCase>
{
};

TEST_P(ConsoleOutput, DecodedInTheConsolesCodePage)
{
    const OutputCase& c = GetParam();
    UseCodePage(c.uCp);
    const std::string strCommand = CommandOf(c.pszCommand);

    std::wstring strWide;
    EXPECT_EQ(Ansi(c.strShown), RunChunks(strCommand, 0, &strWide)) << "OnOutput";
    EXPECT_EQ(c.strShown, strWide) << "OnOutputW";
    // An ANSI box, also with RF_UNICODE_BOX, which only a Unicode window takes up.
    for (DWORD dwFlags : {DWORD(0), DWORD(RF_COALESCE), DWORD(RF_UNICODE_BOX), DWORD(RF_UNICODE_BOX | RF_COALESCE)})
    {
        UseCodePage(c.uCp);
        EXPECT_EQ(Ansi(c.strShown), Ansi(RunInBox(strCommand, dwFlags, false))) << "ANSI box, flags " << dwFlags;
    }
    for (const BoxSink& sink : UNICODE_SINKS)
    {
        UseCodePage(c.uCp);
        EXPECT_EQ(c.strShown, RunInBox(strCommand, sink.dwFlags, true)) << "Unicode box, " << sink.pszName;
    }
}

const OutputCase OUTPUT_CASES[] = {
    {"EchoUnder437", 437, "echo caf\xE9 \x80", L"caf\u00e9 ?\r\n"},
    {"ChcpInTheRunThenEcho", 437, "chcp 65001 >nul & echo caf\xE9 \x80", L"caf\u00e9 \u20ac\r\n"},
    {"ProgramWritingUtf8", 65001, "@hex 636166c3a920e282ac20cea9", L"caf\u00e9 \u20ac \u03a9"},
    {"EmojiInUtf8", 65001, "@hex 61f09f988062", L"a\xD83D\xDE00" L"b"},
    {"Utf8BytesUnder437", 437, "@hex 636166c3a9", L"caf\u251c\u2310"},
    {"ShiftJisUnder932", 932, "@hex 93fa967b0d0a", L"\u65e5\u672c\r\n"},
    // A byte that starts no sequence, and a sequence the output ends inside.
    {"InvalidUtf8ShowsReplacements", 65001, "@hex 61ff62c3", L"a\ufffd" L"b\ufffd"},
};

void PrintTo(const OutputCase& c, std::ostream* pOut) { *pOut << c.pszName; }

std::string OutputCaseName(const ::testing::TestParamInfo<OutputCase>& info) { return info.param.pszName; }

INSTANTIATE_TEST_SUITE_P(Runner, ConsoleOutput, ::testing::ValuesIn(OUTPUT_CASES), OutputCaseName);

// Reads of 1 to 7 bytes in turn: every character of more than one byte is
// cut by some read boundary, at every position inside it.
volatile LONG g_nReads = 0;
BOOL WINAPI ShortRead(HANDLE hFile, LPVOID pBuffer, DWORD dwToRead, LPDWORD pdwRead, LPOVERLAPPED pOverlapped)
{
    DWORD dwCap = static_cast<DWORD>(InterlockedIncrement(&g_nReads) % 7) + 1;
    return ::ReadFile(hFile, pBuffer, dwToRead < dwCap ? dwToRead : dwCap, pdwRead, pOverlapped);
}

struct FloodCase
{
    const char* pszName;
    UINT uCp;
    const char* pszHex;  // one repetition
    std::wstring strShown;
};

class CutFlood : public ConsoleCodePage, public ::testing::WithParamInterface<FloodCase>
{
};

TEST_P(CutFlood, CharactersCutAtReadBoundariesArriveWhole)
{
    const FloodCase& c = GetParam();
    const int REPETITIONS = 400;  // the whole flood fits in the box
    PlatformGuard guard;
    guard.ops.ReadFile = ShortRead;
    const std::string strCommand = Child("repeat " + std::to_string(REPETITIONS) + " " + c.pszHex);
    const std::wstring strShown = Repeated(c.strShown, REPETITIONS);

    UseCodePage(c.uCp);
    std::wstring strWide;
    EXPECT_EQ("", Difference(Ansi(strShown), RunChunks(strCommand, 0, &strWide))) << "OnOutput";
    EXPECT_EQ("", Difference(strShown, strWide)) << "OnOutputW";
    for (const BoxSink& sink : UNICODE_SINKS)
    {
        UseCodePage(c.uCp);
        EXPECT_EQ("", Difference(strShown, RunInBox(strCommand, sink.dwFlags, true))) << sink.pszName;
    }
}

const FloodCase FLOOD_CASES[] = {
    {"Utf8", 65001, "636166c3a920e282ac20cea920f09f98800d0a", L"caf\u00e9 \u20ac \u03a9 \xD83D\xDE00\r\n"},
    {"ShiftJis", 932, "93fa967b610d0a", L"\u65e5\u672c" L"a\r\n"},
    // "caf+AOk- +ZeVnLA-" CR LF: UTF-7 keeps state between the bytes of a run.
    {"Utf7", CP_UTF7, "6361662b414f6b2d202b5a65566e4c412d0d0a", L"caf\u00e9 \u65e5\u672c\r\n"},
};

void PrintTo(const FloodCase& c, std::ostream* pOut) { *pOut << c.pszName; }

std::string FloodCaseName(const ::testing::TestParamInfo<FloodCase>& info) { return info.param.pszName; }

INSTANTIATE_TEST_SUITE_P(Runner, CutFlood, ::testing::ValuesIn(FLOOD_CASES), FloodCaseName);

// Prefix mode in a Unicode box, with every line break and character cut by
// reads: both sinks tag every line and leave the same box.
TEST_F(ConsoleCodePage, PrefixedLinesInAUnicodeBoxThroughBothSinks)
{
    PlatformGuard guard;
    guard.ops.ReadFile = ShortRead;
    const std::string strCommand = Child("repeat 60 cea9f09f98802078790d0a");
    const std::wstring strShown = Repeated(L"#\u03a9\xD83D\xDE00 xy\r\n", 60);
    for (const BoxSink& sink : UNICODE_SINKS)
    {
        UseCodePage(65001);
        EXPECT_EQ("", Difference(strShown, RunInBox(strCommand, sink.dwFlags | RF_PREFIX_LINES, true)))
            << sink.pszName;
    }
}

// A Unicode box is trimmed in UTF-16 characters: a box one character short
// of the trim edge, full of characters beyond the ANSI code page, keeps all
// of them; one more and the first 255 UTF-16 characters go, with the second
// half of the pair the last of them begins.
TEST_F(ConsoleCodePage, UnicodeBoxTrimsInUtf16Characters)
{
    const size_t EDGE = 32766 - 255;
    const std::wstring strCommandOutput = L"\u65e5";
    for (size_t nInitial : {EDGE, EDGE + 1})
    {
        std::wstring strInitial;
        while (strInitial.size() + 2 <= nInitial) strInitial += L"\xD83D\xDE00";
        if (strInitial.size() < nInitial) strInitial += L"\u03a9";
        const std::wstring strKept = nInitial > EDGE ? strInitial.substr(256) : strInitial;
        for (const BoxSink& sink : UNICODE_SINKS)
        {
            UseCodePage(65001);
            const std::wstring strBox = RunInBox(Child("hex e697a5"), sink.dwFlags, true, strInitial);
            EXPECT_EQ("", Difference(strKept + strCommandOutput, strBox)) << sink.pszName << ", " << nInitial;
        }
    }
}

// A host that hands the base sink text of its own gets exactly that text,
// as ANSI; the chunk it was given is still the ANSI chunk.
class AppendingRunner : public NotifyingRunner
{
public:
    using NotifyingRunner::NotifyingRunner;
    void OnOutput(const char* pszChunk) override
    {
        if (pszChunk == nullptr)
        {
            NotifyingRunner::OnOutput(nullptr);
            return;
        }
        std::string strOwn = std::string(pszChunk) + "!";
        NotifyingRunner::OnOutput(strOwn.c_str());
    }
};

TEST_F(ConsoleCodePage, HostTextGoesIntoAUnicodeBoxAsAnsi)
{
    for (const BoxSink& sink : UNICODE_SINKS)
    {
        UseCodePage(65001);
        OutputBox box(true);
        AppendingRunner runner(TRUE, box.Box(), RF_KEEP_OBJECT | sink.dwFlags);
        ASSERT_TRUE(Launched(runner, Child("hex cea9")));
        ASSERT_TRUE(WaitFor([&] { return box.Done().size() == 1; }));
        EXPECT_EQ(Wide(Ansi(L"\u03a9") + "!"), box.WideText()) << sink.pszName;
    }
}

// The child writes under 437, waits until the host has seen that, switches
// the console to 65001 and writes UTF-8: each part in its own code page.
TEST_F(ConsoleCodePage, RunThatSwitchesCodePagesHalfway)
{
    UseCodePage(437);
    const std::string strCommand = Child("hex 636166820d0a") + " & " + Child("drain 2") + " & chcp 65001 >nul & " +
                                   Child("hex 636166c3a90d0a");
    const std::wstring strShown = L"caf\u00e9\r\ndrained 2 23\r\ncaf\u00e9\r\n";
    {
        Collected got;
        CollectingRunner runner(got, RF_KEEP_OBJECT);
        ASSERT_TRUE(Launched(runner, strCommand));
        ASSERT_TRUE(got.WaitText(Ansi(L"caf\u00e9\r\n")));
        runner.SendInput("\r\n");
        ASSERT_TRUE(got.WaitEnd());
        EXPECT_EQ(Ansi(strShown), got.Text());
        EXPECT_EQ(65001u, GetConsoleOutputCP()) << "the switch outlives the run";
    }
    for (const BoxSink& sink : UNICODE_SINKS)
    {
        UseCodePage(437);
        OutputBox box(true);
        NotifyingRunner runner(TRUE, box.Box(), RF_KEEP_OBJECT | sink.dwFlags);
        ASSERT_TRUE(Launched(runner, strCommand));
        ASSERT_TRUE(WaitFor([&] { return box.WideText() == L"caf\u00e9\r\n"; })) << sink.pszName;
        runner.SendInput(L"\r\n");
        ASSERT_TRUE(WaitFor([&] { return box.Done().size() == 1; }));
        EXPECT_EQ(strShown, box.WideText()) << sink.pszName;
    }
}

// RF_NO_OEM: the bytes as they are, both ways, whatever the console uses.
TEST_F(ConsoleCodePage, NoOemPassesBytesUnchangedBothWays)
{
    UseCodePage(65001);
    EXPECT_EQ("\xC3\xA9\xFF\x82", RunChunks(Child("hex c3a9ff82"), RF_NO_OEM));

    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM);
    ASSERT_TRUE(Launched(runner, Child("readhex")));
    runner.SendInput("caf\xE9\x82\r\n");
    ASSERT_TRUE(got.WaitEnd());
    EXPECT_EQ("hex:636166e9820d0a\r\n", got.Text());
}

struct TypedCase
{
    const char* pszName;
    UINT uCp;
    const char* pszHex;  // what the child reads for "café" CR LF
};

class TypedInput : public ConsoleCodePage, public ::testing::WithParamInterface<TypedCase>
{
};

TEST_P(TypedInput, ReachesTheChildInTheConsolesInputCodePage)
{
    const TypedCase& c = GetParam();
    const std::string strExpected = std::string("hex:") + c.pszHex + "\r\n";
    for (bool bWide : {false, true})
    {
        UseCodePage(c.uCp);
        Collected got;
        CollectingRunner runner(got, RF_KEEP_OBJECT);
        ASSERT_TRUE(Launched(runner, Child("readhex")));
        if (bWide)
            runner.SendInput(L"caf\u00e9\r\n");
        else
            runner.SendInput("caf\xE9\r\n");
        ASSERT_TRUE(got.WaitEnd());
        EXPECT_EQ(strExpected, got.Text()) << (bWide ? "UTF-16 input" : "ANSI input");
    }
}

const TypedCase TYPED_CASES[] = {
    {"Oem437", 437, "636166820d0a"},
    {"Utf8", 65001, "636166c3a90d0a"},
};

void PrintTo(const TypedCase& c, std::ostream* pOut) { *pOut << c.pszName; }

std::string TypedCaseName(const ::testing::TestParamInfo<TypedCase>& info) { return info.param.pszName; }

INSTANTIATE_TEST_SUITE_P(Runner, TypedInput, ::testing::ValuesIn(TYPED_CASES), TypedCaseName);


// Plain ASCII is read eight bytes at a time and widened four at a time:
// every length around those steps, with each kind of byte at each place,
// must read as the conversion reads it, and take the short way only where
// the bytes are plain ASCII of a code page that reads ASCII as itself
// (UTF-7 does not: "+" opens a run of encoded characters there).
TEST(ConsoleText, PlainAsciiReadsAsTheConversionReadsIt)
{
    const unsigned char abOdd[] = {0x00, 0x01, '+', 0x7F, 0x80, 0x81, 0xA4, 0xFF};
    const UINT auCodePages[] = {437, 1252, 932, CP_UTF8, CP_UTF7};
    for (UINT uCp : auCodePages)
        for (size_t nLength = 0; nLength <= 20; ++nLength)
            for (size_t nAt = 0; nAt <= nLength; ++nAt)
                for (unsigned char bOdd : abOdd)
                {
                    std::string strBytes;
                    for (size_t i = 0; i < nLength; ++i) strBytes += static_cast<char>('a' + i % 26);
                    if (nAt < nLength) strBytes[nAt] = static_cast<char>(bOdd);
                    bool bPlain = true;
                    for (char c : strBytes)
                        if (c == 0 || static_cast<unsigned char>(c) >= 0x80) bPlain = false;
                    SCOPED_TRACE("code page " + std::to_string(uCp) + ", " + std::to_string(nLength) +
                                 " bytes, byte " + std::to_string(bOdd) + " at " + std::to_string(nAt));
                    EXPECT_EQ(bPlain, IsPlainAscii(strBytes.data(), strBytes.size()));

                    ConsoleDecoder decoder;
                    std::wstring strText = L"kept ";
                    decoder.Decode(strBytes.data(), static_cast<DWORD>(strBytes.size()), uCp, strText);
                    EXPECT_EQ(bPlain && uCp != CP_UTF7, decoder.DecodedAsBytes());
                    decoder.Flush(uCp, strText);
                    EXPECT_EQ(L"kept " + DecodeText(strBytes.data(), strBytes.size(), uCp), strText);
                }
}

}  // namespace

// UTF-7 keeps state from byte to byte: a text cut anywhere, into two reads
// or into reads of every length, decodes as the conversion decodes it
// whole. The texts are the conversion's own encoding of characters of one,
// two and four bytes, and written by hand, runs that end every way: at "-",
// at another byte, at the end of the output, "+-", a stray byte.
struct Utf7Case
{
    const char* pszName;
    std::wstring strText;  // encoded by the conversion, where pszBytes is null
    const char* pszBytes;
};

const Utf7Case UTF7_CASES[] = {
    {"Mixed", L"Hi Mom -\u263a-! caf\u00e9 \u65e5\u672c\u8a9e\r\n", nullptr},
    {"LongRun", L"\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e\u03a9\u03a9.", nullptr},
    {"SurrogatePairs", L"a\xD83D\xDE00\xD83D\xDE01\xD83D\xDE02\xD83D\xDE03\xD83D\xDE04 b\xD83D\xDE00", nullptr},
    {"PlusSigns", L"1+1=2 ++ +", nullptr},
    {"RunsEndingEveryWay", L"", "+ZeVnLIqe-x+ZeVnLIqe.y+ZeVnLIqeZeVnLIqe +AGEAYgBj+-+-z+2D3eAA"},
    {"StrayBytes", L"", "a+ZeV\x80nLI-\xff+"},
};

TEST(ConsoleText, Utf7CutAnywhereDecodesAsTheWhole)
{
    for (const Utf7Case& c : UTF7_CASES)
    {
        const std::string strBytes =
            c.pszBytes ? std::string(c.pszBytes) : EncodeText(c.strText.data(), c.strText.size(), CP_UTF7);
        const std::wstring strWhole = DecodeText(strBytes.data(), strBytes.size(), CP_UTF7);
        if (c.pszBytes == nullptr)
        {
            ASSERT_EQ(c.strText, strWhole) << c.pszName;
        }
        auto Decoded = [&](const std::vector<size_t>& vecCuts) {
            ConsoleDecoder decoder;
            std::wstring strText;
            size_t nFrom = 0;
            for (size_t nCut : vecCuts)
            {
                decoder.Decode(strBytes.data() + nFrom, static_cast<DWORD>(nCut - nFrom), CP_UTF7, strText);
                nFrom = nCut;
            }
            decoder.Decode(strBytes.data() + nFrom, static_cast<DWORD>(strBytes.size() - nFrom), CP_UTF7, strText);
            decoder.Flush(CP_UTF7, strText);
            return strText;
        };
        for (size_t nCut = 0; nCut <= strBytes.size(); ++nCut)
            EXPECT_EQ("", Difference(strWhole, Decoded({nCut}))) << c.pszName << ", cut at " << nCut;
        for (size_t nRead = 1; nRead <= 9; ++nRead)
        {
            std::vector<size_t> vecCuts;
            for (size_t nCut = nRead; nCut < strBytes.size(); nCut += nRead) vecCuts.push_back(nCut);
            EXPECT_EQ("", Difference(strWhole, Decoded(vecCuts))) << c.pszName << ", reads of " << nRead;
        }
    }
}

// A child that switches the console between 437 and 65001 while it writes,
// each line marked with the page it was written in. The pipe does not tell
// which bytes came before a switch: what waited in it may be decoded in the
// later page, but every line arrives, whole, decoded in one of the two, and
// the reader's question before a read of waiting output keeps the loss
// well below the whole (each block in one write: 85 to 98 lines in 100
// before it, 29 to 55 since; one write a line: 6 to 7, and 1.5 to 13 by the
// machine's load).
struct SwitchCase
{
    const char* pszName;
    const char* pszWrites;  // "block" or "line"
    int nMostWrongEighths;  // at most this many eighths of the lines in the other page
};

class SwitchingChild : public ConsoleCodePage, public ::testing::WithParamInterface<SwitchCase>
{
};

TEST_P(SwitchingChild, EveryLineArrivesInOneOfItsPages)
{
    const SwitchCase& c = GetParam();
    const int SWITCHES = 200, LINES = 40;
    UseCodePage(437);
    const std::string strText =
        RunChunks(Child("switch " + std::to_string(SWITCHES) + " " + std::to_string(LINES) + " " + c.pszWrites), 0);
    // In the ANSI chunks: the e acute, or the other page's reading of it,
    // one character (a byte UTF-8 cannot read) for a line of 437, two for
    // one of UTF-8.
    const std::string strRight = Ansi(L"\u00e9");
    int nLine = 0, nWrong = 0;
    size_t nPos = 0;
    for (; nPos < strText.size(); ++nLine)
    {
        const size_t nEnd = strText.find("\r\n", nPos);
        ASSERT_NE(nEnd, std::string::npos) << "the output ends inside line " << nLine;
        const std::string strLine = strText.substr(nPos, nEnd - nPos);
        nPos = nEnd + 2;
        const bool bUtf8 = nLine / LINES % 2 != 0;
        char szStart[16];
        std::snprintf(szStart, sizeof(szStart), "%c%05d ", bUtf8 ? 'B' : 'A', nLine);
        ASSERT_EQ(strLine.compare(0, 7, szStart), 0) << strLine;
        const std::string strShown = strLine.substr(7);
        if (strShown == strRight) continue;
        EXPECT_EQ(strShown.size(), bUtf8 ? 2u : 1u) << strLine;
        ++nWrong;
    }
    EXPECT_EQ(nLine, SWITCHES * LINES);
    std::printf("%d of %d lines decoded in the other page\n", nWrong, nLine);
    EXPECT_LE(nWrong * 8, nLine * c.nMostWrongEighths);
}

const SwitchCase SWITCH_CASES[] = {
    {"BlockInOneWrite", "block", 6},
    {"OneWriteALine", "line", 4},
};

void PrintTo(const SwitchCase& c, std::ostream* pOut) { *pOut << c.pszName; }

std::string SwitchCaseName(const ::testing::TestParamInfo<SwitchCase>& info) { return info.param.pszName; }

INSTANTIATE_TEST_SUITE_P(Runner, SwitchingChild, ::testing::ValuesIn(SWITCH_CASES), SwitchCaseName);
