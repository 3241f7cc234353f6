// Liveness, break and kill with real children, and a run that always ends
// cleanly whatever the reader is doing when it is stopped.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>

#include "helpers/winapi_lambda.h"
#include "runner/box_fixture.h"
#include "runner/test_support.h"

namespace {

// Waits until the helper's grandchild has started and the command processor
// (the runner's child) has exited, while the grandchild keeps the run alive.
DWORD StartOrphanedRun(CommandRunner& runner, Collected& got, DWORD dwSleepMs = 60000)
{
    std::string strWhy;
    if (ExecuteRetrying(runner, Child("grandchild " + std::to_string(dwSleepMs)), &strWhy) != EXEC_OK)
    {
        ADD_FAILURE() << strWhy;
        return 0;
    }
    if (!got.WaitText("grandchild started "))
    {
        ADD_FAILURE() << "no grandchild; the run wrote \"" << got.Text() << "\"";
        return 0;
    }
    std::string strText = got.Text();
    DWORD dwPid = std::strtoul(strText.c_str() + strText.find("started ") + 8, nullptr, 10);
    DWORD dwCode = 0;
    WaitFor([&] { return GetExitCodeProcess(runner.m_hProcess, &dwCode) && dwCode != STILL_ACTIVE; });
    return dwPid;
}

void EndProcess(DWORD dwPid)
{
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, dwPid);
    if (h == nullptr) return;
    TerminateProcess(h, 0);
    WaitForSingleObject(h, 5000);
    CloseHandle(h);
}

int g_nBreakCalls = 0;
BOOL WINAPI DeliveredBreak(DWORD, DWORD)
{
    ++g_nBreakCalls;
    return TRUE;
}
BOOL WINAPI CountedRealBreak(DWORD dwEvent, DWORD dwGroup)
{
    ++g_nBreakCalls;
    return ::GenerateConsoleCtrlEvent(dwEvent, dwGroup);
}

struct BreakCase
{
    const char* pszName;
    BOOL bNT;
    bool bChildExited;
    bool bDelivered;  // what GenerateConsoleCtrlEvent reports
    int nExpectedCalls;
    bool bMarker;
};

class Break : public ::testing::TestWithParam<BreakCase>
{
};

TEST_P(Break, MarkerOnlyWhenTheBreakWasDelivered)
{
    const BreakCase& c = GetParam();
    PlatformGuard guard;
    g_nBreakCalls = 0;
    guard.ops.GenerateConsoleCtrlEvent = c.bDelivered ? DeliveredBreak : CountedRealBreak;
    if (!c.bNT) guard.ops.CreateProcessA = NinexStandIn;
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT, c.bNT);
    DWORD dwGrandchild = 0;
    if (c.bChildExited)
    {
        dwGrandchild = StartOrphanedRun(runner, got);
        ASSERT_NE(0u, dwGrandchild);
    }
    else
    {
        ASSERT_TRUE(Launched(runner, Child("wait")));
    }
    got.Reset();
    runner.SendBreak();
    EXPECT_EQ(c.nExpectedCalls, g_nBreakCalls);
    EXPECT_EQ(c.bMarker ? std::vector<std::string>{"<CtrlBreak>"} : std::vector<std::string>{}, got.Chunks());
    EXPECT_EQ(c.bMarker ? std::vector<std::wstring>{L"<CtrlBreak>"} : std::vector<std::wstring>{}, got.WideChunks())
        << "the marker in UTF-16, for OnOutputW";
    runner.Kill();
    if (dwGrandchild) EndProcess(dwGrandchild);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, Break,
    ::testing::Values(BreakCase{"NtRunningDelivered", TRUE, false, true, 1, true},
                      BreakCase{"NtRunningRealBreak", TRUE, false, false, 1, false},
                      BreakCase{"NtExitedDoesNothing", TRUE, true, true, 0, false},
                      BreakCase{"NinexExitedStillTries", FALSE, true, true, 1, true}),
    [](const ::testing::TestParamInfo<BreakCase>& info) { return std::string(info.param.pszName); });

