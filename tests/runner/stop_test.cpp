// Stopping a run from anywhere: from the end announcement's handler, from
// inside the sink, from the box's own messages, nested in another stop, as
// the run ends by itself, and by destroying a derived runner from another
// thread. None of it may fall back to terminating the reader, release a
// runner twice, or let anything of the stopped run through. Also: input
// belongs to one run only, and a run whose writer cannot start leaves nothing.
#include <gtest/gtest.h>
#include <windows.h>

#include <tlhelp32.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "helpers/winapi_lambda.h"
#include "runner/box_fixture.h"
#include "runner/test_support.h"

namespace {

// A stop that has to terminate the reader or the writer shows up here.
volatile LONG g_nTerminatedThreads = 0;
BOOL WINAPI CountedTerminateThread(HANDLE hThread, DWORD dwCode)
{
    InterlockedIncrement(&g_nTerminatedThreads);
    return ::TerminateThread(hThread, dwCode);
}

// Every test here: no thread terminated, and every handle of every run
// closed once the run's threads have let go of it.
class StopTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_nTerminatedThreads = 0;
        m_guard.ops.TerminateThread = CountedTerminateThread;
    }
    void TearDown() override
    {
        EXPECT_EQ(0, g_nTerminatedThreads) << "a stop fell back to TerminateThread";
        EXPECT_EQ(0, m_handles.LeakedOnceSettled()) << "handles";
    }
    PlatformGuard m_guard;
    HandleCount m_handles;
};

template <typename Case>
class StopTestWith : public StopTest, public ::testing::WithParamInterface<Case>
{
};

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.pszName;
}

// The front end's runner, counting its destructions; it stops its run first
// thing, as the header asks of every derived runner.
volatile LONG g_nNotifiersDestroyed = 0;
class CountedNotifier : public NotifyingRunner
{
public:
    using NotifyingRunner::NotifyingRunner;
    ~CountedNotifier() override
    {
        Cleanup();
        InterlockedIncrement(&g_nNotifiersDestroyed);
    }
};

LONG NotifiersDestroyed() { return InterlockedCompareExchange(&g_nNotifiersDestroyed, 0, 0); }

enum class Act
{
    Kill,
    Cleanup,
    Release,           // without RF_KEEP_OBJECT: destroys the runner
    CleanupAndDelete,  // the object goes at once after its stop
    Relaunch,          // Execute again on a kept runner
};

const char RELAUNCH_TEXT[] = "relaunched\r\n";
const std::string& RelaunchCommand()
{
    static const std::string s_str = Child("hex 72656c61756e636865640d0a");
    return s_str;
}

// What an action did; 0 unless it was a relaunch.
// Why the last relaunch failed.
std::string g_strRelaunchWhy;

int Apply(Act act, CommandRunner* pRunner)
{
    switch (act)
    {
    case Act::Kill:
        pRunner->Kill();
        break;
    case Act::Cleanup:
        pRunner->Cleanup();
        break;
    case Act::Release:
        pRunner->Release();
        break;
    case Act::CleanupAndDelete:
        pRunner->Cleanup();
        delete pRunner;
        break;
    case Act::Relaunch:
        return ExecuteRetrying(*pRunner, RelaunchCommand(), &g_strRelaunchWhy);
    }
    return 0;
}

// Whether the runner is gone once the action returned.
bool Deletes(Act act, DWORD dwFlags)
{
    if (act == Act::CleanupAndDelete) return true;
    return (act == Act::Kill || act == Act::Release) && !(dwFlags & RF_KEEP_OBJECT);
}

// --- From the end announcement's handler ---------------------------------------

struct DoneCase
{
    const char* pszName;
    DWORD dwFlags;
    Act act;
};

struct DoneSeen
{
    Act act;
    CommandRunner* pRunner = nullptr;
    int nHandled = 0;
    int nResult = -1;
    LONG nDestroyedAfter = -1;
    std::string strBoxAfter;
    HWND hBox = nullptr;
};
DoneSeen g_done;

using StopFromDone = StopTestWith<DoneCase>;

