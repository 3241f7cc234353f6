// How the command ended (GetExitCode) and the bounded wait for the end of
// a kept runner's run (WaitForEnd), as a console host without a message
// loop uses them, and where waiting would never end.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "helpers/winapi_lambda.h"
#include "runner/box_fixture.h"
#include "runner/test_support.h"

namespace {

// What the end announcement saw of the exit code and of the end reason.
volatile LONG g_nCodeAtEnd = -1;
// Both globals hold -1 until the end announcement runs on the reader's thread, so -1 afterwards
// means that no end was announced.
volatile LONG g_nReasonAtEnd = -1;

// One run and how it must end. The reason is checked beside the code because code 10 alone is
// ambiguous: a killed run reports it, and so does a command that runs "exit 10".
struct CodeCase
{
    const char* pszName;
    DWORD dwFlags;
    const char* pszCommand;  // null: the helper child that waits for input
    const char* pszThen;     // a further command for a persistent processor, or null
    // Such a row ends its run by Kill, so its command must leave the run open: the waiting child,
    // or a persistent processor.
    bool bKill;
    DWORD dwExpected;
    int nReason;
};

class ExitCode : public ::testing::TestWithParam<CodeCase>
{
};

// Checks code and reason before the launch, while running, inside the end announcement and after
// the end. The self-deleting row is judged by the globals alone, since its runner may be gone by
// then.
TEST_P(ExitCode, KnownAtTheEndAndKeptAfterIt)
{
    const CodeCase& c = GetParam();
    // The rows share these globals, so a value left by the row before could pass for this one's.
    g_nCodeAtEnd = -1;
    g_nReasonAtEnd = -1;
    Collected got;
    auto* pRunner = new CollectingRunner(got, c.dwFlags | RF_NO_OEM);
    // For a runner that its reader destroys, the announcement is the last moment it can be asked,
    // so the answers are copied out here.
    pRunner->m_pfnEnding = [](CollectingRunner* p) {
        InterlockedExchange(&g_nCodeAtEnd, static_cast<LONG>(p->GetExitCode()));
        InterlockedExchange(&g_nReasonAtEnd, p->GetEndReason());
    };
    EXPECT_EQ(0u, pRunner->GetExitCode()) << "before the first launch";
    EXPECT_EQ(END_NONE, pRunner->GetEndReason());
    ASSERT_TRUE(Launched(*pRunner, c.pszCommand ? c.pszCommand : Child("wait")));
    // Without RF_KEEP_OBJECT a short command such as "exit 4" may already have ended and taken the
    // runner with it, so the pointer is left alone.
    if (c.dwFlags & RF_KEEP_OBJECT)
    {
        EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), pRunner->GetExitCode());
        EXPECT_EQ(END_RUNNING, pRunner->GetEndReason());
    }
    if (c.pszThen)
    {
        // "echo started" leaves the persistent processor open; this "exit 5" ends the processor
        // itself, and its 5 becomes the code of the run.
        ASSERT_EQ(EXEC_OK, pRunner->Execute(c.pszThen));  // a line to the processor
    }
    if (c.bKill)
    {
        pRunner->Kill();
        EXPECT_EQ(-1, g_nCodeAtEnd) << "a killed run announces no end";
    }
    else
    {
        // The globals are filled on another thread, so they are read only after this wait.
        ASSERT_TRUE(got.WaitEnd());
        EXPECT_EQ(static_cast<LONG>(c.dwExpected), g_nCodeAtEnd);
        EXPECT_EQ(c.nReason, g_nReasonAtEnd);
    }
    if (c.dwFlags & RF_KEEP_OBJECT)
    {
        EXPECT_EQ(c.dwExpected, pRunner->GetExitCode());
        EXPECT_EQ(c.nReason, pRunner->GetEndReason());
        // Kept through what launches nothing: a refused command, a failed launch.
        EXPECT_EQ(EXEC_FAILED, pRunner->Execute("echo a\necho b"));
        EXPECT_EQ(EXEC_NOT_STARTED, pRunner->Execute(""));
        {
            PlatformGuard guard;
            guard.ops.CreateProcessA = [](LPCSTR, LPSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                                          LPVOID, LPCSTR, LPSTARTUPINFOA, LPPROCESS_INFORMATION) TEST_WINAPI -> BOOL {
                // The launch fails before a process exists, so "exit 7" never runs. The checks
                // below would notice if the attempt had replaced the old result with STILL_ACTIVE
                // or 0.
                SetLastError(ERROR_FILE_NOT_FOUND);
                return FALSE;
            };
            EXPECT_EQ(EXEC_NOT_STARTED, pRunner->Execute("exit 7"));
        }
        EXPECT_EQ(c.dwExpected, pRunner->GetExitCode());
        EXPECT_EQ(c.nReason, pRunner->GetEndReason());
        // A kept runner belongs to the test; in the self-deleting row this would be a second
        // delete.
        delete pRunner;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runner, ExitCode,
    ::testing::Values(CodeCase{"OneShot", RF_KEEP_OBJECT, "exit 3", nullptr, false, 3, END_EXITED},
                      CodeCase{"OneShotSuccess", RF_KEEP_OBJECT, "echo done", nullptr, false, 0, END_EXITED},
                      CodeCase{"OneShotSelfDeleting", 0, "exit 4", nullptr, false, 4, END_EXITED},
                      CodeCase{"ExitTenIsNoKill", RF_KEEP_OBJECT, "exit 10", nullptr, false, 10, END_EXITED},
                      CodeCase{"PersistentProcessorsOwn", RF_KEEP_OBJECT | RF_PERSISTENT, "echo started", "exit 5",
                               false, 5, END_EXITED},
                      CodeCase{"Killed", RF_KEEP_OBJECT, nullptr, nullptr, true, 10, END_KILLED},
                      CodeCase{"KilledPersistent", RF_KEEP_OBJECT | RF_PERSISTENT, "echo on", nullptr, true, 10,
                               END_KILLED}),
    [](const ::testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.pszName); });

