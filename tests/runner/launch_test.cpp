// Launch, reader and input: real children under cmd.exe.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "helpers/winapi_lambda.h"
#include "runner/test_support.h"

namespace {

// Drives runners through whole runs with real children and checks what reaches Collected: the
// text, its chunks, the end and, without RF_KEEP_OBJECT, the runner's own destruction. Execute
// starts a processor or, in a persistent run, hands it a line; a reader brings the output back and
// a writer carries SendInput's bytes. As results come from another thread, tests wait on Collected
// before they assert. The later groups swap Win32 calls to record what CreateProcessA gets or to
// fail one step, with their state in globals or statics set before the launch.
TEST(Launch, OneShotOutputArrivesEndsOnceAndReaderDestroysRunner)
{
    HandleCount handles;
    Collected got;
    // Without RF_KEEP_OBJECT the runner destroys itself when its run ends, so it must live on the
    // heap. The test does not delete it and must not use the pointer after WaitEnd.
    auto* pRunner = new CollectingRunner(got, 0);
    ASSERT_TRUE(Launched(*pRunner, Child("hex 68690d0a")));
    ASSERT_TRUE(got.WaitEnd());
    EXPECT_EQ("hi\r\n", got.Text());
    EXPECT_EQ(1, got.EndCount());
    EXPECT_EQ(1, got.DestroyCount());
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

TEST(Launch, SilentChildGivesOnlyTheEnd)
{
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT);
    ASSERT_TRUE(Launched(runner, Child("exit 3")));
    ASSERT_TRUE(got.WaitEnd());
    // The end alone is announced; no empty chunk stands in for the missing output.
    EXPECT_TRUE(got.Chunks().empty());
    EXPECT_EQ(1, got.EndCount());
}

// How the reader's reads went, so that a run that ends early says why.
struct ReadLog
{
    int nReads = 0;
    BOOL bLastResult = TRUE;
    DWORD dwLastError = 0;
    DWORD dwLastCount = 0;
};
// Written while the run lasts and read by the test after WaitEnd, so it needs no lock.
ReadLog g_readLog;

BOOL WINAPI LoggedReadFile(HANDLE h, LPVOID p, DWORD n, LPDWORD pdwRead, LPOVERLAPPED pOv)
{
    BOOL bOk = ::ReadFile(h, p, n, pdwRead, pOv);
    // Saved at once and put back at the end, so that the reader sees the result and error of the
    // real call. The count is read through pdwRead, which must therefore not be null.
    DWORD dwError = GetLastError();
    ++g_readLog.nReads;
    g_readLog.bLastResult = bOk;
    g_readLog.dwLastError = bOk ? 0 : dwError;
    g_readLog.dwLastCount = *pdwRead;
    SetLastError(dwError);
    return bOk;
}

TEST(Launch, SixHundredBytesArriveInChunksOfAtMost255)
{
    PlatformGuard guard;
    guard.ops.ReadFile = LoggedReadFile;
    g_readLog = ReadLog();
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM);
    ASSERT_TRUE(Launched(runner, Child("bytes 600")));
    ASSERT_TRUE(got.WaitEnd());
    // Shown with each check below that fails, which tells a short read from a broken pipe.
    SCOPED_TRACE("reads " + std::to_string(g_readLog.nReads) + ", last result " +
                 std::to_string(g_readLog.bLastResult) + ", error " + std::to_string(g_readLog.dwLastError) +
                 ", count " + std::to_string(g_readLog.dwLastCount));
    std::vector<std::string> chunks = got.Chunks();
    // 600 bytes need at least 255 + 255 + 90, so three chunks. The pipe may split them further,
    // hence no exact count.
    EXPECT_GE(chunks.size(), 3u);
    for (const std::string& s : chunks)
    {
        EXPECT_GE(s.size(), 1u);
        EXPECT_LE(s.size(), 255u);
    }
    EXPECT_EQ(600u, got.Text().size());
    // A find that returns 0 means the text begins with these lines.
    EXPECT_EQ(0u, got.Text().find("line 000000\r\nline 000001\r\n"));
}