TEST_P(StopFromDone, ReturnsAtOnceAndReleasesTheRunnerOnce)
{
    const DoneCase& c = GetParam();
    g_nNotifiersDestroyed = 0;
    OutputBox box;
    g_done = DoneSeen();
    g_done.act = c.act;
    g_done.hBox = box.Box();
    OutputBox::s_pfnOnDone = [](WPARAM wParam) {
        if (g_done.nHandled++ != 0) return;  // a relaunched run's own end
        EXPECT_EQ(reinterpret_cast<WPARAM>(g_done.pRunner), wParam);
        g_done.nResult = Apply(g_done.act, reinterpret_cast<CommandRunner*>(wParam));
        g_done.nDestroyedAfter = NotifiersDestroyed();
        int n = GetWindowTextLengthA(g_done.hBox);
        g_done.strBoxAfter.assign(static_cast<size_t>(n) + 1, '\0');
        g_done.strBoxAfter.resize(static_cast<size_t>(GetWindowTextA(g_done.hBox, &g_done.strBoxAfter[0], n + 1)));
    };
    auto* pRunner = new CountedNotifier(TRUE, box.Box(), c.dwFlags | RF_NO_OEM);
    g_done.pRunner = pRunner;
    ASSERT_TRUE(Launched(*pRunner, Child("bytes 3000")));
    ASSERT_TRUE(WaitFor([] { return g_done.nHandled > 0; }));
    const bool bDeleted = Deletes(c.act, c.dwFlags);
    EXPECT_EQ(bDeleted ? 1 : 0, g_done.nDestroyedAfter);
    EXPECT_EQ(3000u, g_done.strBoxAfter.size()) << "the whole output is in before the end is announced";

    if (c.act == Act::Relaunch)
    {
        EXPECT_EQ(EXEC_OK, g_done.nResult) << g_strRelaunchWhy;
        EXPECT_TRUE(WaitFor([&] { return box.Done().size() == 2; }));
        EXPECT_EQ(g_done.strBoxAfter + RELAUNCH_TEXT, box.Text());
    }
    else
    {
        // Nothing more of the stopped run, and no second end.
        WaitFor([] { return false; }, 300);
        EXPECT_EQ(1u, box.Done().size());
        EXPECT_EQ(g_done.strBoxAfter, box.Text());
    }
    EXPECT_EQ(bDeleted ? 1 : 0, NotifiersDestroyed()) << "the stopped run's reader must not release the runner";
    if (!bDeleted) delete pRunner;
    EXPECT_EQ(1, NotifiersDestroyed());
}

INSTANTIATE_TEST_SUITE_P(Runner, StopFromDone,
                         ::testing::Values(DoneCase{"KillDestroys", 0, Act::Kill},
                                           DoneCase{"KillKept", RF_KEEP_OBJECT, Act::Kill},
                                           DoneCase{"CleanupKept", RF_KEEP_OBJECT, Act::Cleanup},
                                           DoneCase{"CleanupOneShotLeavesItToTheCaller", 0, Act::Cleanup},
                                           DoneCase{"ReleaseDestroys", 0, Act::Release},
                                           DoneCase{"RelaunchKept", RF_KEEP_OBJECT, Act::Relaunch},
                                           DoneCase{"KillCoalescing", RF_COALESCE, Act::Kill},
                                           DoneCase{"RelaunchKeptCoalescing", RF_KEEP_OBJECT | RF_COALESCE,
                                                    Act::Relaunch}),
                         CaseName<DoneCase>);

// --- From inside the sink and from the box's own messages ------------------------

enum class Where
{
    InsideOnOutput,  // on the reader's thread
    BoxMessage,      // in the box's window procedure, on the box's thread
};

struct InsideCase
{
    const char* pszName;
    Where where;
    DWORD dwFlags;
    Act act;
};

struct InsideSeen
{
    Act act;
    DWORD dwFlags = 0;
    CommandRunner* pRunner = nullptr;  // taken by the first stop
    volatile LONG nActs = 0;
    Collected* pGot = nullptr;
    size_t nChunksAfter = 0;
    std::string strBoxAfter;
    WNDPROC pfnBoxProc = nullptr;
    HANDLE hActed = nullptr;
};
InsideSeen g_inside;