TEST(Break, MarkerJoinsTheLineWhereTheBoxEnds)
{
    PlatformGuard guard;
    guard.ops.GenerateConsoleCtrlEvent = DeliveredBreak;
    OutputBox box;
    CommandRunner runner(TRUE, box.Box(), RF_KEEP_OBJECT);
    ASSERT_TRUE(Launched(runner, Child("wait")));
    box.SetText("abc");
    runner.SendBreak();
    runner.OnOutput("def");
    EXPECT_EQ("abc<CtrlBreak>def", box.Text());
    runner.Kill();
}

// Kill ends the child's job where it has one, the child alone where not:
// both count as a termination.
int g_nTerminateCalls = 0;
BOOL WINAPI CountedTerminate(HANDLE h, UINT u)
{
    ++g_nTerminateCalls;
    return ::TerminateProcess(h, u);
}
BOOL WINAPI CountedTerminateJob(HANDLE h, UINT u)
{
    ++g_nTerminateCalls;
    return ::TerminateJobObject(h, u);
}

TEST(Kill, RunningChildEndsWithExitCode10AndRunnerIsReleased)
{
    HandleCount handles;
    PlatformGuard guard;
    g_nTerminateCalls = 0;
    guard.ops.TerminateProcess = CountedTerminate;
    guard.ops.TerminateJobObject = CountedTerminateJob;
    Collected got;
    auto* pRunner = new CollectingRunner(got, 0);
    ASSERT_TRUE(Launched(*pRunner, Child("wait")));
    HANDLE hChild = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pRunner->m_dwProcessId);
    ASSERT_NE(nullptr, hChild);
    pRunner->Kill();
    EXPECT_EQ(1, got.DestroyCount());
    EXPECT_EQ(1, g_nTerminateCalls);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hChild, 10000));
    DWORD dwCode = 0;
    GetExitCodeProcess(hChild, &dwCode);
    CloseHandle(hChild);
    EXPECT_EQ(10u, dwCode);
    EXPECT_EQ(0, got.EndCount());
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

