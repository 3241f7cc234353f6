// A run that ends with its command processor (RF_END_WITH_PROCESSOR): a
// program the command started in the background (start /b) holds the
// output pipe; with the option the run ends once cmd.exe has ended and the
// pipe stays quiet, and the program runs on; without it the run waits for
// that program. Kill before the end ends it too. The program holds the pipe
// until the test sets its event (30 s at most), so no case waits for it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "helpers/numbered_lines.h"
#include "helpers/winapi_lambda.h"
#include "runner/test_support.h"

namespace {

volatile LONG g_nCountAtEnd = -1;

// The background program's event, named for this process, and its process
// once it said it holds the pipe; ended by the event when the case ends.
class Holder
{
public:
    Holder()
    {
        m_strEvent = "QuillexHold" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount());
        m_hEvent.reset(CreateEventA(nullptr, TRUE, FALSE, m_strEvent.c_str()));
    }
    ~Holder() { Release(); }
    // The command that starts it in the background, then more of the command.
    std::string Command(const std::string& strThen = std::string()) const
    {
        return "start /b \"\" " + Child("hold " + m_strEvent) + strThen;
    }
    // Its process, from the pid it printed.
    bool Found(Collected& got)
    {
        if (!got.WaitText("holding ")) return false;
        std::string strText = got.Text();
        DWORD dwPid = std::strtoul(strText.c_str() + strText.find("holding ") + 8, nullptr, 10);
        m_hProcess.reset(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, dwPid));
        return m_hProcess != nullptr;
    }
    bool Runs() const { return WaitForSingleObject(m_hProcess.get(), 0) == WAIT_TIMEOUT; }
    bool Ends() const { return WaitForSingleObject(m_hProcess.get(), 10000) == WAIT_OBJECT_0; }
    void Release() { SetEvent(m_hEvent.get()); }

private:
    std::string m_strEvent;
    TestHandle m_hEvent;
    TestHandle m_hProcess;
};

TEST(ProcessorEnd, WithTheOptionTheRunEndsWhileTheProgramItStartedRunsOn)
{
    HandleCount handles;
    Holder holder;
    {
        g_nCountAtEnd = -1;
        Collected got;
        CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM | RF_END_WITH_PROCESSOR);
        runner.m_pfnEnding = [](CollectingRunner* p) {
            InterlockedExchange(&g_nCountAtEnd, static_cast<LONG>(p->GetRunningProcessCount()));
        };
        ASSERT_TRUE(Launched(runner, holder.Command(" & echo started")));
        ASSERT_TRUE(holder.Found(got)) << got.Text();
        ASSERT_TRUE(runner.WaitForEnd(20000)) << "the run waited for the program that holds its pipe";
        EXPECT_TRUE(holder.Runs()) << "the program runs on";
        EXPECT_EQ(1, got.EndCount());
        EXPECT_EQ(1, g_nCountAtEnd) << "the program the command started";
        EXPECT_EQ(END_EXITED, runner.GetEndReason());
        EXPECT_EQ(0u, runner.GetExitCode()) << "the processor's own code";
        EXPECT_NE(std::string::npos, got.Text().find("started")) << got.Text();
        EXPECT_EQ(0u, runner.GetRunningProcessCount()) << "no current run";
    }
    EXPECT_EQ(0, handles.LeakedOnceSettled());
    holder.Release();
    EXPECT_TRUE(holder.Ends());
}

TEST(ProcessorEnd, WithoutTheOptionTheRunWaitsForTheProgram)
{
    Holder holder;
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM);
    ASSERT_TRUE(Launched(runner, holder.Command()));
    ASSERT_TRUE(holder.Found(got)) << got.Text();
    DWORD dwCode = STILL_ACTIVE;
    ASSERT_TRUE(WaitFor([&] { return GetExitCodeProcess(runner.m_hProcess, &dwCode) && dwCode != STILL_ACTIVE; }));
    EXPECT_FALSE(runner.WaitForEnd(RUNNER_QUIET_MS * 4)) << "the pipe is still held";
    EXPECT_TRUE(runner.IsReaderActive());
    EXPECT_EQ(1u, runner.GetRunningProcessCount());
    holder.Release();
    ASSERT_TRUE(runner.WaitForEnd(20000));
    EXPECT_TRUE(holder.Ends());
    EXPECT_EQ(END_EXITED, runner.GetEndReason());
}

// Kill before the end ends the whole run, the program in the background too.
TEST(ProcessorEnd, KillBeforeTheEndEndsTheProgramToo)
{
    Holder holder;
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM | RF_END_WITH_PROCESSOR);
    ASSERT_TRUE(Launched(runner, holder.Command(" & " + Child("wait"))));
    ASSERT_TRUE(holder.Found(got)) << got.Text();
    EXPECT_GE(runner.GetRunningProcessCount(), 3u) << "the processor, the program and the waiting child";
    runner.Kill();
    EXPECT_TRUE(holder.Ends()) << "Kill ended the program in the background";
    EXPECT_EQ(END_KILLED, runner.GetEndReason());
    EXPECT_EQ(0, got.EndCount());
}

// Where the pipe cannot be asked what it holds, the run still ends with its
// processor: what it holds counts as nothing.
TEST(ProcessorEnd, APeekThatFailsEndsTheRunAsAnEmptyPipe)
{
    PlatformGuard guard;
    guard.ops.PeekNamedPipe = [](HANDLE, LPVOID, DWORD, LPDWORD, LPDWORD, LPDWORD) TEST_WINAPI -> BOOL {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    };
    Holder holder;
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM | RF_END_WITH_PROCESSOR);
    ASSERT_TRUE(Launched(runner, holder.Command()));
    ASSERT_TRUE(holder.Found(got)) << got.Text();
    ASSERT_TRUE(runner.WaitForEnd(20000));
    EXPECT_TRUE(holder.Runs());
    holder.Release();
    EXPECT_TRUE(holder.Ends());
}

// A job that cannot be asked counts nothing.
TEST(ProcessorEnd, AJobThatCannotBeAskedCountsNoProcess)
{
    PlatformGuard guard;
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM);
    ASSERT_TRUE(Launched(runner, Child("wait")));
    EXPECT_GE(runner.GetRunningProcessCount(), 1u) << "at least the processor";
    guard.ops.QueryInformationJobObject = [](HANDLE, JOBOBJECTINFOCLASS, LPVOID, DWORD, LPDWORD) TEST_WINAPI -> BOOL {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    };
    EXPECT_EQ(0u, runner.GetRunningProcessCount());
    runner.Kill();
}

// A run whose processor ends with nothing left holding the pipe ends as
// before, with all its output.
TEST(ProcessorEnd, AnOrdinaryRunEndsWithAllItsOutput)
{
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM | RF_END_WITH_PROCESSOR);
    ASSERT_TRUE(Launched(runner, Child("bytes 200000") + " & exit 6"));
    ASSERT_TRUE(runner.WaitForEnd(20000));
    EXPECT_EQ(NumberedLines(200000), got.Text());
    EXPECT_EQ(6u, runner.GetExitCode());
}

}  // namespace
