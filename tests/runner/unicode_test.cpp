// UTF-16 commands through real children under the runner's hidden console:
// every character reaches cmd.exe, the child and the file system as given,
// the limit counts UTF-16 units, a persistent processor takes only lines
// the console's input code page holds exactly, and the example host prints
// what it gets in UTF-16.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "helpers/app_process.h"
#include "helpers/hidden_console_scope.h"
#include "runner/console_text.h"
#include "runner/test_support.h"

namespace {

// ANSI text of the tests' own (paths, the helper child's line) in UTF-16.
std::wstring Widened(const std::string& str) { return DecodeText(str.data(), str.size(), CP_ACP); }

std::wstring ChildW(const std::wstring& strArgs) { return Widened(Child("")) + strArgs; }

// The UTF-16 units as the helper child's "cmdline" prints them.
std::string Units(const std::wstring& str)
{
    std::string strHex;
    for (wchar_t ch : str)
    {
        char szUnit[5];
        std::snprintf(szUnit, sizeof(szUnit), "%04x", static_cast<unsigned>(ch));
        strHex += szUnit;
    }
    return strHex;
}

std::wstring Quote(const std::wstring& str) { return L"\"" + str + L"\""; }

// Each test runs under the runner's hidden console in a folder of its own
// under the temporary folder, and leaves neither behind.
class UnicodeRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_console.Enter());
        wchar_t szTemp[MAX_PATH];
        ASSERT_NE(0u, GetTempPathW(MAX_PATH, szTemp));
        m_strDir = std::wstring(szTemp) + L"quillex-unicode-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                   std::to_wstring(GetTickCount());
        ASSERT_TRUE(CreateDirectoryW(m_strDir.c_str(), nullptr));
    }
    void TearDown() override
    {
        RemoveTree(m_strDir);
        m_console.Leave();
    }

    static void UseCodePage(UINT uCp)
    {
        ASSERT_TRUE(SetConsoleOutputCP(uCp)) << uCp;
        ASSERT_TRUE(SetConsoleCP(uCp)) << uCp;
    }
    static bool Exists(const std::wstring& strPath) { return GetFileAttributesW(strPath.c_str()) != INVALID_FILE_ATTRIBUTES; }
    void MakeFile(const std::wstring& strName)
    {
        HANDLE h = CreateFileW((m_strDir + L"\\" + strName).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        CloseHandle(h);
    }
    // One one-shot run to its end: its output in UTF-16, and its exit code.
    static std::wstring RunToEnd(const std::wstring& strCommand, DWORD* pdwExitCode = nullptr)
    {
        Collected got;
        CollectingRunner runner(got, RF_KEEP_OBJECT);
        EXPECT_TRUE(Launched(runner, strCommand));
        EXPECT_TRUE(got.WaitEnd());
        if (pdwExitCode) *pdwExitCode = runner.GetExitCode();
        return got.WideText();
    }

    static void RemoveTree(const std::wstring& strDir)
    {
        WIN32_FIND_DATAW data;
        HANDLE hFind = FindFirstFileW((strDir + L"\\*").c_str(), &data);
        if (hFind != INVALID_HANDLE_VALUE)
        {
            do
            {
                const std::wstring strName = data.cFileName;
                if (strName == L"." || strName == L"..") continue;
                const std::wstring strPath = strDir + L"\\" + strName;
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    RemoveTree(strPath);
                else
                    DeleteFileW(strPath.c_str());
            } while (FindNextFileW(hFind, &data));
            FindClose(hFind);
        }
        RemoveDirectoryW(strDir.c_str());
    }

    HiddenConsoleScope m_console;
    std::wstring m_strDir;
};

struct NameCase
{
    const char* pszName;
    std::wstring strName;  // none of it is in the ANSI code page (1252) but the plain letters
};

class UnicodeName : public UnicodeRun, public ::testing::WithParamInterface<NameCase>
{
};

