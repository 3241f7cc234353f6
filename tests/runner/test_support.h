// Shared pieces of the runner tests: a runner that collects its chunks, the
// helper child's command line, and a guard that restores the platform table.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runner/command_runner.h"

// The helper child's command text for cmd.exe, e.g. Child("hex 41").
std::string Child(const std::string& strArgs);

// The prefix-mode tag the sink gives a runner's lines, "PIPE <address>: ".
std::string TagOf(const CommandRunner* pRunner);

// --- Launches ------------------------------------------------------------------
//
// Every launch a test expects to succeed goes through ExecuteRetrying or
// Launched, so that a failure always says why: Execute's result, the Win32
// error and its text.
//
// Under Wine 8 a CreateProcess now and then fails with ERROR_INTERNAL_ERROR
// (1359) when many processes start at once: 7 of 35,400 launches in a storm
// like the suite's, on 15 cores and on 2. In none of them had the child run
// at all (nothing on its output pipe, the pipe's write end let go at once,
// no process of ours left), and the same launch at once after worked. Such a
// launch, EXEC_NOT_STARTED with that error, is tried once more and counted:
// the suite prints "launch retries: N" at its end. Any other failure, and a
// second failure in a row, is the test's failure.

// "Execute returned 1 (EXEC_NOT_STARTED), error 1359: <the system's text>".
std::string LaunchFailureText(int nResult, DWORD dwError);

// Execute, tried once more after Wine's transient failure. Returns the last
// result; on failure *pstrWhy (if given) says why, and GetLastError() holds
// the last Execute's error.
int ExecuteRetrying(CommandRunner& runner, const std::string& strCommand, std::string* pstrWhy = nullptr);
// The same through Execute(const wchar_t*).
int ExecuteRetrying(CommandRunner& runner, const std::wstring& strCommand, std::string* pstrWhy = nullptr);

// ASSERT_TRUE(Launched(runner, Child("wait"))): ExecuteRetrying gave EXEC_OK.
::testing::AssertionResult Launched(CommandRunner& runner, const std::string& strCommand);
::testing::AssertionResult Launched(CommandRunner& runner, const std::wstring& strCommand);

// The same rule one level down, for launches made by code under test (the
// dialog's runner: Platform::Ops().CreateProcessA = CreateProcessRetrying)
// and for a test's own process starts: the real CreateProcessA, tried once
// more after ERROR_INTERNAL_ERROR with no process given, and counted. Any
// failure is added to the running case with its error and text; the error
// stays in GetLastError().
BOOL WINAPI CreateProcessRetrying(LPCSTR pszApp, LPSTR pszCmd, LPSECURITY_ATTRIBUTES pPsa,
                                  LPSECURITY_ATTRIBUTES pTsa, BOOL bInherit, DWORD dwFlags, LPVOID pEnv,
                                  LPCSTR pszDir, LPSTARTUPINFOA pSi, LPPROCESS_INFORMATION pPi);

// The same for CreateProcessW, which the runner uses for a UTF-16 command.
BOOL WINAPI CreateProcessRetryingW(LPCWSTR pwszApp, LPWSTR pwszCmd, LPSECURITY_ATTRIBUTES pPsa,
                                   LPSECURITY_ATTRIBUTES pTsa, BOOL bInherit, DWORD dwFlags, LPVOID pEnv,
                                   LPCWSTR pwszDir, LPSTARTUPINFOW pSi, LPPROCESS_INFORMATION pPi);

// Records one retried launch for the count at the end of the suite (a file
// of its own in the build folder's launch-retries folder: every ctest entry
// is a process of its own).
void CountLaunchRetry(const std::string& strWhat);

// True when a run's whole output is what Wine's cmd.exe prints when its own
// start of the command fails with the same transient error one level down
// ("Can't recognize '...' as an internal or external command, ..." and
// nothing else): the command never started, and may be run once more.
bool ProcessorCouldNotStart(const std::string& strText);
// Launches this process has retried so far.
LONG LaunchRetriesSoFar();

// command.com does not exist here: the 9x family's processor line runs
// under cmd.exe instead, with the same arguments.
BOOL WINAPI NinexStandIn(LPCSTR pszApp, LPSTR pszCmd, LPSECURITY_ATTRIBUTES pPsa, LPSECURITY_ATTRIBUTES pTsa,
                         BOOL bInherit, DWORD dwFlags, LPVOID pEnv, LPCSTR pszDir, LPSTARTUPINFOA pSi,
                         LPPROCESS_INFORMATION pPi);