TEST(Kill, ExitedChildIsNotTerminatedButRunnerIsReleased)
{
    HandleCount handles;
    PlatformGuard guard;
    g_nTerminateCalls = 0;
    guard.ops.TerminateProcess = CountedTerminate;
    Collected got;
    auto* pRunner = new CollectingRunner(got, 0);
    DWORD dwGrandchild = StartOrphanedRun(*pRunner, got);
    ASSERT_NE(0u, dwGrandchild);
    pRunner->Kill();
    EXPECT_EQ(0, g_nTerminateCalls);
    EXPECT_EQ(1, got.DestroyCount());
    EndProcess(dwGrandchild);
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

// --- Kill timing -------------------------------------------------------------

// Each check runs on its own thread with a bound: a lock orphaned by a killed
// thread shows up as a hang here.
bool ProcessStillHealthy()
{
    struct Checks
    {
        static DWORD WINAPI Run(LPVOID)
        {
            void* p = HeapAlloc(GetProcessHeap(), 0, 1 << 16);
            HeapFree(GetProcessHeap(), 0, p);
            delete[] new char[100000];
            LPTHREAD_START_ROUTINE pfnNothing = [](LPVOID) TEST_WINAPI -> DWORD { return 0; };
            HANDLE hThread = CreateThread(nullptr, 0, pfnNothing, nullptr, 0, nullptr);
            WaitForSingleObject(hThread, INFINITE);
            CloseHandle(hThread);
            HWND hWnd = CreateWindowA("STATIC", "probe", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
            bool bOk = hWnd != nullptr;
            DestroyWindow(hWnd);
            return bOk ? 1 : 0;
        }
    };
    HANDLE hThread = CreateThread(nullptr, 0, Checks::Run, nullptr, 0, nullptr);
    bool bEnded = WaitForSingleObject(hThread, 10000) == WAIT_OBJECT_0;
    DWORD dwCode = 0;
    GetExitCodeThread(hThread, &dwCode);
    CloseHandle(hThread);
    return bEnded && dwCode == 1;
}

HANDLE g_hInside = nullptr;

enum class When
{
    BeforeOutput,
    InsideSink,
    InsideEndAnnouncement,
    Twice,
    AfterChildEnded,
    PipeBreaksDuringKill,
};

// Terminates, then gives the reader time to see the broken pipe before Kill
// goes on, as a slow machine might.
BOOL WINAPI TerminateAndLinger(HANDLE hProcess, UINT uCode)
{
    BOOL bOk = ::TerminateProcess(hProcess, uCode);
    WaitForSingleObject(hProcess, 5000);
    Sleep(200);
    return bOk;
}
// The same for the child's job; the test names the child to wait for.
HANDLE g_hLingerChild = nullptr;
BOOL WINAPI TerminateJobAndLinger(HANDLE hJob, UINT uCode)
{
    BOOL bOk = ::TerminateJobObject(hJob, uCode);
    WaitForSingleObject(g_hLingerChild, 5000);
    Sleep(200);
    return bOk;
}

struct KillCase
{
    const char* pszName;
    When when;
    bool bKeep;
    bool bChildRunning;
};

class KillTiming : public ::testing::TestWithParam<KillCase>
{
};

TEST_P(KillTiming, NoCrashNoSecondReleaseNoDeliveryAfterKill)
{
    const KillCase& c = GetParam();
    HandleCount handles;
    {
        PlatformGuard guard;
        g_hInside = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        Collected got;
        auto* pRunner = new CollectingRunner(got, c.bKeep ? DWORD(RF_KEEP_OBJECT) : DWORD(0));
        DWORD dwGrandchild = 0;
        auto SlowInside = [](CollectingRunner*) {
            SetEvent(g_hInside);
            Sleep(100);
        };
        switch (c.when)
        {
        case When::BeforeOutput:
        case When::Twice:
            ASSERT_TRUE(Launched(*pRunner, Child("flood")));
            break;
        case When::InsideSink:
            pRunner->m_pfnInside = SlowInside;
            ASSERT_TRUE(Launched(*pRunner, Child("flood")));
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_hInside, 20000));
            break;
        case When::InsideEndAnnouncement:
            pRunner->m_pfnEnding = SlowInside;
            ASSERT_TRUE(Launched(*pRunner, Child("bytes 100")));
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_hInside, 20000));
            break;
        case When::AfterChildEnded:
            dwGrandchild = StartOrphanedRun(*pRunner, got);
            ASSERT_NE(0u, dwGrandchild);
            break;
        case When::PipeBreaksDuringKill:
            // The processor itself waits for input and alone holds the pipe.
            guard.ops.TerminateProcess = TerminateAndLinger;
            guard.ops.TerminateJobObject = TerminateJobAndLinger;
            ASSERT_TRUE(Launched(*pRunner, "pause"));
            break;
        }
        HANDLE hChild = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pRunner->m_dwProcessId);
        g_hLingerChild = hChild;
        pRunner->Kill();
        if (c.when == When::Twice) pRunner->Kill();
        const size_t nChunksAtKill = got.Chunks().size();
        const int nEndsAtKill = got.EndCount();
        if (c.bKeep)
        {
            EXPECT_FALSE(pRunner->IsReaderActive());
            EXPECT_EQ(nullptr, pRunner->m_hProcess);
            delete pRunner;
        }
        if (c.when == When::InsideEndAnnouncement && !c.bKeep)
        {
            // Kill met the end announcement on another thread: the reader
            // destroys the runner as the announcement returns.
            EXPECT_TRUE(WaitFor([&] { return got.DestroyCount() == 1; }));
        }
        EXPECT_EQ(1, got.DestroyCount());

        // Nothing of the killed run arrives later.
        Sleep(300);
        EXPECT_EQ(nChunksAtKill, got.Chunks().size());
        EXPECT_EQ(nEndsAtKill, got.EndCount());
        if (c.when != When::InsideEndAnnouncement)
        {
            EXPECT_EQ(0, got.EndCount());
        }

        if (c.bChildRunning && hChild)
        {
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hChild, 10000));
            DWORD dwCode = 0;
            GetExitCodeProcess(hChild, &dwCode);
            EXPECT_EQ(10u, dwCode);
        }
        if (hChild) CloseHandle(hChild);
        if (dwGrandchild) EndProcess(dwGrandchild);
        CloseHandle(g_hInside);
        EXPECT_TRUE(ProcessStillHealthy());
    }
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