TEST_P(UnicodeName, ReachesTheChildAndTheFileSystemExactly)
{
    const NameCase& c = GetParam();
    const std::wstring strPath = m_strDir + L"\\" + c.strName;

    // The command line holds the name whatever the console's code pages are.
    UseCodePage(437);
    DWORD dwCode = 1;
    RunToEnd(L"mkdir " + Quote(strPath), &dwCode);
    EXPECT_EQ(0u, dwCode) << "mkdir";
    const DWORD dwAttributes = GetFileAttributesW(strPath.c_str());
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, dwAttributes) << "no folder of that name";
    EXPECT_TRUE(dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(L"wide:" + Widened(Units(c.strName)) + L"\r\n", RunToEnd(ChildW(L"cmdline " + c.strName)))
        << "the child's command line as it reads it";

    // cmd.exe finds the folder by that name; after chcp 65001 its listing,
    // in UTF-16 chunks, shows the name whole.
    dwCode = 1;
    RunToEnd(L"cd /d " + Quote(strPath), &dwCode);
    EXPECT_EQ(0u, dwCode) << "cd into the folder";
    dwCode = 1;
    EXPECT_EQ(c.strName + L"\r\n", RunToEnd(L"chcp 65001 >nul & dir /b /ad " + Quote(m_strDir), &dwCode));
    EXPECT_EQ(0u, dwCode) << "dir";
}

const NameCase NAME_CASES[] = {
    {"Greek", L"\u03a9\u03bc\u03ad\u03b3\u03b1"},
    {"Japanese", L"\u30c7\u30fc\u30bf \u65e5\u672c"},
    {"Emoji", L"face \xD83D\xDE00"},
    {"CombiningAccent", L"cafe\u0301"},
};

void PrintTo(const NameCase& c, std::ostream* pOut) { *pOut << c.pszName; }

INSTANTIATE_TEST_SUITE_P(Runner, UnicodeName, ::testing::ValuesIn(NAME_CASES),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.pszName); });

// --- The command-line limit, in UTF-16 units --------------------------------

struct WideLimitCase
{
    const char* pszName;
    DWORD dwFlags;
    size_t nCountedPrefix;  // what the counted line holds besides the command
    size_t nCounted;        // length of the counted line, in UTF-16 units
    int nExpected;
};

class WideCommandLineLimit : public UnicodeRun, public ::testing::WithParamInterface<WideLimitCase>
{
};

TEST_P(WideCommandLineLimit, CountedInUtf16UnitsOnThePlainForm)
{
    const WideLimitCase& c = GetParam();
    UseCodePage(65001);
    PlatformGuard guard;
    ChildRecorder children(guard.ops);
    // Faces beyond the basic plane, two units each, and a mark at the end
    // that shows the line was not cut.
    const size_t nCommand = c.nCounted - c.nCountedPrefix;
    std::wstring strMark;
    while (strMark.size() + 2 + 3 <= nCommand - 5) strMark += L"\xD83D\xDE00";
    while (strMark.size() + 3 < nCommand - 5) strMark += L"y";
    strMark += L"END";
    const std::wstring strCommand = L"echo " + strMark;
    ASSERT_EQ(nCommand, strCommand.size());

    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | c.dwFlags);
    const int nResult = ExecuteRetrying(runner, strCommand);
    const DWORD dwError = GetLastError();
    EXPECT_EQ(c.nExpected, nResult) << LaunchFailureText(nResult, dwError);
    if (c.nExpected != EXEC_OK)
    {
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE), dwError);
        EXPECT_EQ(0u, children.Count()) << "nothing may start";
        return;
    }
    EXPECT_TRUE(WaitFor([&] { return got.WideText().find(strMark + L"\r\n") != std::wstring::npos; }))
        << "the whole command ran";
    if (c.dwFlags & RF_PERSISTENT) runner.Execute(L"exit");
    EXPECT_TRUE(got.WaitEnd());
}

// "cmd.exe /A /C " is 14 units, "cmd.exe /A /K @echo off & prompt $S$H & " 40.
INSTANTIATE_TEST_SUITE_P(
    Runner, WideCommandLineLimit,
    ::testing::Values(WideLimitCase{"OneShotFits", 0, 14, 1023, EXEC_OK},
                      WideLimitCase{"OneShotOneOver", 0, 14, 1024, EXEC_NOT_STARTED},
                      WideLimitCase{"PersistentFits", RF_PERSISTENT, 40, 1023, EXEC_OK},
                      WideLimitCase{"PersistentOneOver", RF_PERSISTENT, 40, 1024, EXEC_NOT_STARTED}),
    [](const ::testing::TestParamInfo<WideLimitCase>& info) { return std::string(info.param.pszName); });

