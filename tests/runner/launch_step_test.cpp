// Every step of a launch made to fail in turn: each failure is reported,
// ends the child before it ran and leaves no handle; the steps a launch can
// do without (its job) leave a run that Kill still ends. Also what a launch
// refuses before it starts anything: a command line over the limit, counted
// on its plain form, and a command of more than one line.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "helpers/winapi_lambda.h"
#include "runner/test_support.h"

namespace {

// Runs Execute with chosen Win32 calls replaced in PlatformOps and checks the result code, the
// children created and the handles left. The replacements are plain functions without state of
// their own, so they share g_faults, which the step test resets before it installs them; a case
// names its setup function and, where calls are counted, which one fails. The two later groups
// send commands that are too long or hold a line break and check that no child starts, or that a
// running processor receives nothing of them.
const DWORD INJECTED_ERROR = ERROR_NOT_ENOUGH_MEMORY;

struct Faults
{
    int nFailAt = 0;  // which call of the replaced operation fails (1-based)
    int nCalls = 0;
    // LONG is what InterlockedIncrement takes; the two counters below can be raised from more than
    // one thread.
    volatile LONG nResumes = 0;
    volatile LONG nTerminatedThreads = 0;
};
Faults g_faults;

// Exactly one call fails. With nFailAt 2 the counter reads 1, 2, 3 and matches at the second call;
// with 0 it never matches, as the count is already 1 at the first.
bool FailsNow() { return ++g_faults.nCalls == g_faults.nFailAt; }

HANDLE WINAPI NthCreateEvent(LPSECURITY_ATTRIBUTES pSa, BOOL bManual, BOOL bInitial, LPCSTR pszName)
{
    if (FailsNow())
    {
        SetLastError(INJECTED_ERROR);
        return nullptr;
    }
    return ::CreateEventA(pSa, bManual, bInitial, pszName);
}

HANDLE WINAPI NthCreateThread(LPSECURITY_ATTRIBUTES pSa, SIZE_T nStack, LPTHREAD_START_ROUTINE pfn, LPVOID pParam,
                              DWORD dwFlags, LPDWORD pdwId)
{
    if (FailsNow())
    {
        SetLastError(INJECTED_ERROR);
        return nullptr;
    }
    return ::CreateThread(pSa, nStack, pfn, pParam, dwFlags, pdwId);
}

// ResumeThread reports failure as (DWORD)-1. The thread is not touched, so the child stays
// suspended and the launch has to end it.
DWORD WINAPI FailingResume(HANDLE)
{
    InterlockedIncrement(&g_faults.nResumes);
    SetLastError(INJECTED_ERROR);
    return static_cast<DWORD>(-1);
}

DWORD WINAPI CountedResume(HANDLE hThread)
{
    InterlockedIncrement(&g_faults.nResumes);
    return ::ResumeThread(hThread);
}

BOOL WINAPI CountedTerminateThread(HANDLE hThread, DWORD dwCode)
{
    InterlockedIncrement(&g_faults.nTerminatedThreads);
    return ::TerminateThread(hThread, dwCode);
}

void EventFails(PlatformOps& ops) { ops.CreateEventA = NthCreateEvent; }
void ThreadFails(PlatformOps& ops) { ops.CreateThread = NthCreateThread; }
// This replaces CountedResume, which the test installs before the setup runs; FailingResume
// therefore counts its call itself.
void ResumeFails(PlatformOps& ops) { ops.ResumeThread = FailingResume; }
void NoJob(PlatformOps& ops)
{
    ops.CreateJobObjectA = [](LPSECURITY_ATTRIBUTES, LPCSTR) TEST_WINAPI -> HANDLE {
        SetLastError(INJECTED_ERROR);
        return nullptr;
    };
}
void NoJobLimits(PlatformOps& ops)
{
    // The job was created but cannot be given its limits. The launch has to go on as if it had no
    // job.
    ops.SetInformationJobObject = [](HANDLE, JOBOBJECTINFOCLASS, LPVOID, DWORD) TEST_WINAPI -> BOOL {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    };
}
void NoAssignment(PlatformOps& ops)
{
    ops.AssignProcessToJobObject = [](HANDLE, HANDLE) TEST_WINAPI -> BOOL {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    };
    // A host job that lets nothing leave it: no second try.
    ops.IsProcessInJob = [](HANDLE, HANDLE, PBOOL pbInJob) TEST_WINAPI -> BOOL {
        *pbInJob = FALSE;
        return TRUE;
    };
}

// A host job that lets the child leave it, where the second child, made
// outside that job, cannot be created.
void BreakawayChildNotCreated(PlatformOps& ops)
{
    ops.AssignProcessToJobObject = [](HANDLE, HANDLE) TEST_WINAPI -> BOOL {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    };
    ops.IsProcessInJob = [](HANDLE, HANDLE, PBOOL pbInJob) TEST_WINAPI -> BOOL {
        *pbInJob = TRUE;
        return TRUE;
    };
    // Reports a job whose one limit flag allows breakaway, which is what sends the launch to its
    // second CreateProcessA. The structure is cleared first so that no other limit appears to be
    // set.
    ops.QueryInformationJobObject = [](HANDLE, JOBOBJECTINFOCLASS, LPVOID pInfo, DWORD, LPDWORD) TEST_WINAPI -> BOOL {
        auto* pLimits = static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(pInfo);
        *pLimits = JOBOBJECT_EXTENDED_LIMIT_INFORMATION();
        pLimits->BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
        return TRUE;
    };
    ops.CreateProcessA = [](LPCSTR pszApp, LPSTR pszCmd, LPSECURITY_ATTRIBUTES pPsa, LPSECURITY_ATTRIBUTES pTsa,
                            BOOL bInherit, DWORD dwFlags, LPVOID pEnv, LPCSTR pszDir, LPSTARTUPINFOA pSi,
                            LPPROCESS_INFORMATION pPi) TEST_WINAPI -> BOOL {
        // With nFailAt 2 the first child is really created and the one meant to live outside the
        // job fails. That is why the case expects one child, no resume and EXEC_NOT_STARTED.
        if (FailsNow())
        {
            SetLastError(INJECTED_ERROR);
            return FALSE;
        }
        return ::CreateProcessA(pszApp, pszCmd, pPsa, pTsa, bInherit, dwFlags, pEnv, pszDir, pSi, pPi);
    };
}

struct StepCase
{
    const char* pszName;
    void (*pfnSetup)(PlatformOps&);
    int nFailAt;
    int nExpected;
    size_t nChildren;  // children the launch creates
    LONG nResumes;     // ResumeThread calls: the child's only, never a run thread's
};

class LaunchStep : public ::testing::TestWithParam<StepCase>
{
};

TEST_P(LaunchStep, FailsWholeOrRunsAndLeavesNothing)
{
    const StepCase& c = GetParam();
    // Taken outside the block, so that the last count comes after the runner, the recorder and the
    // guard are gone.
    HandleCount handles;
    {
        PlatformGuard guard;
        g_faults = Faults();
        g_faults.nFailAt = c.nFailAt;
        guard.ops.ResumeThread = CountedResume;
        guard.ops.TerminateThread = CountedTerminateThread;
        // The order matters: the counting versions go in first so that a setup may override them,
        // and the recorder comes after the setup so that it is given the case's own
        // CreateProcessA.
        c.pfnSetup(guard.ops);
        ChildRecorder children(guard.ops);
        Collected got;
        CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM);
        SetLastError(0);
        // This child does not end by itself, so any end seen below was forced by Kill or by the
        // failed launch.
        const int nResult = runner.Execute(Child("wait").c_str());
        const DWORD dwError = GetLastError();
        EXPECT_EQ(c.nExpected, nResult);
        EXPECT_EQ(c.nChildren, children.Count());
        EXPECT_EQ(c.nResumes, g_faults.nResumes);
        if (nResult == EXEC_OK)
        {
            EXPECT_TRUE(runner.IsReaderActive());
            EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), runner.GetExitCode());
            runner.Kill();  // without a job, the command processor alone
            EXPECT_EQ(10u, runner.GetExitCode());
        }
        else
        {
            // The error is compared where a child had already been created: ending that child and
            // closing its handles comes after the failure and must not overwrite the error.
            if (c.nChildren != 0)
            {
                EXPECT_EQ(INJECTED_ERROR, dwError) << "the failing step's error";
            }
            EXPECT_FALSE(runner.IsReaderActive());
            EXPECT_EQ(nullptr, runner.m_hProcess);
            EXPECT_EQ(INVALID_HANDLE_VALUE, runner.m_hStdinWrite);
            EXPECT_EQ(INVALID_HANDLE_VALUE, runner.m_hStdoutRead);
            EXPECT_EQ(0u, runner.GetExitCode()) << "a failed launch leaves the code as it was";
            EXPECT_EQ(0, handles.Leaked()) << "the failed launch left handles open";
        }
        // 10 is the code Kill gives, and a child dropped by a failed launch must carry it too. A
        // child that had run to its own end would show another.
        EXPECT_TRUE(children.AllEndWith(10)) << "no child may be left, and none ran to its own end";
        // Holds for the runs that started as well: the waiting child prints nothing, and a run
        // ended by Kill announces no end.
        EXPECT_TRUE(got.Chunks().empty());
        EXPECT_EQ(0, got.EndCount());
        EXPECT_EQ(0, g_faults.nTerminatedThreads) << "a thread was terminated";
    }
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