TEST(Launch, NulByteEndsWhatTheChunkShows)
{
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM);
    // The child writes the five bytes 41 42 00 43 44. The text stops at the 00, so "CD" does not
    // show.
    ASSERT_TRUE(Launched(runner, Child("hex 4142004344")));
    ASSERT_TRUE(got.WaitEnd());
    EXPECT_EQ("AB", got.Text());
}

// OEM <-> ANSI conversion, both ways, with and without RF_NO_OEM.
struct CodePageCase
{
    DWORD dwFlags;
    bool bConverted;
};

class CodePage : public ::testing::TestWithParam<CodePageCase>
{
};

TEST_P(CodePage, OutputIsConvertedUnlessNoOem)
{
    // With equal code pages the conversion would change nothing, and both cases would pass whether
    // it took place or not.
    ASSERT_NE(GetOEMCP(), GetACP()) << "the test needs different OEM and ANSI code pages";
    char szExpected[2] = {'\x82', 0};
    // The ANSI form of OemToChar may convert in place, so one buffer serves as source and target.
    if (GetParam().bConverted) OemToCharA(szExpected, szExpected);
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | GetParam().dwFlags);
    ASSERT_TRUE(Launched(runner, Child("hex 82")));
    ASSERT_TRUE(got.WaitEnd());
    EXPECT_EQ(std::string(szExpected), got.Text());
}

TEST_P(CodePage, InputIsConvertedUnlessNoOem)
{
    const char szText[] = "\xE9\r\n";
    char szSent[4];
    std::memcpy(szSent, szText, sizeof(szText));
    if (GetParam().bConverted) CharToOemA(szText, szSent);
    // Makes sure that this byte really differs between the two code pages; otherwise the sum below
    // could not tell whether the input was converted.
    ASSERT_EQ(GetParam().bConverted, szSent[0] != szText[0]);
    unsigned long ulSum = 0;
    // The cast keeps bytes above 7F positive. Unconverted, E9 0D 0A gives 233 + 13 + 10 = 256, and
    // the child reports the sum of the bytes it received.
    for (int i = 0; i < 3; ++i) ulSum += static_cast<unsigned char>(szSent[i]);

    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | GetParam().dwFlags);
    ASSERT_TRUE(Launched(runner, Child("drain 3")));
    runner.SendInput(szText);
    ASSERT_TRUE(got.WaitEnd());
    EXPECT_EQ("drained 3 " + std::to_string(ulSum) + "\r\n", got.Text());
}

INSTANTIATE_TEST_SUITE_P(Runner, CodePage,
                         ::testing::Values(CodePageCase{0, true}, CodePageCase{RF_NO_OEM, false}));

TEST(Launch, PersistentProcessorTakesFurtherCommandsAsInputLines)
{
    HandleCount handles;
    {
        Collected got;
        CollectingRunner runner(got, RF_KEEP_OBJECT | RF_PERSISTENT);
        ASSERT_TRUE(Launched(runner, Child("hex 6f6e650d0a")));
        ASSERT_TRUE(got.WaitText("one\r\n"));
        ASSERT_EQ(EXEC_OK, runner.Execute(Child("hex 74776f0d0a").c_str()));  // a line to the processor
        ASSERT_TRUE(got.WaitText("two\r\n"));
        // The first command is over, but the processor and its reader go on. The run ends when the
        // processor itself gets "exit".
        EXPECT_TRUE(runner.IsReaderActive());
        ASSERT_EQ(EXEC_OK, runner.Execute("exit"));
        ASSERT_TRUE(got.WaitEnd());
        EXPECT_EQ(1, got.EndCount());
    }
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

TEST(Launch, ActivePersistentReaderSendsEvenEmptyAndNullAsLines)
{
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_PERSISTENT);
    ASSERT_TRUE(Launched(runner, Child("echo")));
    // An empty command is refused when nothing runs, but to a running persistent processor it is
    // an empty line, which the echoing child returns as "echo:". Null is treated the same.
    ASSERT_EQ(EXEC_OK, runner.Execute(""));
    ASSERT_TRUE(got.WaitText("echo:\r\n"));
    ASSERT_EQ(EXEC_OK, runner.Execute(nullptr));
    ASSERT_TRUE(got.WaitText("echo:\r\necho:\r\n"));
    runner.Kill();
}