// Takes one kept runner through two runs: the code goes from 3 to STILL_ACTIVE at the second
// launch, then to 10 by Kill, and the refused command leaves no trace in it.
TEST(ExitCode, NextLaunchStartsFromStillActive)
{
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT);
    ASSERT_TRUE(Launched(runner, "exit 3"));
    // A one-shot runner refuses a command while it runs, so the first run must be over before the
    // second launch.
    ASSERT_TRUE(runner.WaitForEnd(20000));
    EXPECT_EQ(3u, runner.GetExitCode());
    ASSERT_TRUE(Launched(runner, Child("wait")));
    EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), runner.GetExitCode());
    EXPECT_EQ(EXEC_FAILED, runner.Execute("exit 9")) << "a one-shot runner refuses while it runs";
    EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), runner.GetExitCode());
    runner.Kill();
    EXPECT_EQ(10u, runner.GetExitCode());
    EXPECT_EQ(END_KILLED, runner.GetEndReason());
}

// Cleanup gives END_STOPPED, not END_KILLED, and announces no end. The second run exits with 10,
// the code of a kill, to show that END_EXITED is not worked out from the code.
TEST(EndReason, CleanupOfARunningCommandIsAStopAndTheNextLaunchStartsAfresh)
{
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM);
    ASSERT_TRUE(Launched(runner, Child("wait")));
    runner.Cleanup();
    EXPECT_EQ(END_STOPPED, runner.GetEndReason());
    EXPECT_EQ(0, got.EndCount());
    ASSERT_TRUE(Launched(runner, "exit 10"));
    EXPECT_EQ(END_RUNNING, runner.GetEndReason());
    ASSERT_TRUE(runner.WaitForEnd(20000));
    EXPECT_EQ(END_EXITED, runner.GetEndReason());
    EXPECT_EQ(10u, runner.GetExitCode());
}