// Stops the run once, right after the first piece of output got in.
void ActOnce()
{
    CommandRunner* pRunner =
        static_cast<CommandRunner*>(InterlockedExchangePointer(reinterpret_cast<PVOID*>(&g_inside.pRunner), nullptr));
    if (pRunner == nullptr) return;
    InterlockedIncrement(&g_inside.nActs);
    Apply(g_inside.act, pRunner);
    SetEvent(g_inside.hActed);
}

LRESULT CALLBACK StoppingBoxProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    LRESULT nResult = CallWindowProcA(g_inside.pfnBoxProc, hWnd, uMsg, wParam, lParam);
    if (uMsg == EM_REPLACESEL && *reinterpret_cast<const char*>(lParam) != '\0' && g_inside.pRunner != nullptr)
    {
        ActOnce();
        int n = GetWindowTextLengthA(hWnd);
        g_inside.strBoxAfter.assign(static_cast<size_t>(n) + 1, '\0');
        g_inside.strBoxAfter.resize(static_cast<size_t>(GetWindowTextA(hWnd, &g_inside.strBoxAfter[0], n + 1)));
    }
    return nResult;
}

using StopInside = StopTestWith<InsideCase>;

TEST_P(StopInside, NothingOfTheRunFollowsAndTheRunnerGoesOnce)
{
    const InsideCase& c = GetParam();
    g_inside = InsideSeen();
    g_inside.act = c.act;
    g_inside.dwFlags = c.dwFlags;
    TestHandle hActed(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    g_inside.hActed = hActed.get();
    const bool bDeleted = Deletes(c.act, c.dwFlags);

    if (c.where == Where::InsideOnOutput)
    {
        Collected got;
        g_inside.pGot = &got;
        auto* pRunner = new CollectingRunner(got, c.dwFlags | RF_NO_OEM);
        pRunner->m_pfnInside = [](CollectingRunner*) {
            if (g_inside.pRunner == nullptr) return;
            ActOnce();
            g_inside.nChunksAfter = g_inside.pGot->Chunks().size();
        };
        g_inside.pRunner = pRunner;
        ASSERT_TRUE(Launched(*pRunner, Child("flood")));
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hActed.get(), 20000));
        WaitFor([] { return false; }, 300);
        EXPECT_EQ(g_inside.nChunksAfter, got.Chunks().size());
        EXPECT_EQ(0, got.EndCount());
        EXPECT_EQ(bDeleted ? 1 : 0, got.DestroyCount());
        if (!bDeleted) delete pRunner;
        EXPECT_EQ(1, got.DestroyCount());
    }
    else
    {
        g_nNotifiersDestroyed = 0;
        OutputBox box;
        g_inside.pfnBoxProc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrA(box.Box(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(StoppingBoxProc)));
        auto* pRunner = new CountedNotifier(TRUE, box.Box(), c.dwFlags | RF_NO_OEM);
        g_inside.pRunner = pRunner;
        ASSERT_TRUE(Launched(*pRunner, Child("flood")));
        ASSERT_TRUE(WaitFor([&] { return WaitForSingleObject(hActed.get(), 0) == WAIT_OBJECT_0; }));
        EXPECT_FALSE(g_inside.strBoxAfter.empty());
        WaitFor([] { return false; }, 300);
        EXPECT_EQ(g_inside.strBoxAfter, box.Text());
        EXPECT_TRUE(box.Done().empty());
        EXPECT_EQ(bDeleted ? 1 : 0, NotifiersDestroyed());
        if (!bDeleted) delete pRunner;
        EXPECT_EQ(1, NotifiersDestroyed());
    }
    EXPECT_EQ(1, g_inside.nActs);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, StopInside,
    ::testing::Values(InsideCase{"KillInsideOnOutput", Where::InsideOnOutput, 0, Act::Kill},
                      InsideCase{"KillKeptInsideOnOutput", Where::InsideOnOutput, RF_KEEP_OBJECT, Act::Kill},
                      InsideCase{"CleanupAndDeleteInsideOnOutput", Where::InsideOnOutput, 0, Act::CleanupAndDelete},
                      InsideCase{"KillInBoxMessage", Where::BoxMessage, 0, Act::Kill},
                      InsideCase{"CleanupKeptInBoxMessage", Where::BoxMessage, RF_KEEP_OBJECT, Act::Cleanup},
                      InsideCase{"CleanupAndDeleteInBoxMessage", Where::BoxMessage, 0, Act::CleanupAndDelete},
                      InsideCase{"KillInCoalescedBoxMessage", Where::BoxMessage, RF_COALESCE, Act::Kill},
                      InsideCase{"CleanupAndDeleteInCoalescedBoxMessage", Where::BoxMessage, RF_COALESCE,
                                 Act::CleanupAndDelete}),
    CaseName<InsideCase>);