// The test's own handles, closed past the platform layer so that they stay
// out of its count of the runner's handles.
struct TestHandleCloser
{
    void operator()(HANDLE h) const
    {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};
using TestHandle = std::unique_ptr<void, TestHandleCloser>;

// Waits until pred() holds, handling this thread's messages meanwhile (so a
// reader that sends to a window of this thread can go on). False on timeout.
template <typename Pred>
bool WaitFor(Pred pred, DWORD dwTimeoutMs = 20000)
{
    DWORD dwStart = GetTickCount();
    while (!pred())
    {
        if (GetTickCount() - dwStart > dwTimeoutMs) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    return true;
}

// Waits until pred() holds without handling this thread's messages: to its
// windows the thread is busy elsewhere meanwhile. False on timeout.
template <typename Pred>
bool WaitWithoutPumping(Pred pred, DWORD dwTimeoutMs = 20000)
{
    DWORD dwStart = GetTickCount();
    while (!pred())
    {
        if (GetTickCount() - dwStart > dwTimeoutMs) return false;
        Sleep(1);
    }
    return true;
}

// What a CollectingRunner received: every chunk (copied, as a chunk is only
// valid during the call) and the end announcement. It outlives the runner,
// which its reader may destroy. Safe to read from the test thread.
class Collected
{
public:
    Collected();
    ~Collected();
    Collected(const Collected&) = delete;
    Collected& operator=(const Collected&) = delete;

    void Add(const char* pszChunk);
    // A chunk as OnOutputW received it, before its ANSI form.
    void AddWide(const wchar_t* pwszChunk);
    void Destroyed();

    std::vector<std::string> Chunks();
    std::string Text();
    std::vector<std::wstring> WideChunks();
    std::wstring WideText();
    int EndCount();
    int DestroyCount();
    // Waits for the end announcement and then for the reader thread that made
    // it to finish, so a kept runner may launch again.
    bool WaitEnd(DWORD dwTimeoutMs = 20000);
    bool WaitText(const std::string& strNeedle, DWORD dwTimeoutMs = 20000);
    void Reset();

private:
    CRITICAL_SECTION m_cs;
    std::vector<std::string> m_vecChunks;
    std::vector<std::wstring> m_vecWideChunks;
    int m_nEnds = 0;
    int m_nDestroyed = 0;
    DWORD m_dwEndThread = 0;
    HANDLE m_hEnded;
};

class CollectingRunner : public CommandRunner
{
public:
    CollectingRunner(Collected& collected, DWORD dwFlags, BOOL bNT = TRUE)
        : CommandRunner(bNT, nullptr, dwFlags), m_collected(collected)
    {
    }
    ~CollectingRunner() override
    {
        Cleanup();
        m_collected.Destroyed();
    }
    // Each chunk in UTF-16 first, then, through the base form, in ANSI.
    void OnOutputW(const wchar_t* pwszChunk) override
    {
        m_collected.AddWide(pwszChunk);
        CommandRunner::OnOutputW(pwszChunk);
    }
    void OnOutput(const char* pszChunk) override
    {
        m_collected.Add(pszChunk);
        void (*pfn)(CollectingRunner*) = pszChunk ? m_pfnInside : m_pfnEnding;
        if (pfn) pfn(this);
    }

    // Called inside OnOutput after a chunk, or the end, was recorded.
    void (*m_pfnInside)(CollectingRunner*) = nullptr;
    void (*m_pfnEnding)(CollectingRunner*) = nullptr;

private:
    Collected& m_collected;
};

// Records every child created through the platform layer while it lives,
// with a handle of the test's own, whatever CreateProcessA and
// CreateProcessW the table held when it was made (a fake stays in place
// beneath it, and is put back after). One at a time.
class ChildRecorder
{
public:
    explicit ChildRecorder(PlatformOps& ops);
    ~ChildRecorder();
    ChildRecorder(const ChildRecorder&) = delete;
    ChildRecorder& operator=(const ChildRecorder&) = delete;
    size_t Count();
    // Every child recorded has ended within the bound, each with this code.
    ::testing::AssertionResult AllEndWith(DWORD dwCode, DWORD dwTimeoutMs = 10000);

private:
    static BOOL WINAPI Create(LPCSTR pszApp, LPSTR pszCmd, LPSECURITY_ATTRIBUTES pPsa, LPSECURITY_ATTRIBUTES pTsa,
                              BOOL bInherit, DWORD dwFlags, LPVOID pEnv, LPCSTR pszDir, LPSTARTUPINFOA pSi,
                              LPPROCESS_INFORMATION pPi);
    static BOOL WINAPI CreateW(LPCWSTR pwszApp, LPWSTR pwszCmd, LPSECURITY_ATTRIBUTES pPsa,
                               LPSECURITY_ATTRIBUTES pTsa, BOOL bInherit, DWORD dwFlags, LPVOID pEnv,
                               LPCWSTR pwszDir, LPSTARTUPINFOW pSi, LPPROCESS_INFORMATION pPi);
    void Record(BOOL bOk, LPPROCESS_INFORMATION pPi);
    PlatformOps& m_ops;
    decltype(PlatformOps::CreateProcessA) m_pfnInner;
    decltype(PlatformOps::CreateProcessW) m_pfnInnerW;
    CRITICAL_SECTION m_cs;
    std::vector<HANDLE> m_vecChildren;
};

// Restores the real platform operations when it goes out of scope.
struct PlatformGuard
{
    PlatformGuard() = default;
    ~PlatformGuard() { Platform::Reset(); }
    PlatformOps& ops = Platform::Ops();
};

// Asserts at scope end (via the test) that the handles opened through the
// platform layer since construction have all been closed.
struct HandleCount
{
    LONG m_nStart = Platform::HandlesOutstanding();
    // Right now: for a launch that failed, which must close everything itself.
    LONG Leaked() const { return Platform::HandlesOutstanding() - m_nStart; }
    // Once a run's last holder has let go: the reader and the writer close
    // its handles as they leave, and a batch due on this thread as it runs,
    // which may be just after the runner itself is gone. Handles this
    // thread's messages meanwhile.
    LONG LeakedOnceSettled() const
    {
        WaitFor([&] { return Leaked() == 0; }, 10000);
        return Leaked();
    }
};
