// The end of a child's input (CloseInput): a child that reads to the end of
// its input ends once everything queued before it was written, in both
// modes; input after it is dropped.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "runner/test_support.h"

namespace {

struct InputEndCase
{
    const char* pszName;
    DWORD dwFlags;
    const char* pszCommand;  // null: the helper child that sorts its input
    const char* pszExpected;
};

class InputEnd : public ::testing::TestWithParam<InputEndCase>
{
};

// Each line is sent once the one before it has been read: Wine's cmd.exe
// (and its more) takes only the first of several lines that reach it in
// one read.
TEST_P(InputEnd, AReaderOfItsWholeInputEndsWithAllOfIt)
{
    const InputEndCase& c = GetParam();
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM | c.dwFlags);
    ASSERT_TRUE(Launched(runner, c.pszCommand ? c.pszCommand : Child("sort")));
    runner.SendInput("banana\r\n");
    if (c.pszCommand)
    {
        ASSERT_TRUE(got.WaitText("banana\r\n"));
    }
    runner.SendInput("apple\r\n");
    runner.CloseInput();
    runner.SendInput("cherry\r\n");  // dropped: the input has ended
    ASSERT_TRUE(runner.WaitForEnd(20000)) << "the child never saw the end of its input: " << got.Text();
    EXPECT_EQ(c.pszExpected, got.Text());
    EXPECT_EQ(END_EXITED, runner.GetEndReason());
    EXPECT_EQ(0u, runner.GetExitCode());
}

INSTANTIATE_TEST_SUITE_P(
    Runner, InputEnd,
    ::testing::Values(InputEndCase{"SortOneShot", 0, nullptr, "apple\r\nbanana\r\n"},
                      InputEndCase{"SortPersistent", RF_PERSISTENT, nullptr, "apple\r\nbanana\r\n"},
                      InputEndCase{"MoreOneShot", 0, "more", "banana\r\napple\r\n"},
                      InputEndCase{"MorePersistent", RF_PERSISTENT, "more", "banana\r\napple\r\n"}),
    [](const ::testing::TestParamInfo<InputEndCase>& info) { return std::string(info.param.pszName); });

// A persistent processor whose input has ended reads no more commands: one
// sent while its run is still open is refused, not lost without a word.
TEST(InputEnd, APersistentProcessorRefusesCommandsOnceItsInputEnded)
{
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM | RF_PERSISTENT);
    ASSERT_TRUE(Launched(runner, Child("sort")));
    runner.SendInput("one\r\n");
    runner.CloseInput();
    const int nResult = runner.Execute("echo never");
    const DWORD dwError = GetLastError();
    if (runner.IsReaderActive())
    {
        EXPECT_EQ(EXEC_FAILED, nResult);
        EXPECT_EQ(static_cast<DWORD>(ERROR_NO_DATA), dwError);
    }
    ASSERT_TRUE(runner.WaitForEnd(20000));
    EXPECT_EQ(std::string::npos, got.Text().find("never")) << got.Text();
}

// Without a run, and after Kill, CloseInput does nothing; the next run's
// input is open again.
TEST(InputEnd, AfterKillNothingHappensAndTheNextRunReadsInputAgain)
{
    HandleCount handles;
    {
        Collected got;
        CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM);
        runner.CloseInput();
        ASSERT_TRUE(Launched(runner, Child("sort")));
        runner.SendInput("zebra\r\n");
        runner.Kill();
        runner.CloseInput();
        EXPECT_EQ(END_KILLED, runner.GetEndReason());
        got.Reset();
        ASSERT_TRUE(Launched(runner, Child("sort")));
        runner.SendInput("b\r\n");
        runner.SendInput("a\r\n");
        runner.CloseInput();
        ASSERT_TRUE(runner.WaitForEnd(20000));
        EXPECT_EQ("a\r\nb\r\n", got.Text());
    }
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

// A write of input that fails does not keep the end of input from the
// child, whichever comes first: the end asked for before the failure (the
// failed write is held until then), or after it, when the writer has gone.
HANDLE g_hLetWriteFail = nullptr;
BOOL WINAPI WriteFailsWhenLetGo(HANDLE, LPCVOID, DWORD, LPDWORD pdwWritten, LPOVERLAPPED)
{
    WaitForSingleObject(g_hLetWriteFail, 20000);
    *pdwWritten = 0;
    SetLastError(ERROR_BROKEN_PIPE);
    return FALSE;
}

struct FailedWriteCase
{
    const char* pszName;
    bool bCloseFirst;
};

class InputEndAndFailedWrite : public ::testing::TestWithParam<FailedWriteCase>
{
};

TEST_P(InputEndAndFailedWrite, TheChildStillSeesTheEnd)
{
    const FailedWriteCase& c = GetParam();
    PlatformGuard guard;
    TestHandle hLetGo(CreateEventA(nullptr, TRUE, !c.bCloseFirst, nullptr));
    g_hLetWriteFail = hLetGo.get();
    guard.ops.WriteFile = WriteFailsWhenLetGo;
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM);
    ASSERT_TRUE(Launched(runner, Child("wait")));
    auto Send = [&](bool bExact) {
        SetLastError(ERROR_INVALID_FUNCTION);
        if (bExact) return runner.SendInputExact(L"more\r\n") ? DWORD(ERROR_SUCCESS) : GetLastError();
        runner.SendInput("more\r\n");
        return GetLastError();
    };
    EXPECT_EQ(DWORD(ERROR_SUCCESS), Send(false)) << "queued";
    if (c.bCloseFirst)
    {
        runner.CloseInput();
        // The write has not failed yet: input is dropped for the end asked.
        EXPECT_EQ(DWORD(ERROR_PIPE_NOT_CONNECTED), Send(false));
        EXPECT_EQ(DWORD(ERROR_PIPE_NOT_CONNECTED), Send(true));
        SetEvent(hLetGo.get());
    }
    else
    {
        ASSERT_TRUE(WaitFor([&] { return Send(false) == ERROR_BROKEN_PIPE; }));
        EXPECT_EQ(DWORD(ERROR_BROKEN_PIPE), Send(true));
        runner.CloseInput();
    }
    ASSERT_TRUE(runner.WaitForEnd(20000)) << "the child never saw the end of its input";
    EXPECT_EQ(END_EXITED, runner.GetEndReason());
    EXPECT_EQ(0u, runner.GetExitCode());
}

INSTANTIATE_TEST_SUITE_P(Runner, InputEndAndFailedWrite,
                         ::testing::Values(FailedWriteCase{"EndAskedBeforeTheFailure", true},
                                           FailedWriteCase{"EndAskedAfterTheFailure", false}),
                         [](const ::testing::TestParamInfo<FailedWriteCase>& info) {
                             return std::string(info.param.pszName);
                         });

}  // namespace