// --- The 9x family ----------------------------------------------------------

// command.com takes ANSI text: a UTF-16 command goes only when it converts
// exactly, and is refused whole otherwise, before anything starts.
TEST_F(UnicodeRun, NinexFamilyRunsOnlyCommandsTheAnsiCodePageHolds)
{
    PlatformGuard guard;
    guard.ops.CreateProcessA = NinexStandIn;
    ChildRecorder children(guard.ops);
    for (DWORD dwFlags : {DWORD(0), DWORD(RF_PERSISTENT)})
    {
        Collected got;
        CollectingRunner runner(got, RF_KEEP_OBJECT | dwFlags, FALSE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(EXEC_FAILED, runner.Execute(L"echo \u65e5\u672c")) << dwFlags;
        EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
        EXPECT_EQ(EXEC_FAILED, runner.Execute(L"echo \u0101")) << "best fit";
        EXPECT_EQ(0u, children.Count()) << "nothing may start";
    }
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT, FALSE);
    ASSERT_TRUE(Launched(runner, L"echo caf\u00e9"));
    ASSERT_TRUE(got.WaitEnd());
    EXPECT_EQ(L"caf\u00e9\r\n", got.WideText());
}

// --- A persistent processor's later commands ----------------------------------

// Under 437 a command with a character 437 lacks, or has only a like letter
// for, is refused whole in both forms and nothing of it is written: the
// echoing child's first line is the one after. Under 65001 every character
// goes, as UTF-8.
TEST_F(UnicodeRun, LaterCommandsGoOnlyWhenTheInputCodePageHoldsThem)
{
    UseCodePage(437);
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_PERSISTENT);
    ASSERT_TRUE(Launched(runner, Child("echo")));

    const wchar_t* const apwszRefused[] = {L"del \u65e5\u672c.txt", L"del \xD83D\xDE00.txt",
                                           L"del \u0101.txt" /* best fit: a */};
    for (const wchar_t* pwszCommand : apwszRefused)
    {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(EXEC_FAILED, runner.Execute(pwszCommand)) << Units(pwszCommand);
        EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
    }
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(EXEC_FAILED, runner.Execute("del \x80.txt")) << "the euro sign of 1252, which 437 lacks";
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
    UINT uCp = 0;
    EXPECT_FALSE(runner.SendInputExact(L"\u65e5\r\n", &uCp));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
    EXPECT_EQ(437u, uCp);

    ASSERT_EQ(EXEC_OK, runner.Execute(L"caf\u00e9 \u03a9"));  // 437 holds both
    ASSERT_TRUE(WaitFor([&] { return got.WideText() == L"echo:caf\u00e9 \u03a9\r\n"; })) << got.Text();

    UseCodePage(65001);
    ASSERT_EQ(EXEC_OK, runner.Execute(L"\u65e5\u672c \xD83D\xDE00 e\u0301"));
    ASSERT_TRUE(WaitFor([&] { return got.WideText().find(L"echo:\u65e5\u672c \xD83D\xDE00 e\u0301\r\n") != std::wstring::npos; }));
    EXPECT_TRUE(runner.SendInputExact(L"\u0101\r\n", &uCp));
    EXPECT_EQ(65001u, uCp);
    EXPECT_TRUE(WaitFor([&] { return got.WideText().find(L"echo:\u0101\r\n") != std::wstring::npos; }));
    runner.Kill();
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(runner.SendInputExact(L"late\r\n")) << "no run is open";
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED), GetLastError());
}

// What the runners write to their children's input, in order.
std::mutex g_writtenMutex;
std::string g_strWritten;
BOOL WINAPI CapturingWrite(HANDLE h, LPCVOID p, DWORD n, LPDWORD pdwWritten, LPOVERLAPPED pOv)
{
    {
        std::lock_guard<std::mutex> lock(g_writtenMutex);
        g_strWritten.append(static_cast<const char*>(p), n);
    }
    return ::WriteFile(h, p, n, pdwWritten, pOv);
}
std::string Written()
{
    std::lock_guard<std::mutex> lock(g_writtenMutex);
    return g_strWritten;
}
void ClearWritten()
{
    std::lock_guard<std::mutex> lock(g_writtenMutex);
    g_strWritten.clear();
}