// --- A stop nested in another ------------------------------------------------------

// A window of the test thread that another thread sends "stop again" to.
const UINT WM_STOP_AGAIN = WM_APP + 0x40;
struct NestedSeen
{
    CollectingRunner* pRunner = nullptr;
    HWND hTarget = nullptr;
    HANDLE hInside = nullptr;
    int nNested = 0;
    int nDestroyedInNested = -1;
    Collected* pGot = nullptr;
};
NestedSeen g_nested;

LRESULT CALLBACK StopAgainProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg != WM_STOP_AGAIN) return DefWindowProcA(hWnd, uMsg, wParam, lParam);
    ++g_nested.nNested;
    // Each of these is nested in the Kill that dispatched this message.
    g_nested.pRunner->Kill();
    g_nested.pRunner->Cleanup();
    g_nested.pRunner->Release();
    g_nested.nDestroyedInNested = g_nested.pGot->DestroyCount();
    return 0;
}

using StopNested = StopTest;

TEST_F(StopNested, StopsInsideAKillOfTheSameRunnerDoNothing)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = StopAgainProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "QuillexStopAgain";
    RegisterClassA(&wc);
    HWND hTarget = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, hTarget);
    TestHandle hInside(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    g_nested = NestedSeen();
    g_nested.hTarget = hTarget;
    g_nested.hInside = hInside.get();
    Collected got;
    g_nested.pGot = &got;
    g_nested.pRunner = new CollectingRunner(got, RF_NO_OEM);
    // The reader, inside its sink, has the test thread stop the runner again:
    // the message can only be handled while the test thread waits in Kill.
    g_nested.pRunner->m_pfnInside = [](CollectingRunner* p) {
        p->m_pfnInside = nullptr;
        SetEvent(g_nested.hInside);
        SendMessageA(g_nested.hTarget, WM_STOP_AGAIN, 0, 0);
    };
    ASSERT_TRUE(Launched(*g_nested.pRunner, Child("flood")));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hInside.get(), 20000));
    g_nested.pRunner->Kill();
    EXPECT_EQ(1, g_nested.nNested);
    EXPECT_EQ(0, g_nested.nDestroyedInNested) << "a nested stop released the runner";
    EXPECT_EQ(1, got.DestroyCount());
    EXPECT_EQ(0, got.EndCount());
    DestroyWindow(hTarget);
}

// --- A kept runner stopped as its run ends by itself ---------------------------------

struct EndingCase
{
    const char* pszName;
    Act act;
};

using StopAsRunEnds = StopTestWith<EndingCase>;

HANDLE g_hEnding = nullptr;

TEST_P(StopAsRunEnds, KeptRunnerLaunchesAgainAtOnce)
{
    enum { RUNS = 40 };
    TestHandle hEnding(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    g_hEnding = hEnding.get();
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM);
    runner.m_pfnEnding = [](CollectingRunner*) { SetEvent(g_hEnding); };
    for (int i = 0; i < RUNS; ++i)
    {
        ASSERT_TRUE(Launched(runner, Child("hex 6f6b"))) << "run " << i;
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hEnding.get(), 20000)) << "run " << i;
        // Stops at a different point of the reader's end each time: still
        // inside the announcement, letting go of the runner, or done.
        for (int nSpin = 0; nSpin < (i % 8) * 2000; ++nSpin) YieldProcessor();
        Apply(GetParam().act, &runner);
    }
    ASSERT_TRUE(Launched(runner, Child("hex 6f6b")));
    ASSERT_TRUE(WaitFor([&] { return got.EndCount() == RUNS + 1; }));
    // Every run delivered its output and its end exactly once.
    EXPECT_EQ(RUNS + 1, got.EndCount());
    std::string strExpected;
    for (int i = 0; i <= RUNS; ++i) strExpected += "ok";
    EXPECT_EQ(strExpected, got.Text());
    EXPECT_EQ(0, got.DestroyCount());
}