INSTANTIATE_TEST_SUITE_P(
    Runner, KillTiming,
    ::testing::Values(KillCase{"BeforeAnyOutput", When::BeforeOutput, false, true},
                      KillCase{"MidFloodInsideSink", When::InsideSink, false, true},
                      KillCase{"MidFloodInsideSinkKept", When::InsideSink, true, true},
                      KillCase{"JustAsOutputEnds", When::InsideEndAnnouncement, false, false},
                      KillCase{"TwiceInARowKept", When::Twice, true, true},
                      KillCase{"AfterChildEndedByItself", When::AfterChildEnded, false, false},
                      KillCase{"ChildEndBreaksThePipeDuringKill", When::PipeBreaksDuringKill, false, true}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.pszName); });

// The front end's runner on a real box: after Kill the box receives nothing
// more, even when the reader was blocked sending to it at that moment.
TEST(Kill, NothingOfAKilledRunReachesTheBox)
{
    OutputBox box;
    auto* pRunner = new NotifyingRunner(TRUE, box.Box(), RF_NO_OEM);
    ASSERT_TRUE(Launched(*pRunner, Child("flood")));
    ASSERT_TRUE(WaitFor([&] { return box.Text().size() > 5000; }));
    // Do not pump: the reader is soon blocked in a SendMessage to this thread.
    Sleep(50);
    pRunner->Kill();
    std::string strAtKill = box.Text();
    WaitFor([] { return false; }, 300);
    EXPECT_EQ(strAtKill, box.Text());
    EXPECT_TRUE(box.Done().empty());
}

// Kill where the system will not end the child: a job that cannot be
// ended falls back to ending the command processor; where that fails too,
// Kill still stops the run at once (no wait for an end that will not come)
// and the child ends when its input closes with the run.
volatile LONG g_nJobEnds = 0;
volatile LONG g_nProcessEnds = 0;
BOOL WINAPI JobWillNotEnd(HANDLE, UINT)
{
    InterlockedIncrement(&g_nJobEnds);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}
BOOL WINAPI ProcessWillNotEnd(HANDLE, UINT)
{
    InterlockedIncrement(&g_nProcessEnds);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}
BOOL WINAPI CountedProcessEnd(HANDLE hProcess, UINT uCode)
{
    InterlockedIncrement(&g_nProcessEnds);
    return ::TerminateProcess(hProcess, uCode);
}

struct TerminateCase
{
    const char* pszName;
    bool bProcessFails;
    DWORD dwRunCode;    // GetExitCode() once Kill has returned
    DWORD dwChildCode;  // how the command processor ends
};

class KillFailure : public ::testing::TestWithParam<TerminateCase>
{
};