// The last two numbers of a case trace the order of a launch. The events come before the child (0
// children), the reader and writer threads before its release (1 child, 0 resumes), and the resume
// is last (1 and 1).
INSTANTIATE_TEST_SUITE_P(
    Runner, LaunchStep,
    ::testing::Values(StepCase{"StopEventNotCreated", EventFails, 1, EXEC_FAILED, 0, 0},
                      StepCase{"WriterWakeNotCreated", EventFails, 2, EXEC_FAILED, 0, 0},
                      StepCase{"JobNotCreated", NoJob, 0, EXEC_OK, 1, 1},
                      StepCase{"JobLimitsRefused", NoJobLimits, 0, EXEC_OK, 1, 1},
                      StepCase{"JobAssignmentRefused", NoAssignment, 0, EXEC_OK, 1, 1},
                      StepCase{"ChildOutsideTheHostJobNotCreated", BreakawayChildNotCreated, 2, EXEC_NOT_STARTED, 1,
                               0},
                      StepCase{"ReaderNotCreated", ThreadFails, 1, EXEC_FAILED, 1, 0},
                      StepCase{"WriterNotCreated", ThreadFails, 2, EXEC_FAILED, 1, 0},
                      StepCase{"ChildNotResumed", ResumeFails, 0, EXEC_FAILED, 1, 1}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.pszName); });