// Wine's cmd.exe (8) reads lines from a pipe in the OEM code page whatever
// the console's input code page is; cmd.exe of Windows reads them in the
// latter.
bool ProcessorReadsPipedInputInTheConsolesCodePage()
{
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") == nullptr;
}

// The case that loses data: "del 日本.txt" changed to "del ??.txt" deletes
// every file of two-letter name. Refused under 437, nothing is written and
// nothing deleted; after a chcp 65001 in the processor the line goes as
// UTF-8 and deletes that one file.
TEST_F(UnicodeRun, DeleteOfAFileTheCodePageCannotNameDeletesNothing)
{
    const wchar_t* const apwszFiles[] = {L"\u65e5\u672c.txt", L"ab.txt", L"xy.txt"};
    for (const wchar_t* pwszFile : apwszFiles) MakeFile(pwszFile);
    const std::wstring strDelete = L"del " + Quote(m_strDir + L"\\" + apwszFiles[0]) + L" & echo deleted";
    PlatformGuard guard;
    ClearWritten();
    guard.ops.WriteFile = CapturingWrite;

    UseCodePage(437);
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_PERSISTENT);
    ASSERT_TRUE(Launched(runner, L"echo ready"));
    ASSERT_TRUE(got.WaitText("ready"));
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(EXEC_FAILED, runner.Execute(strDelete.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
    ASSERT_EQ(EXEC_OK, runner.Execute(L"echo still"));
    ASSERT_TRUE(got.WaitText("still"));
    EXPECT_EQ("echo still\r\n", Written()) << "only the line after the refused one";
    for (const wchar_t* pwszFile : apwszFiles) EXPECT_TRUE(Exists(m_strDir + L"\\" + pwszFile)) << Units(pwszFile);

    ASSERT_EQ(EXEC_OK, runner.Execute(L"chcp 65001 >nul & echo switched"));
    ASSERT_TRUE(got.WaitText("switched"));
    ClearWritten();
    ASSERT_EQ(EXEC_OK, runner.Execute(strDelete.c_str()));
    ASSERT_TRUE(got.WaitText("deleted"));
    EXPECT_EQ(EncodeText(strDelete.data(), strDelete.size(), CP_UTF8) + "\r\n", Written());
    if (ProcessorReadsPipedInputInTheConsolesCodePage())
    {
        EXPECT_FALSE(Exists(m_strDir + L"\\" + apwszFiles[0])) << got.Text();
    }
    EXPECT_TRUE(Exists(m_strDir + L"\\" + apwszFiles[1]));
    EXPECT_TRUE(Exists(m_strDir + L"\\" + apwszFiles[2]));
    runner.Execute(L"exit");
    EXPECT_TRUE(got.WaitEnd());
}

// --- The example host ------------------------------------------------------

// run_command takes its command from the wide command line and prints the
// UTF-16 chunks, as UTF-8 to a pipe. Started under this console, which a
// chcp of the command switches for the runner too.
TEST_F(UnicodeRun, ExamplePrintsEveryCharacterOfItsCommand)
{
    UseCodePage(437);
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hRead = nullptr;
    HANDLE hWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&hRead, &hWrite, &sa, 0));
    TestHandle read(hRead);
    TestHandle write(hWrite);
    SetHandleInformation(hRead, HANDLE_FLAG_INHERIT, 0);
    std::wstring strLine = Widened(Quoted(BinDir() + QUILLEX_EXAMPLE)) +
                           L" \"chcp 65001 >nul & echo caf\u00e9 \u03a9 \u65e5\u672c\"";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = hWrite;
    si.hStdError = hWrite;
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessRetryingW(nullptr, &strLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    TestHandle process(pi.hProcess);
    TestHandle thread(pi.hThread);
    write.reset();
    std::string strOut;
    char buf[256];
    DWORD dwRead = 0;
    while (ReadFile(hRead, buf, sizeof(buf), &dwRead, nullptr) && dwRead > 0) strOut.append(buf, dwRead);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 20000));
    DWORD dwCode = 1;
    GetExitCodeProcess(pi.hProcess, &dwCode);
    EXPECT_EQ(0u, dwCode);
    EXPECT_EQ("caf\xC3\xA9 \xCE\xA9 \xE6\x97\xA5\xE6\x9C\xAC\r\n", strOut);
}

}  // namespace