TEST_P(KillFailure, RunStopsAndTheChildEnds)
{
    const TerminateCase& c = GetParam();
    PlatformGuard guard;
    g_nJobEnds = 0;
    g_nProcessEnds = 0;
    guard.ops.TerminateJobObject = JobWillNotEnd;
    guard.ops.TerminateProcess = c.bProcessFails ? ProcessWillNotEnd : CountedProcessEnd;
    ChildRecorder children(guard.ops);
    HandleCount handles;
    {
        Collected got;
        CollectingRunner runner(got, RF_KEEP_OBJECT);
        ASSERT_TRUE(Launched(runner, Child("wait")));
        runner.Kill();
        EXPECT_FALSE(runner.IsReaderActive());
        EXPECT_EQ(c.dwRunCode, runner.GetExitCode());
        EXPECT_EQ(0, got.EndCount());
    }
    EXPECT_GE(g_nJobEnds, 1) << "the child ran in a job";
    EXPECT_EQ(1, g_nProcessEnds) << "then the command processor alone";
    EXPECT_TRUE(children.AllEndWith(c.dwChildCode));
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

INSTANTIATE_TEST_SUITE_P(Runner, KillFailure,
                         ::testing::Values(TerminateCase{"JobCannotBeEnded", false, 10, 10},
                                           TerminateCase{"NeitherCanBeEnded", true, STILL_ACTIVE, 0}),
                         [](const ::testing::TestParamInfo<TerminateCase>& info) {
                             return std::string(info.param.pszName);
                         });

// A write of input that fails ends the run's input, not the run: nothing
// more is written, and every later SendInput, in either form, drops its
// text and leaves that write's error; a persistent processor refuses a
// later command line with it.
volatile LONG g_nWrites = 0;
BOOL WINAPI InputWillNotGo(HANDLE, LPCVOID, DWORD, LPDWORD pdwWritten, LPOVERLAPPED)
{
    InterlockedIncrement(&g_nWrites);
    *pdwWritten = 0;
    SetLastError(ERROR_NO_DATA);
    return FALSE;
}

struct InputFailureCase
{
    const char* pszName;
    DWORD dwFlags;
    const char* pszCommand;
};

class InputFailure : public ::testing::TestWithParam<InputFailureCase>
{
};

TEST_P(InputFailure, EndsTheInputAndIsSaid)
{
    const InputFailureCase& c = GetParam();
    const bool bPersistent = (c.dwFlags & RF_PERSISTENT) != 0;
    PlatformGuard guard;
    g_nWrites = 0;
    guard.ops.WriteFile = InputWillNotGo;
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | c.dwFlags);
    ASSERT_TRUE(Launched(runner, c.pszCommand[0] == '@' ? Child(c.pszCommand + 1) : std::string(c.pszCommand)));
    // Each text, or command line, says whether it went.
    auto Send = [&](bool bWide) {
        SetLastError(ERROR_INVALID_FUNCTION);
        if (bPersistent)
        {
            const int nResult = runner.Execute("echo more");
            const DWORD dwError = GetLastError();
            EXPECT_EQ(nResult == EXEC_OK, dwError == ERROR_SUCCESS) << nResult << ", error " << dwError;
            return dwError;
        }
        if (bWide)
            runner.SendInput(L"more\r\n");
        else
            runner.SendInput("more\r\n");
        return GetLastError();
    };
    EXPECT_EQ(DWORD(ERROR_SUCCESS), Send(false)) << "queued";
    ASSERT_TRUE(WaitFor([&] { return Send(false) == ERROR_NO_DATA; }));
    EXPECT_EQ(DWORD(ERROR_NO_DATA), Send(true));
    EXPECT_EQ(1, g_nWrites) << "nothing queued after the failure was written";
    EXPECT_TRUE(runner.IsRunning()) << "the run goes on";
    runner.Kill();
    EXPECT_EQ(std::string(), got.Text());
}

INSTANTIATE_TEST_SUITE_P(Runner, InputFailure,
                         ::testing::Values(InputFailureCase{"SendInput", 0, "@echo"},
                                           InputFailureCase{"PersistentProcessor", RF_PERSISTENT, "rem"}),
                         [](const ::testing::TestParamInfo<InputFailureCase>& info) {
                             return std::string(info.param.pszName);
                         });

}  // namespace