// --- The wait --------------------------------------------------------------------

TEST(WaitForEnd, ReturnsOnceTheRunnerMayLaunchAgain)
{
    HandleCount handles;
    {
        // The inner block destroys the runner before the handles are counted; otherwise those it
        // still holds would look like leaks.
        Collected got;
        CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM);
        EXPECT_TRUE(runner.WaitForEnd(0)) << "no run: nothing to wait for";
        // The hex digits are the bytes of the output: 6f is 'o' and 6b is 'k', hence the expected
        // "ok".
        ASSERT_TRUE(Launched(runner, Child("hex 6f6b")));
        ASSERT_TRUE(runner.WaitForEnd(20000));
        EXPECT_EQ(1, got.EndCount()) << "the end announcement has returned";
        EXPECT_EQ("ok", got.Text());
        EXPECT_FALSE(runner.IsReaderActive());
        EXPECT_EQ(nullptr, runner.m_hProcess);
        // Drops the first run's "ok", so that the later check sees the second run's output alone.
        got.Reset();
        ASSERT_TRUE(Launched(runner, Child("hex 6f6b")));
        ASSERT_TRUE(runner.WaitForEnd(INFINITE));
        EXPECT_EQ("ok", got.Text());
    }
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

TEST(WaitForEnd, TimesOutWhileTheRunGoesOnAndEndsWithAKillFromAnotherThread)
{
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM);
    ASSERT_TRUE(Launched(runner, Child("wait")));
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(runner.WaitForEnd(0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), GetLastError());
    // Clears the ERROR_TIMEOUT of the call before, which would otherwise satisfy the next check
    // even if this wait set no error.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(runner.WaitForEnd(100));
    EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), GetLastError());
    EXPECT_TRUE(runner.IsReaderActive());
    LPTHREAD_START_ROUTINE pfnKill = [](LPVOID p) TEST_WINAPI -> DWORD {
        // Gives the main thread time to enter its wait, so that Kill normally arrives while
        // WaitForEnd is blocked.
        Sleep(100);
        static_cast<CommandRunner*>(p)->Kill();
        return 0;
    };
    TestHandle hKiller(CreateThread(nullptr, 0, pfnKill, &runner, 0, nullptr));
    EXPECT_TRUE(runner.WaitForEnd(20000));
    // WaitForEnd may return while the other thread is still inside Kill, so that thread must
    // finish before the runner on this stack is destroyed.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hKiller.get(), 20000));
    EXPECT_EQ(10u, runner.GetExitCode());
}

// Without RF_KEEP_OBJECT the reader deletes the runner at the end of the run, so a waiter would be
// left with a destroyed object. WaitForEnd refuses with ERROR_NOT_SUPPORTED instead.
TEST(WaitForEnd, FalseAtOnceForARunnerItsReaderDestroys)
{
    Collected got;
    auto* pRunner = new CollectingRunner(got, RF_NO_OEM);
    ASSERT_TRUE(Launched(*pRunner, Child("wait")));
    EXPECT_FALSE(pRunner->WaitForEnd(20000));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
    // The pointer is still valid here because the child waits for input, which keeps the run open.
    // After the Kill below it is not.
    EXPECT_TRUE(pRunner->IsReaderActive()) << "returned without waiting";
    pRunner->Kill();
    EXPECT_EQ(1, got.DestroyCount());
}

// Where the reader waits for the caller, a wait would never end: it returns
// FALSE at once instead. Each case records what WaitForEnd answered and how
// long it took.
struct Inside
{
    volatile LONG nCalls = 0;
    volatile LONG nResult = -1;
    // Stored last, so a value of 0 or more also tells the polling test that the result and the
    // error are in place.
    volatile LONG nElapsedMs = -1;
    volatile LONG nError = -1;
    CommandRunner* pRunner = nullptr;
};
Inside g_inside;