INSTANTIATE_TEST_SUITE_P(Runner, StopAsRunEnds,
                         ::testing::Values(EndingCase{"Kill", Act::Kill}, EndingCase{"Cleanup", Act::Cleanup}),
                         CaseName<EndingCase>);

// --- Input belongs to its own run ---------------------------------------------------

// Writes of each kind of text, and writes made on the test's own thread.
struct WriteLog
{
    volatile LONG nOld = 0;
    volatile LONG nOnCaller = 0;
    volatile LONG nAll = 0;
    DWORD dwCaller = 0;
};
WriteLog g_writes;
const char OLD_MARK[] = "old";

BOOL WINAPI LoggedWriteFile(HANDLE h, LPCVOID p, DWORD n, LPDWORD pdw, LPOVERLAPPED pOv)
{
    InterlockedIncrement(&g_writes.nAll);
    if (GetCurrentThreadId() == g_writes.dwCaller) InterlockedIncrement(&g_writes.nOnCaller);
    if (n >= 3 && std::memcmp(p, OLD_MARK, 3) == 0) InterlockedIncrement(&g_writes.nOld);
    return ::WriteFile(h, p, n, pdw, pOv);
}

// Ends a process and the processes it started.
void EndTree(DWORD dwPid)
{
    std::vector<DWORD> vecPids{dwPid};
    TestHandle hSnap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL b = Process32First(hSnap.get(), &entry); b; b = Process32Next(hSnap.get(), &entry))
        if (entry.th32ParentProcessID == dwPid) vecPids.push_back(entry.th32ProcessID);
    for (DWORD dw : vecPids)
    {
        TestHandle hProcess(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, dw));
        if (!hProcess) continue;
        ::TerminateProcess(hProcess.get(), 0);
        WaitForSingleObject(hProcess.get(), 10000);
    }
}

enum class Before
{
    NoRun,         // input sent before any launch
    EndedRun,      // input sent after the run ended by itself
    KilledQueued,  // input queued behind a blocked write, then Kill
    CleanedQueued, // the same, then Cleanup (the child runs on)
};

struct InputCase
{
    const char* pszName;
    Before before;
};

using InputOfOneRun = StopTestWith<InputCase>;

TEST_P(InputOfOneRun, NeverReachesTheNextRunsChild)
{
    const InputCase& c = GetParam();
    g_writes = WriteLog();
    g_writes.dwCaller = GetCurrentThreadId();
    m_guard.ops.WriteFile = LoggedWriteFile;
    enum { OLD_TEXTS = 64 };
    // Each text is bigger than the 4 KB input pipe.
    std::string strOld = OLD_MARK + std::string(8192, 'o') + "\r\n";
    auto SendOld = [&](CommandRunner& runner) {
        for (int i = 0; i < OLD_TEXTS; ++i) runner.SendInput(strOld.c_str());
    };

    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM);
    DWORD dwOldChild = 0;
    switch (c.before)
    {
    case Before::NoRun:
        SendOld(runner);
        break;
    case Before::EndedRun:
        ASSERT_TRUE(Launched(runner, Child("exit 0")));
        ASSERT_TRUE(got.WaitEnd());
        SendOld(runner);
        break;
    case Before::KilledQueued:
    case Before::CleanedQueued:
        // A child that never reads: the first write blocks, the rest queue.
        ASSERT_TRUE(Launched(runner, Child("sleep 60000")));
        dwOldChild = runner.m_dwProcessId;
        SendOld(runner);
        ASSERT_TRUE(WaitFor([] { return g_writes.nOld > 0; }));
        if (c.before == Before::KilledQueued)
            runner.Kill();
        else
            runner.Cleanup();
        break;
    }
    const LONG nOldAtStop = g_writes.nOld;
    EXPECT_LT(nOldAtStop, LONG(OLD_TEXTS)) << "nothing was left queued at the stop";

    got.Reset();
    ASSERT_TRUE(Launched(runner, Child("echo")));
    runner.SendInput("new\r\n");
    ASSERT_TRUE(got.WaitText("echo:new\r\n"));
    runner.Kill();
    EXPECT_EQ("echo:new\r\n", got.Text());
    EXPECT_EQ(nOldAtStop, g_writes.nOld) << "old input was written after its run was stopped";
    EXPECT_EQ(0, g_writes.nOnCaller) << "input is written by the run's writer only";
    if (c.before == Before::CleanedQueued) EndTree(dwOldChild);  // Cleanup leaves it running
}