TEST(Launch, ActiveOneShotReaderRefusesAnyCommand)
{
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT);
    ASSERT_TRUE(Launched(runner, Child("wait")));
    // A one-shot run takes no second command. The refusal leaves the first child running, so Kill
    // has to end it.
    EXPECT_EQ(EXEC_FAILED, runner.Execute("dir"));
    EXPECT_EQ(EXEC_FAILED, runner.Execute(""));
    runner.Kill();
}

TEST(Launch, KeptObjectSurvivesItsRunIdleAndLaunchesAgain)
{
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM);
    for (int nRun = 0; nRun < 2; ++nRun)
    {
        got.Reset();
        ASSERT_TRUE(Launched(runner, Child("hex 6f6b")));
        ASSERT_TRUE(got.WaitEnd());
        EXPECT_EQ("ok", got.Text());
        // After WaitEnd the finished run holds no thread, process or pipe handle, which is what
        // lets the same object launch again in the next round.
        EXPECT_EQ(nullptr, runner.m_hThread);
        EXPECT_EQ(nullptr, runner.m_hProcess);
        EXPECT_EQ(INVALID_HANDLE_VALUE, runner.m_hStdinWrite);
        EXPECT_EQ(INVALID_HANDLE_VALUE, runner.m_hStdoutRead);
    }
    EXPECT_EQ(0, got.DestroyCount());
}

// The reader of a kept runner releases it after the end announcement; an
// owner that cleans up or launches again right then waits for that release
// instead of racing it.
DWORD g_dwSlowThread = 0;

TEST(Launch, KeptRunnerUsedRightAfterItsEndWaitsForTheRelease)
{
    PlatformGuard guard;
    guard.ops.CloseHandle = [](HANDLE h) TEST_WINAPI -> BOOL {
        // Slows the thread that announced the end and no other, so its release is still going on
        // when Cleanup is called.
        if (GetCurrentThreadId() == g_dwSlowThread) Sleep(50);  // a slow release
        return ::CloseHandle(h);
    };
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM);
    // Called as the run ends, on the thread that announces it; this is how the slow CloseHandle
    // learns which thread to hold up.
    runner.m_pfnEnding = [](CollectingRunner*) { g_dwSlowThread = GetCurrentThreadId(); };
    ASSERT_TRUE(Launched(runner, Child("hex 6f6b")));
    // Waits for the end count itself and not with WaitEnd, so that Cleanup runs as early as an
    // owner could call it.
    ASSERT_TRUE(WaitFor([&] { return got.EndCount() == 1; }));
    runner.Cleanup();
    EXPECT_EQ(nullptr, runner.m_hProcess);
    EXPECT_EQ(INVALID_HANDLE_VALUE, runner.m_hStdinWrite);
    EXPECT_EQ(INVALID_HANDLE_VALUE, runner.m_hStdoutRead);
    // No thread has the id 0, so the next launch runs at full speed until its own end sets the id
    // again.
    g_dwSlowThread = 0;
    got.Reset();
    ASSERT_TRUE(Launched(runner, Child("hex 6f6b")));
    ASSERT_TRUE(got.WaitEnd());
    EXPECT_EQ("ok", got.Text());
}

// Input never stalls the caller: the writer takes the bytes while a child
// floods its output and never reads.
TEST(Input, SendInputReturnsAtOnceWhileChildNeverReads)
{
    HandleCount handles;
    {
        Collected got;
        CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM);
        ASSERT_TRUE(Launched(runner, Child("flood")));
        struct Sender
        {
            CollectingRunner* pRunner;
            static DWORD WINAPI Run(LPVOID p)
            {
                // 1023 characters and the line feed make 1024 bytes a line, and 80 lines make
                // 81920 bytes.
                std::string strLine(1023, 'x');
                strLine += "\n";
                for (int i = 0; i < 80; ++i) static_cast<Sender*>(p)->pRunner->SendInput(strLine.c_str());
                return 0;
            }
        } sender{&runner};
        HANDLE hSender = CreateThread(nullptr, 0, Sender::Run, &sender, 0, nullptr);
        // 80 KB cannot fit the 4 KB input pipe: a blocking write would hang here.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hSender, 10000));
        CloseHandle(hSender);
        size_t nBefore = got.Text().size();
        // Another 100000 bytes of output show that the reader keeps going while the unread input
        // is still waiting.
        EXPECT_TRUE(WaitFor([&] { return got.Text().size() > nBefore + 100000; }));
        runner.Kill();
    }
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