// --- The command-line limit ------------------------------------------------------

struct LimitCase
{
    const char* pszName;
    BOOL bNT;
    DWORD dwFlags;
    size_t nCountedPrefix;  // what the counted line holds besides the command
    size_t nCounted;        // length of the counted line
    int nExpected;
};

class CommandLineLimit : public ::testing::TestWithParam<LimitCase>
{
};

// The line really passed to cmd.exe also holds "/S " and a pair of quotes, five characters more
// than the prefix of 14. These cases pin down that the five are not counted.
TEST_P(CommandLineLimit, CountedOnThePlainFormOfTheLine)
{
    const LimitCase& c = GetParam();
    PlatformGuard guard;
    if (!c.bNT) guard.ops.CreateProcessA = NinexStandIn;
    ChildRecorder children(guard.ops);
    const size_t nCommand = c.nCounted - c.nCountedPrefix;
    const std::string strMark(nCommand - 5, 'y');
    const std::string strCommand = "echo " + strMark;
    ASSERT_EQ(nCommand, strCommand.size());

    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM | c.dwFlags, c.bNT);
    EXPECT_EQ(c.nExpected, runner.Execute(strCommand.c_str()));
    if (c.nExpected != EXEC_OK)
    {
        EXPECT_EQ(0u, children.Count()) << "nothing may start";
        return;
    }
    EXPECT_TRUE(got.WaitText(strMark)) << "the whole command ran";
    // A persistent processor stays after its command; "exit" ends it so that the end can arrive.
    if (c.dwFlags & RF_PERSISTENT) runner.Execute("exit");
    EXPECT_TRUE(got.WaitEnd());
}