INSTANTIATE_TEST_SUITE_P(Runner, InputOfOneRun,
                         ::testing::Values(InputCase{"SentBeforeAnyRun", Before::NoRun},
                                           InputCase{"SentAfterTheRunEnded", Before::EndedRun},
                                           InputCase{"QueuedWhenKilled", Before::KilledQueued},
                                           InputCase{"QueuedWhenCleanedUp", Before::CleanedQueued}),
                         CaseName<InputCase>);

// --- A writer that cannot start ------------------------------------------------------

struct LaunchSeen
{
    int nThreadCalls = 0;
    int nFailAt = 0;  // which CreateThread of the launch fails; 0: none
    HANDLE hChild = nullptr;  // the test's own handle to the child
};
LaunchSeen g_launch;

HANDLE WINAPI FailingNthCreateThread(LPSECURITY_ATTRIBUTES pSa, SIZE_T nStack, LPTHREAD_START_ROUTINE pfn,
                                     LPVOID pParam, DWORD dwFlags, LPDWORD pdwId)
{
    if (++g_launch.nThreadCalls == g_launch.nFailAt)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return ::CreateThread(pSa, nStack, pfn, pParam, dwFlags, pdwId);
}

// Records the child; command.com does not exist here, so the 9x family's
// processor line runs under cmd.exe with the same arguments.
BOOL WINAPI RecordingCreateProcess(LPCSTR, LPSTR pszCmd, LPSECURITY_ATTRIBUTES pPsa, LPSECURITY_ATTRIBUTES pTsa,
                                   BOOL bInherit, DWORD dwFlags, LPVOID pEnv, LPCSTR pszDir, LPSTARTUPINFOA pSi,
                                   LPPROCESS_INFORMATION pPi)
{
    BOOL bOk = NinexStandIn(nullptr, pszCmd, pPsa, pTsa, bInherit, dwFlags, pEnv, pszDir, pSi, pPi);
    if (bOk)
        ::DuplicateHandle(GetCurrentProcess(), pPi->hProcess, GetCurrentProcess(), &g_launch.hChild,
                          SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, 0);
    return bOk;
}

struct WriterCase
{
    const char* pszName;
    BOOL bNT;
    DWORD dwFlags;
};

using WriterStart = StopTestWith<WriterCase>;

TEST_P(WriterStart, FailureFailsTheLaunchAndLeavesNoChild)
{
    const WriterCase& c = GetParam();
    g_launch = LaunchSeen();
    g_launch.nFailAt = 2;  // the reader first, then the writer
    g_writes = WriteLog();
    m_guard.ops.CreateThread = FailingNthCreateThread;
    m_guard.ops.CreateProcessA = RecordingCreateProcess;
    m_guard.ops.WriteFile = LoggedWriteFile;
    Collected got;
    CollectingRunner runner(got, c.dwFlags | RF_KEEP_OBJECT | RF_NO_OEM, c.bNT);
    EXPECT_EQ(EXEC_FAILED, runner.Execute(Child("hex 6f6b").c_str()));
    EXPECT_EQ(2, g_launch.nThreadCalls);
    EXPECT_EQ(0, g_writes.nAll) << "nothing may be written, not even the 9x family's first line";
    EXPECT_FALSE(runner.IsReaderActive());
    EXPECT_EQ(nullptr, runner.m_hProcess);
    EXPECT_EQ(0, m_handles.Leaked()) << "the launch left handles open";
    // The suspended child was terminated, never run.
    TestHandle hChild(g_launch.hChild);
    ASSERT_NE(nullptr, hChild);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hChild.get(), 10000));
    DWORD dwCode = 0;
    GetExitCodeProcess(hChild.get(), &dwCode);
    EXPECT_EQ(10u, dwCode);
    EXPECT_TRUE(got.Chunks().empty());
    EXPECT_EQ(0, got.EndCount());
}