TEST(Input, NothingIsLostWhileTheChildReads)
{
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM);
    ASSERT_TRUE(Launched(runner, Child("drain 102400")));
    std::string strBlock;
    for (int i = 0; i < 1024; ++i) strBlock += static_cast<char>('A' + i % 26);
    unsigned long ulSum = 0;
    for (char c : strBlock) ulSum += static_cast<unsigned char>(c);
    for (int i = 0; i < 100; ++i) runner.SendInput(strBlock.c_str());
    runner.SendInput("");  // writes nothing
    ASSERT_TRUE(got.WaitEnd());
    // The block runs through A to Z 39 times and then A to J: 39 * 2015 + 695 = 79280. A hundred
    // blocks give 102400 bytes and a sum of 7928000, so a lost byte changes both numbers.
    EXPECT_EQ("drained 102400 " + std::to_string(ulSum * 100) + "\r\n", got.Text());
}

// The command processor is always the one in the system directory, never a
// cmd.exe planted in the application's or the current folder.
TEST(Launch, PlantedCommandProcessorNeverRuns)
{
    char szExe[MAX_PATH];
    GetModuleFileNameA(nullptr, szExe, MAX_PATH);
    std::string strAppDir(szExe);
    // Cuts the file name off and keeps the backslash, so names can be appended directly.
    strAppDir.resize(strAppDir.find_last_of('\\') + 1);
    char szCwd[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, szCwd);
    const std::string strChild = strAppDir + QUILLEX_TEST_CHILD;
    // A bare "cmd.exe" would be looked for in these two folders before the system directory. Both
    // get a copy of the test child under that name.
    const std::string astrPlanted[] = {strAppDir + "cmd.exe", std::string(szCwd) + "\\cmd.exe"};
    for (const std::string& s : astrPlanted) ASSERT_TRUE(CopyFileA(strChild.c_str(), s.c_str(), FALSE));

    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT);
    ASSERT_TRUE(Launched(runner, "echo real"));
    ASSERT_TRUE(got.WaitEnd());
    // Deleted after the run has ended, because Windows does not delete the file of a program that
    // is still running.
    for (const std::string& s : astrPlanted) DeleteFileA(s.c_str());
    EXPECT_EQ(std::string::npos, got.Text().find("PLANTED"));
    EXPECT_NE(std::string::npos, got.Text().find("real"));
}

// --- What CreateProcessA is given --------------------------------------------

struct Captured
{
    std::string strApp;
    std::string strCommandLine;
    BOOL bInherit = FALSE;
    DWORD dwCreationFlags = 0;
    DWORD dwStartFlags = 0;
    int nCalls = 0;
};
Captured g_captured;
std::string g_strStandIn;  // what really runs in place of the processor

BOOL WINAPI CaptureCreateProcess(LPCSTR pszApp, LPSTR pszCmd, LPSECURITY_ATTRIBUTES pPsa,
                                 LPSECURITY_ATTRIBUTES pTsa, BOOL bInherit, DWORD dwFlags, LPVOID pEnv,
                                 LPCSTR pszDir, LPSTARTUPINFOA pSi, LPPROCESS_INFORMATION pPi)
{
    g_captured.strApp = pszApp ? pszApp : "";
    g_captured.strCommandLine = pszCmd;
    g_captured.bInherit = bInherit;
    g_captured.dwCreationFlags = dwFlags;
    g_captured.dwStartFlags = pSi->dwFlags;
    ++g_captured.nCalls;
    // CreateProcess takes a writable command line, so it gets a copy and g_strStandIn stays as it
    // is.
    std::string strLine = g_strStandIn;
    return ::CreateProcessA(nullptr, &strLine[0], pPsa, pTsa, bInherit, dwFlags, pEnv, pszDir, pSi, pPi);
}

struct CommandLineCase
{
    BOOL bNT;
    DWORD dwFlags;
    const char* pszCommandLine;
    const char* pszProcessor;  // file name the application path must end in
    bool bSystemDir;           // in the system directory (else the Windows directory)
    const char* pszFirstInput; // what the stand-in child must receive as input, or null
    DWORD dwCreationFlags;     // the NT family starts the child suspended, with its handle list
};