// "cmd.exe /A /C " and "command.com /C " are 14 and 15 characters,
// "cmd.exe /A /K @echo off & prompt $S$H & " 40; command.com's first command
// goes in as "<command>\r\n".
INSTANTIATE_TEST_SUITE_P(
    Runner, CommandLineLimit,
    ::testing::Values(LimitCase{"OneShotFits", TRUE, 0, 14, 1023, EXEC_OK},
                      LimitCase{"OneShotOneOver", TRUE, 0, 14, 1024, EXEC_NOT_STARTED},
                      LimitCase{"PersistentFits", TRUE, RF_PERSISTENT, 40, 1023, EXEC_OK},
                      LimitCase{"PersistentOneOver", TRUE, RF_PERSISTENT, 40, 1024, EXEC_NOT_STARTED},
                      LimitCase{"NinexOneShotFits", FALSE, 0, 15, 1023, EXEC_OK},
                      LimitCase{"NinexOneShotOneOver", FALSE, 0, 15, 1024, EXEC_NOT_STARTED},
                      LimitCase{"NinexFirstLineFits", FALSE, RF_PERSISTENT, 2, 1023, EXEC_OK},
                      LimitCase{"NinexFirstLineOneOver", FALSE, RF_PERSISTENT, 2, 1024, EXEC_NOT_STARTED}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.pszName); });

// --- A command of more than one line ---------------------------------------------

struct BreakCase
{
    const char* pszName;
    DWORD dwFlags;
    bool bRunning;  // a persistent processor already runs
    const char* pszCommand;
};

class LineBreakInCommand : public ::testing::TestWithParam<BreakCase>
{
};

TEST_P(LineBreakInCommand, RefusedWholeInBothModesAndBothForms)
{
    const BreakCase& c = GetParam();
    HandleCount handles;
    {
        PlatformGuard guard;
        ChildRecorder children(guard.ops);
        Collected got;
        CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM | c.dwFlags);
        if (c.bRunning)
        {
            // The child takes over the processor's input, so what the runner sends from here on
            // comes back as "echo:" lines.
            ASSERT_TRUE(Launched(runner, Child("echo")));
        }
        SetLastError(0);
        EXPECT_EQ(EXEC_FAILED, runner.Execute(c.pszCommand));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
        // The UTF-16 form refuses it alike.
        const std::string strCommand = c.pszCommand;
        // Widening char by char gives the right UTF-16 because the commands are plain ASCII.
        const std::wstring strWide(strCommand.begin(), strCommand.end());  // ASCII
        SetLastError(0);
        EXPECT_EQ(EXEC_FAILED, runner.Execute(strWide.c_str())) << "UTF-16";
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << "UTF-16";
        if (!c.bRunning)
        {
            EXPECT_EQ(0u, children.Count());
            return;
        }
        // Nothing of the refused command reached the processor: the next
        // line is the first the echoing child sees.
        ASSERT_EQ(EXEC_OK, runner.Execute("after"));  // a line to the processor
        ASSERT_TRUE(got.WaitText("echo:after\r\n"));
        // Compared whole: a leftover piece of the refused command would have been echoed ahead of
        // this line.
        EXPECT_EQ("echo:after\r\n", got.Text());
        EXPECT_EQ(1u, children.Count());
        runner.Kill();
    }
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

// A break at the very end counts as well, although no second line follows it, and CR or LF alone
// is enough.
INSTANTIATE_TEST_SUITE_P(
    Runner, LineBreakInCommand,
    ::testing::Values(BreakCase{"OneShotCrLf", 0, false, "echo a\r\necho b"},
                      BreakCase{"OneShotTrailingLf", 0, false, "echo a\n"},
                      BreakCase{"PersistentStartCr", RF_PERSISTENT, false, "echo a\recho b"},
                      BreakCase{"PersistentRunningCrLf", RF_PERSISTENT, true, "echo a\r\necho b"},
                      BreakCase{"PersistentRunningTrailingCrLf", RF_PERSISTENT, true, "echo a\r\n"},
                      BreakCase{"PersistentRunningLf", RF_PERSISTENT, true, "a\nb"}),
    [](const ::testing::TestParamInfo<BreakCase>& info) { return std::string(info.param.pszName); });

}  // namespace