INSTANTIATE_TEST_SUITE_P(Runner, WriterStart,
                         ::testing::Values(WriterCase{"OneShot", TRUE, 0},
                                           WriterCase{"NinexPersistentWithFirstLine", FALSE, RF_PERSISTENT}),
                         CaseName<WriterCase>);

// --- A derived runner with state of its own ----------------------------------------

// Outlives the runner, so that a call into a destroyed runner's sink is seen.
struct Canary
{
    volatile LONG bAlive = 1;
    volatile LONG nAfterDeath = 0;
    volatile LONG nChunks = 0;
    volatile LONG nDestroyed = 0;
    HANDLE hFlowing = nullptr;
};

class CanaryRunner : public CommandRunner
{
public:
    CanaryRunner(Canary& canary, HWND hBox, DWORD dwFlags)
        : CommandRunner(TRUE, hBox, dwFlags), m_canary(canary)
    {
    }
    // What the header asks: stop the run before the derived part goes.
    ~CanaryRunner() override
    {
        Cleanup();
        InterlockedExchange(&m_canary.bAlive, 0);
        InterlockedIncrement(&m_canary.nDestroyed);
    }
    void OnOutput(const char* pszChunk) override
    {
        if (!InterlockedCompareExchange(&m_canary.bAlive, 0, 0))
        {
            InterlockedIncrement(&m_canary.nAfterDeath);
            return;
        }
        if (pszChunk == nullptr) return;
        m_strSeen.append(pszChunk);  // state of its own, freed with it
        if (m_strSeen.size() > 65536) m_strSeen.clear();
        if (InterlockedIncrement(&m_canary.nChunks) == 50) SetEvent(m_canary.hFlowing);
        if (m_hOutputBox) CommandRunner::OnOutput(pszChunk);  // nothing of the object after this
    }

private:
    Canary& m_canary;
    std::string m_strSeen;
};

struct DerivedCase
{
    const char* pszName;
    DWORD dwFlags;
    bool bBox;
};

using DerivedRunner = StopTestWith<DerivedCase>;

TEST_P(DerivedRunner, DestroyedMidFloodFromAnotherThreadNothingTouchesItAfter)
{
    const DerivedCase& c = GetParam();
    std::unique_ptr<OutputBox> pBox(c.bBox ? new OutputBox : nullptr);
    for (int i = 0; i < 5; ++i)
    {
        Canary canary;
        TestHandle hFlowing(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        canary.hFlowing = hFlowing.get();
        auto* pRunner = new CanaryRunner(canary, pBox ? pBox->Box() : nullptr, c.dwFlags | RF_NO_OEM);
        ASSERT_TRUE(Launched(*pRunner, Child("flood")));
        ASSERT_TRUE(WaitFor([&] { return WaitForSingleObject(hFlowing.get(), 0) == WAIT_OBJECT_0; }));
        LPTHREAD_START_ROUTINE pfnDestroy = [](LPVOID p) TEST_WINAPI -> DWORD {
            delete static_cast<CanaryRunner*>(p);
            return 0;
        };
        TestHandle hDestroyer(CreateThread(nullptr, 0, pfnDestroy, pRunner, 0, nullptr));
        ASSERT_TRUE(hDestroyer != nullptr);
        // The box's thread keeps handling the reader's messages meanwhile.
        ASSERT_TRUE(WaitFor([&] { return WaitForSingleObject(hDestroyer.get(), 0) == WAIT_OBJECT_0; }));
        WaitFor([] { return false; }, 100);
        EXPECT_EQ(0, canary.nAfterDeath) << "round " << i;
        EXPECT_EQ(1, canary.nDestroyed);
    }
}

INSTANTIATE_TEST_SUITE_P(Runner, DerivedRunner,
                         ::testing::Values(DerivedCase{"OneShot", 0, false}, DerivedCase{"Kept", RF_KEEP_OBJECT, false},
                                           DerivedCase{"OneShotWithBox", 0, true},
                                           DerivedCase{"KeptCoalescingBox", RF_KEEP_OBJECT | RF_COALESCE, true}),
                         CaseName<DerivedCase>);

}  // namespace