const DWORD NT_FLAGS = CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
const DWORD NINE_X_FLAGS = CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;

class CommandLine : public ::testing::TestWithParam<CommandLineCase>
{
};

TEST_P(CommandLine, ProcessorGetsExactTextAndFullPath)
{
    const CommandLineCase& c = GetParam();
    PlatformGuard guard;
    guard.ops.CreateProcessA = CaptureCreateProcess;
    g_captured = Captured();
    std::string strInput = c.pszFirstInput ? c.pszFirstInput : "";
    g_strStandIn = strInput.empty() ? "cmd.exe /C exit"
                                    : "cmd.exe /C " + Child("drain " + std::to_string(strInput.size()));

    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM | c.dwFlags, c.bNT);
    ASSERT_TRUE(Launched(runner, "dir"));
    ASSERT_TRUE(got.WaitEnd());
    EXPECT_EQ(c.pszCommandLine, g_captured.strCommandLine);
    char szDir[MAX_PATH];
    UINT n = c.bSystemDir ? GetSystemDirectoryA(szDir, MAX_PATH) : GetWindowsDirectoryA(szDir, MAX_PATH);
    EXPECT_EQ(std::string(szDir, n) + "\\" + c.pszProcessor, g_captured.strApp);
    EXPECT_TRUE(g_captured.bInherit);
    EXPECT_EQ(c.dwCreationFlags, g_captured.dwCreationFlags);
    // Compared for equality: a further start flag, such as one for the window, would fail the
    // case.
    EXPECT_EQ(static_cast<DWORD>(STARTF_USESTDHANDLES), g_captured.dwStartFlags);
    if (!strInput.empty())
    {
        unsigned long ulSum = 0;
        for (char ch : strInput) ulSum += static_cast<unsigned char>(ch);
        EXPECT_EQ("drained " + std::to_string(strInput.size()) + " " + std::to_string(ulSum) + "\r\n",
                  got.Text());
    }
}

// In the last case the command is not on the line at all: command.com starts with "echo off" and
// gets "dir\r\n" as its first input. The persistent cmd.exe carries the command behind its own
// setup on the /K line.
INSTANTIATE_TEST_SUITE_P(
    Runner, CommandLine,
    ::testing::Values(
        CommandLineCase{TRUE, 0, "cmd.exe /A /S /C \"dir\"", "cmd.exe", true, nullptr, NT_FLAGS},
        CommandLineCase{TRUE, RF_PERSISTENT, "cmd.exe /A /S /K \"@echo off & prompt $S$H & dir\"", "cmd.exe", true,
                        nullptr, NT_FLAGS},
        CommandLineCase{FALSE, 0, "command.com /C dir", "command.com", false, nullptr, NINE_X_FLAGS},
        CommandLineCase{FALSE, RF_PERSISTENT, "command.com /K echo off", "command.com", false, "dir\r\n",
                        NINE_X_FLAGS}));

// --- Execute's results, each failure leaving no handle behind ----------------

int g_nCallsBeforeFailure = 0;

BOOL WINAPI FailingCreatePipe(PHANDLE a, PHANDLE b, LPSECURITY_ATTRIBUTES c, DWORD d)
{
    // The counter is the number of calls let through. Starting at 1, the first call sees 1 and
    // passes, the second sees 0 and fails, and later ones see negative values and pass.
    if (g_nCallsBeforeFailure-- == 0)
    {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return FALSE;
    }
    return ::CreatePipe(a, b, c, d);
}