void WaitInside(CommandRunner* pRunner)
{
    // Output may arrive in several chunks; only the first call waits, so a later one cannot
    // overwrite the record.
    if (InterlockedIncrement(&g_inside.nCalls) != 1) return;
    DWORD dwStart = GetTickCount();
    InterlockedExchange(&g_inside.nResult, pRunner->WaitForEnd(20000));
    InterlockedExchange(&g_inside.nError, static_cast<LONG>(GetLastError()));
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives
    // 0x20, 32 ms.
    InterlockedExchange(&g_inside.nElapsedMs, static_cast<LONG>(GetTickCount() - dwStart));
}

enum class Where
{
    OnOutputChunk,     // on the reader's own thread, with a chunk
    OnOutputEnd,       // on the reader's own thread, in the end announcement
    EndMessageHandler, // the box's parent handling WM_RUNNER_DONE, sent by the reader
};

struct InsideCase
{
    const char* pszName;
    Where where;
};

class WaitFromInside : public ::testing::TestWithParam<InsideCase>
{
};

TEST_P(WaitFromInside, ReturnsFalseAtOnceInsteadOfDeadlocking)
{
    const InsideCase& c = GetParam();
    // Also sets nCalls back to 0; otherwise WaitInside would return at once in every case after
    // the first.
    g_inside = Inside();
    if (c.where == Where::EndMessageHandler)
    {
        // Declared before the runner and so destroyed after it: the window outlives the runner
        // that sends to it.
        OutputBox box;
        NotifyingRunner runner(TRUE, box.Box(), RF_KEEP_OBJECT | RF_NO_OEM);
        g_inside.pRunner = &runner;
        OutputBox::s_pfnOnDone = [](WPARAM) { WaitInside(g_inside.pRunner); };
        ASSERT_TRUE(Launched(runner, Child("hex 6f6b")));
        // A message sent from the reader's thread is handled only while this thread processes
        // messages, so the test polls here and does not block in WaitForEnd.
        EXPECT_TRUE(WaitFor([] { return g_inside.nElapsedMs >= 0; }));
        OutputBox::s_pfnOnDone = nullptr;
        // The handler has answered, but the reader may still be finishing; a timeout of 0 lets
        // each attempt return at once.
        EXPECT_TRUE(WaitFor([&] { return runner.WaitForEnd(0) != FALSE; }));
    }
    else
    {
        Collected got;
        CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM);
        if (c.where == Where::OnOutputChunk)
            runner.m_pfnInside = [](CollectingRunner* p) { WaitInside(p); };
        else
            runner.m_pfnEnding = [](CollectingRunner* p) { WaitInside(p); };
        ASSERT_TRUE(Launched(runner, Child("hex 6f6b")));
        // Longer than the 20 s wait inside the callback, so if that one did block, the run could
        // still end and the elapsed time would show it.
        EXPECT_TRUE(runner.WaitForEnd(30000));
        EXPECT_EQ("ok", got.Text());
    }
    // Also fails with -1 if the callback never ran, which the elapsed time check alone would let
    // pass.
    EXPECT_EQ(FALSE, g_inside.nResult);
    EXPECT_EQ(ERROR_POSSIBLE_DEADLOCK, g_inside.nError);
    // A wait that did not return at once would have run into its 20 s bound.
    EXPECT_LT(g_inside.nElapsedMs, 10000);
}

INSTANTIATE_TEST_SUITE_P(Runner, WaitFromInside,
                         ::testing::Values(InsideCase{"OnOutputChunk", Where::OnOutputChunk},
                                           InsideCase{"OnOutputEnd", Where::OnOutputEnd},
                                           InsideCase{"EndMessageHandler", Where::EndMessageHandler}),
                         [](const ::testing::TestParamInfo<InsideCase>& info) {
                             return std::string(info.param.pszName);
                         });

}  // namespace