BOOL WINAPI FailingDuplicateHandle(HANDLE a, HANDLE b, HANDLE c, LPHANDLE d, DWORD e, BOOL f, DWORD g)
{
    if (g_nCallsBeforeFailure-- == 0)
    {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return ::DuplicateHandle(a, b, c, d, e, f, g);
}

struct ResultCase
{
    const char* pszName;
    void (*pfnSetup)(PlatformOps&);
    const char* pszCommand;  // null: a null command
    int nExpected;
    DWORD dwError;  // what GetLastError() reads after Execute; 0: not checked
};

void NoChange(PlatformOps&) {}
// Leaves the launch without standard handles and without a way to get a console of its own.
void NoConsole(PlatformOps& ops)
{
    ops.GetStdHandle = [](DWORD) TEST_WINAPI -> HANDLE { return nullptr; };
    ops.AllocConsole = []() TEST_WINAPI -> BOOL { return FALSE; };
}
// ResultCase holds a plain function pointer, which cannot carry a number; the template argument
// makes one function for each count.
template <int N>
void PipeFails(PlatformOps& ops)
{
    g_nCallsBeforeFailure = N;
    ops.CreatePipe = FailingCreatePipe;
}
template <int N>
void DuplicateFails(PlatformOps& ops)
{
    g_nCallsBeforeFailure = N;
    ops.DuplicateHandle = FailingDuplicateHandle;
}
void ProcessFails(PlatformOps& ops)
{
    ops.CreateProcessA = [](LPCSTR, LPSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                            LPCSTR, LPSTARTUPINFOA, LPPROCESS_INFORMATION) TEST_WINAPI -> BOOL {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    };
    // The test runs each case in ANSI and in UTF-16, so both forms of the call have to fail alike.
    ops.CreateProcessW = [](LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                            LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION) TEST_WINAPI -> BOOL {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    };
}
template <int N>
void ThreadFails(PlatformOps& ops)
{
    g_nCallsBeforeFailure = N;
    ops.CreateThread = [](LPSECURITY_ATTRIBUTES a, SIZE_T b, LPTHREAD_START_ROUTINE c, LPVOID d, DWORD e,
                          LPDWORD f) TEST_WINAPI -> HANDLE {
        if (g_nCallsBeforeFailure-- != 0) return ::CreateThread(a, b, c, d, e, f);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    };
}

// The command alone is as long as the limit, before any processor name is added. The string is a
// global because a case keeps only its c_str() pointer.
const std::string g_strTooLong(RUNNER_MAX_COMMAND_LINE, 'x');

class ExecuteResult : public ::testing::TestWithParam<ResultCase>
{
};

// Both forms of Execute: a UTF-16 command, launched with CreateProcessW,
// fails exactly as the ANSI one does.
TEST_P(ExecuteResult, ReturnsItsCodeAndLeavesNoHandle)
{
    const ResultCase& c = GetParam();
    for (bool bWide : {false, true})
    {
        SCOPED_TRACE(bWide ? "Execute(const wchar_t*)" : "Execute(const char*)");
        HandleCount handles;
        {
            PlatformGuard guard;
            int nProcesses = 0;
            // A lambda that becomes a function pointer cannot capture, but it can reach a static.
            // The pointer is set again in each round to that round's counter.
            static int* s_pnProcesses;
            s_pnProcesses = &nProcesses;
            // Runs in each round, which also sets the failure countdown again for the UTF-16 pass.
            // It must come before the counting wrappers below, which call whatever CreateProcess
            // it installed.
            c.pfnSetup(guard.ops);
            // A call that succeeds may reset the error: the cleanup after the
            // failing call must not be what the caller reads.
            guard.ops.CloseHandle = [](HANDLE h) TEST_WINAPI -> BOOL {
                BOOL bOk = ::CloseHandle(h);
                SetLastError(ERROR_SUCCESS);
                return bOk;
            };
            static decltype(guard.ops.CreateProcessA) s_pfnInner;
            static decltype(guard.ops.CreateProcessW) s_pfnInnerW;
            s_pfnInner = guard.ops.CreateProcessA;
            s_pfnInnerW = guard.ops.CreateProcessW;
            guard.ops.CreateProcessA = [](LPCSTR a, LPSTR b, LPSECURITY_ATTRIBUTES c2, LPSECURITY_ATTRIBUTES d,
                                          BOOL e, DWORD f, LPVOID g, LPCSTR h, LPSTARTUPINFOA i,
                                          LPPROCESS_INFORMATION j) TEST_WINAPI -> BOOL {
                ++*s_pnProcesses;
                return s_pfnInner(a, b, c2, d, e, f, g, h, i, j);
            };
            guard.ops.CreateProcessW = [](LPCWSTR a, LPWSTR b, LPSECURITY_ATTRIBUTES c2, LPSECURITY_ATTRIBUTES d,
                                          BOOL e, DWORD f, LPVOID g, LPCWSTR h, LPSTARTUPINFOW i,
                                          LPPROCESS_INFORMATION j) TEST_WINAPI -> BOOL {
                ++*s_pnProcesses;
                return s_pfnInnerW(a, b, c2, d, e, f, g, h, i, j);
            };
            const std::string strCommand = c.pszCommand ? c.pszCommand : "";
            const std::wstring strWide(strCommand.begin(), strCommand.end());  // ASCII
            Collected got;
            CollectingRunner runner(got, RF_KEEP_OBJECT);
            SetLastError(ERROR_SUCCESS);
            // A null command stays null in both forms; going through the empty string would turn
            // it into the empty-command case.
            const int nResult = !bWide             ? runner.Execute(c.pszCommand)
                                : c.pszCommand ? runner.Execute(strWide.c_str())
                                                   : runner.Execute(static_cast<const wchar_t*>(nullptr));
            const DWORD dwError = GetLastError();
            EXPECT_EQ(c.nExpected, nResult);
            if (c.dwError != 0)
            {
                EXPECT_EQ(c.dwError, dwError) << LaunchFailureText(nResult, dwError);
            }
            EXPECT_EQ(nullptr, runner.m_hThread);
            EXPECT_EQ(nullptr, runner.m_hProcess);
            EXPECT_EQ(INVALID_HANDLE_VALUE, runner.m_hStdinWrite);
            EXPECT_EQ(INVALID_HANDLE_VALUE, runner.m_hStdoutRead);
            EXPECT_EQ(0u, runner.GetExitCode()) << "a failed launch leaves the code as it was";
            // Compares addresses, not text: the too-long case holds this very pointer.
            if (c.pszCommand == nullptr || c.pszCommand[0] == '\0' || c.pszCommand == g_strTooLong.c_str())
            {
                EXPECT_EQ(0, nProcesses) << "nothing may start";
            }
        }
        EXPECT_EQ(0, handles.Leaked());
    }
}

// The template numbers count from zero and follow the order in which a launch makes its calls:
// pipe 0 is the output and pipe 1 the input, duplicate 0 the error handle, 1 the read end and 2
// the write end, thread 0 the reader and 1 the writer. A refused command or a failed CreateProcess
// gives EXEC_NOT_STARTED, a failure in the surrounding steps EXEC_FAILED.
INSTANTIATE_TEST_SUITE_P(
    Runner, ExecuteResult,
    ::testing::Values(
        ResultCase{"EmptyCommand", NoChange, "", EXEC_NOT_STARTED, 0},
        ResultCase{"NullCommand", NoChange, nullptr, EXEC_NOT_STARTED, 0},
        ResultCase{"EmptyWithoutConsole", NoConsole, "", EXEC_NOT_STARTED, 0},
        ResultCase{"CommandLineTooLong", NoChange, g_strTooLong.c_str(), EXEC_NOT_STARTED,
                   ERROR_FILENAME_EXCED_RANGE},
        ResultCase{"NoConsole", NoConsole, "echo x", EXEC_FAILED, 0},
        ResultCase{"OutputPipeFails", PipeFails<0>, "echo x", EXEC_FAILED, ERROR_NO_SYSTEM_RESOURCES},
        ResultCase{"ErrorDuplicateFails", DuplicateFails<0>, "echo x", EXEC_FAILED, ERROR_ACCESS_DENIED},
        ResultCase{"InputPipeFails", PipeFails<1>, "echo x", EXEC_FAILED, ERROR_NO_SYSTEM_RESOURCES},
        ResultCase{"ReadEndDuplicateFails", DuplicateFails<1>, "echo x", EXEC_FAILED, ERROR_ACCESS_DENIED},
        ResultCase{"WriteEndDuplicateFails", DuplicateFails<2>, "echo x", EXEC_FAILED, ERROR_ACCESS_DENIED},
        ResultCase{"CreateProcessFails", ProcessFails, "echo x", EXEC_NOT_STARTED, ERROR_FILE_NOT_FOUND},
        ResultCase{"ReaderThreadFails", ThreadFails<0>, "echo x", EXEC_FAILED, ERROR_NOT_ENOUGH_MEMORY},
        ResultCase{"WriterThreadFails", ThreadFails<1>, "echo x", EXEC_FAILED, ERROR_NOT_ENOUGH_MEMORY}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.pszName); });

}  // namespace
