/*
 * Starts processes for the runner tests and records what came of them. A launch goes through
 * Execute or CreateProcess, is repeated once if it failed with ERROR_INTERNAL_ERROR and gave no
 * process, and each repeat is reported through CountLaunchRetry. Collected takes chunks from a
 * runner's reader while the test thread waits and reads copies, its lists and counters guarded by
 * one critical section. ChildRecorder puts itself into the platform table in front of the
 * functions already there and keeps a handle to each started child, so that exit codes can be
 * checked later. As failures are judged by GetLastError(), helpers that do other work in between
 * save and restore it.
 */
#include "runner/test_support.h"

#include <cstdint>
#include <cstdio>

#include "helpers/app_process.h"

// The path is quoted so that a build folder with spaces stays one word to cmd.exe; strArgs follows
// as given, so the caller quotes its own arguments.
std::string Child(const std::string& strArgs)
{
    return Quoted(BinDir() + QUILLEX_TEST_CHILD) + " " + strArgs;
}

std::string TagOf(const CommandRunner* pRunner)
{
    // The longest tag is 5 characters, 16 hex digits, 2 characters and the terminator, 24 in all.
    // A runner at 0x1f40 gives "PIPE 1f40: ".
    char sz[32];
    std::snprintf(sz, sizeof(sz), "PIPE %llx: ",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pRunner)));
    return sz;
}

namespace {

volatile LONG g_nLaunchRetries = 0;

// "error 1359: <the system's text>"
std::string ErrorText(DWORD dwError)
{
    char szText[512] = {};
    // IGNORE_INSERTS is needed because no arguments are passed for messages that hold inserts such
    // as %1. A return of 0 means no text was found, which ends up as "(no text)"; otherwise the
    // line break at the end is trimmed so the text can stand inside a sentence.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError, 0, szText,
                             sizeof(szText), nullptr);
    while (n > 0 && (szText[n - 1] == '\r' || szText[n - 1] == '\n' || szText[n - 1] == ' ')) szText[--n] = '\0';
    return "error " + std::to_string(dwError) + ": " + (n > 0 ? szText : "(no text)");
}

}  // namespace

std::string LaunchFailureText(int nResult, DWORD dwError)
{
    const char* pszName = nResult == EXEC_OK            ? "EXEC_OK"
                          : nResult == EXEC_NOT_STARTED ? "EXEC_NOT_STARTED"
                          : nResult == EXEC_FAILED      ? "EXEC_FAILED"
                                                        : "?";
    return "Execute returned " + std::to_string(nResult) + " (" + pszName + "), " + ErrorText(dwError);
}

BOOL WINAPI CreateProcessRetrying(LPCSTR pszApp, LPSTR pszCmd, LPSECURITY_ATTRIBUTES pPsa,
                                  LPSECURITY_ATTRIBUTES pTsa, BOOL bInherit, DWORD dwFlags, LPVOID pEnv,
                                  LPCSTR pszDir, LPSTARTUPINFOA pSi, LPPROCESS_INFORMATION pPi)
{
    const std::string strWhat = std::string("CreateProcessA(") + (pszApp ? pszApp : "null") + ", " +
                                (pszCmd ? pszCmd : "null") + ")";
    std::string strWhy;
    // Makes at most two passes: the second is reached only through the continue below, which needs
    // nTry == 0. The process information is cleared on each pass, so a null hProcess speaks for
    // this try and not for an earlier one.
    for (int nTry = 0;; ++nTry)
    {
        *pPi = PROCESS_INFORMATION();
        BOOL bOk = ::CreateProcessA(pszApp, pszCmd, pPsa, pTsa, bInherit, dwFlags, pEnv, pszDir, pSi, pPi);
        // Read at once, before the string work below can change it.
        DWORD dwError = GetLastError();
        if (bOk) return TRUE;
        if (!strWhy.empty()) strWhy += "; then ";
        // Both tries stay in the text, e.g. "FALSE, error 1359: ...; then FALSE, error 5: ...".
        strWhy += "FALSE, " + ErrorText(dwError);
        if (nTry == 0 && dwError == ERROR_INTERNAL_ERROR && pPi->hProcess == nullptr)
        {
            CountLaunchRetry(strWhat + " returned " + strWhy);
            continue;
        }
        ADD_FAILURE() << strWhat << " returned " << strWhy;
        // Reporting the failure may have changed the thread's error, and the caller still has to
        // see the one from CreateProcess.
        SetLastError(dwError);
        return FALSE;
    }
}

BOOL WINAPI CreateProcessRetryingW(LPCWSTR pwszApp, LPWSTR pwszCmd, LPSECURITY_ATTRIBUTES pPsa,
                                   LPSECURITY_ATTRIBUTES pTsa, BOOL bInherit, DWORD dwFlags, LPVOID pEnv,
                                   LPCWSTR pwszDir, LPSTARTUPINFOW pSi, LPPROCESS_INFORMATION pPi)
{
    for (int nTry = 0;; ++nTry)
    {
        *pPi = PROCESS_INFORMATION();
        BOOL bOk = ::CreateProcessW(pwszApp, pwszCmd, pPsa, pTsa, bInherit, dwFlags, pEnv, pwszDir, pSi, pPi);
        DWORD dwError = GetLastError();
        if (bOk) return TRUE;
        if (nTry == 0 && dwError == ERROR_INTERNAL_ERROR && pPi->hProcess == nullptr)
        {
            CountLaunchRetry("CreateProcessW returned FALSE, " + ErrorText(dwError));
            continue;
        }
        // Names the last error only; that of a first, retried try has already gone to
        // CountLaunchRetry.
        ADD_FAILURE() << "CreateProcessW returned FALSE, " << ErrorText(dwError);
        SetLastError(dwError);
        return FALSE;
    }
}

namespace {

// The command as the failure texts show it.
std::string Printable(const std::string& str) { return str; }
std::string Printable(const std::wstring& str)
{
    // The first call only measures. The length is passed explicitly, so no terminator is counted,
    // and an empty command gives 0 and so an empty string.
    int n = WideCharToMultiByte(CP_UTF8, 0, str.data(), static_cast<int>(str.size()), nullptr, 0, nullptr, nullptr);
    std::string strUtf8(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, str.data(), static_cast<int>(str.size()), &strUtf8[0], n, nullptr, nullptr);
    return strUtf8;
}

// One body for both command types: c_str() picks the Execute overload and Printable the form for
// the texts. *pstrWhy is written only when the launch finally fails; after a retry that worked it
// keeps its old value.
template <typename Str>
int ExecuteRetryingAs(CommandRunner& runner, const Str& strCommand, std::string* pstrWhy)
{
    std::string strWhy;
    for (int nTry = 0;; ++nTry)
    {
        // Cleared so that an error left by earlier work on this thread is not taken for this
        // launch's and does not set off a retry.
        SetLastError(ERROR_SUCCESS);
        int nResult = runner.Execute(strCommand.c_str());
        DWORD dwError = GetLastError();
        if (nResult == EXEC_OK) return nResult;
        if (!strWhy.empty()) strWhy += "; then ";
        strWhy += LaunchFailureText(nResult, dwError);
        // EXEC_NOT_STARTED with this error: CreateProcess gave no process.
        if (nTry == 0 && nResult == EXEC_NOT_STARTED && dwError == ERROR_INTERNAL_ERROR)
        {
            CountLaunchRetry(strWhy + " for " + Printable(strCommand));
            continue;
        }
        if (pstrWhy) *pstrWhy = strWhy + " for " + Printable(strCommand);
        SetLastError(dwError);
        return nResult;
    }
}

template <typename Str>
::testing::AssertionResult LaunchedAs(CommandRunner& runner, const Str& strCommand)
{
    std::string strWhy;
    if (ExecuteRetryingAs(runner, strCommand, &strWhy) == EXEC_OK) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << strWhy;
}

}  // namespace

int ExecuteRetrying(CommandRunner& runner, const std::string& strCommand, std::string* pstrWhy)
{
    return ExecuteRetryingAs(runner, strCommand, pstrWhy);
}

int ExecuteRetrying(CommandRunner& runner, const std::wstring& strCommand, std::string* pstrWhy)
{
    return ExecuteRetryingAs(runner, strCommand, pstrWhy);
}

::testing::AssertionResult Launched(CommandRunner& runner, const std::wstring& strCommand)
{
    return LaunchedAs(runner, strCommand);
}

::testing::AssertionResult Launched(CommandRunner& runner, const std::string& strCommand)
{
    return LaunchedAs(runner, strCommand);
}

// Exchanging 0 for 0 never changes the value, which makes this an atomic read.
LONG LaunchRetriesSoFar() { return InterlockedCompareExchange(&g_nLaunchRetries, 0, 0); }

bool ProcessorCouldNotStart(const std::string& strText)
{
    static const char PREFIX[] = "Can't recognize '";
    // The first line feed must also be the last character, so the message has to be the one and
    // only line; any output after it gives false. Empty text already fails the prefix comparison.
    return strText.compare(0, sizeof(PREFIX) - 1, PREFIX) == 0 && strText.find('\n') == strText.size() - 1;
}

void CountLaunchRetry(const std::string& strWhat)
{
    // The incremented value is this retry's own number, even when two threads count at once, and
    // goes into the file name below.
    const LONG nRetry = InterlockedIncrement(&g_nLaunchRetries);
    const ::testing::TestInfo* pTest = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string strCase = pTest ? std::string(pTest->test_suite_name()) + "." + pTest->name() : "(no case)";
    std::printf("[ RETRIED  ] %s: %s\n", strCase.c_str(), strWhat.c_str());
    std::fflush(stdout);
    // The build folder is the parent of the one this executable is in.
    std::string strDir = BinDir() + "..\\launch-retries";
    // The result is not looked at, as the folder is usually there from an earlier retry; if it
    // cannot be made, creating the file fails instead.
    CreateDirectoryA(strDir.c_str(), nullptr);
    char szName[64];
    // Process id, retry number and tick count keep names apart between test processes, e.g.
    // "\launch-4120-1-88213.txt". CREATE_NEW refuses to overwrite a file that exists.
    std::snprintf(szName, sizeof(szName), "\\launch-%lu-%ld-%lu.txt", GetCurrentProcessId(),
                  static_cast<long>(nRetry), GetTickCount());
    TestHandle file(CreateFileA((strDir + szName).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    // Without the file, the count and the printed line still stand.
    if (file.get() == INVALID_HANDLE_VALUE) return;
    std::string strLine = strCase + ": " + strWhat + "\n";
    DWORD dwWritten = 0;
    WriteFile(file.get(), strLine.data(), static_cast<DWORD>(strLine.size()), &dwWritten, nullptr);
}

BOOL WINAPI NinexStandIn(LPCSTR, LPSTR pszCmd, LPSECURITY_ATTRIBUTES pPsa, LPSECURITY_ATTRIBUTES pTsa,
                         BOOL bInherit, DWORD dwFlags, LPVOID pEnv, LPCSTR pszDir, LPSTARTUPINFOA pSi,
                         LPPROCESS_INFORMATION pPi)
{
    // Works on a copy, as the line changes and CreateProcess wants a writable buffer: "command.com
    // /c dir" becomes "cmd.exe /c dir". The 11 is the length of "command.com"; a line that starts
    // otherwise runs as it is. The application name is dropped, so Windows finds the program from
    // the line itself.
    std::string strLine = pszCmd;
    if (strLine.compare(0, 11, "command.com") == 0) strLine.replace(0, 11, "cmd.exe");
    return ::CreateProcessA(nullptr, &strLine[0], pPsa, pTsa, bInherit, dwFlags, pEnv, pszDir, pSi, pPi);
}

// Manual reset: the event stays set after a wait has seen it, until Reset, so WaitEnd can be
// called again for the same end.
Collected::Collected() : m_hEnded(CreateEventA(nullptr, TRUE, FALSE, nullptr))
{
    InitializeCriticalSection(&m_cs);
}

Collected::~Collected()
{
    CloseHandle(m_hEnded);
    DeleteCriticalSection(&m_cs);
}

void Collected::Add(const char* pszChunk)
{
    EnterCriticalSection(&m_cs);
    if (pszChunk)
    {
        m_vecChunks.emplace_back(pszChunk);
    }
    else
    {
        ++m_nEnds;
        m_dwEndThread = GetCurrentThreadId();
    }
    LeaveCriticalSection(&m_cs);
    // Set after the section is left, so whoever sees the event finds the count and the thread id
    // already stored.
    if (!pszChunk) SetEvent(m_hEnded);
}

void Collected::AddWide(const wchar_t* pwszChunk)
{
    if (pwszChunk == nullptr) return;  // the end is counted with the ANSI form
    EnterCriticalSection(&m_cs);
    m_vecWideChunks.emplace_back(pwszChunk);
    LeaveCriticalSection(&m_cs);
}

std::vector<std::wstring> Collected::WideChunks()
{
    EnterCriticalSection(&m_cs);
    std::vector<std::wstring> vec = m_vecWideChunks;
    LeaveCriticalSection(&m_cs);
    return vec;
}

std::wstring Collected::WideText()
{
    std::wstring str;
    for (const std::wstring& s : WideChunks()) str += s;
    return str;
}

void Collected::Destroyed()
{
    EnterCriticalSection(&m_cs);
    ++m_nDestroyed;
    LeaveCriticalSection(&m_cs);
}

std::vector<std::string> Collected::Chunks()
{
    EnterCriticalSection(&m_cs);
    std::vector<std::string> vec = m_vecChunks;
    LeaveCriticalSection(&m_cs);
    return vec;
}

std::string Collected::Text()
{
    std::string str;
    // Joins a copy, so the lock is not held meanwhile, and WaitText finds a needle that was split
    // over two chunks.
    for (const std::string& s : Chunks()) str += s;
    return str;
}

int Collected::EndCount()
{
    EnterCriticalSection(&m_cs);
    int n = m_nEnds;
    LeaveCriticalSection(&m_cs);
    return n;
}

int Collected::DestroyCount()
{
    EnterCriticalSection(&m_cs);
    int n = m_nDestroyed;
    LeaveCriticalSection(&m_cs);
    return n;
}

bool Collected::WaitEnd(DWORD dwTimeoutMs)
{
    // Polls with a zero wait inside WaitFor so that this thread's messages are handled until the
    // end arrives.
    if (!WaitFor([&] { return WaitForSingleObject(m_hEnded, 0) == WAIT_OBJECT_0; }, dwTimeoutMs))
        return false;
    EnterCriticalSection(&m_cs);
    DWORD dwThread = m_dwEndThread;
    LeaveCriticalSection(&m_cs);
    // Must run on another thread than the one that announced the end, which would otherwise wait
    // for itself. This wait has the full timeout again, so the whole call can take about twice
    // dwTimeoutMs.
    HANDLE hThread = OpenThread(SYNCHRONIZE, FALSE, dwThread);
    if (hThread == nullptr) return true;  // already gone
    bool bEnded = WaitForSingleObject(hThread, dwTimeoutMs) == WAIT_OBJECT_0;
    CloseHandle(hThread);
    return bEnded;
}

bool Collected::WaitText(const std::string& strNeedle, DWORD dwTimeoutMs)
{
    return WaitFor([&] { return Text().find(strNeedle) != std::string::npos; }, dwTimeoutMs);
}

// For use between runs, after WaitEnd: an end arriving during the call could lose its event. The
// count of destroyed runners is kept.
void Collected::Reset()
{
    EnterCriticalSection(&m_cs);
    m_vecChunks.clear();
    m_vecWideChunks.clear();
    m_nEnds = 0;
    LeaveCriticalSection(&m_cs);
    ResetEvent(m_hEnded);
}

namespace {
// The table's functions carry no context argument, so the static Create and CreateW find their
// recorder here; hence one at a time.
ChildRecorder* g_pRecorder = nullptr;
}

ChildRecorder::ChildRecorder(PlatformOps& ops)
    : m_ops(ops), m_pfnInner(ops.CreateProcessA), m_pfnInnerW(ops.CreateProcessW)
{
    InitializeCriticalSection(&m_cs);
    g_pRecorder = this;
    ops.CreateProcessA = Create;
    ops.CreateProcessW = CreateW;
}

ChildRecorder::~ChildRecorder()
{
    // The table is put back before the pointer is cleared, so that a launch through it no longer
    // leads to Create.
    m_ops.CreateProcessA = m_pfnInner;
    m_ops.CreateProcessW = m_pfnInnerW;
    g_pRecorder = nullptr;
    for (HANDLE h : m_vecChildren) ::CloseHandle(h);
    DeleteCriticalSection(&m_cs);
}

BOOL WINAPI ChildRecorder::Create(LPCSTR pszApp, LPSTR pszCmd, LPSECURITY_ATTRIBUTES pPsa,
                                  LPSECURITY_ATTRIBUTES pTsa, BOOL bInherit, DWORD dwFlags, LPVOID pEnv,
                                  LPCSTR pszDir, LPSTARTUPINFOA pSi, LPPROCESS_INFORMATION pPi)
{
    BOOL bOk = g_pRecorder->m_pfnInner(pszApp, pszCmd, pPsa, pTsa, bInherit, dwFlags, pEnv, pszDir, pSi, pPi);
    g_pRecorder->Record(bOk, pPi);
    return bOk;
}

BOOL WINAPI ChildRecorder::CreateW(LPCWSTR pwszApp, LPWSTR pwszCmd, LPSECURITY_ATTRIBUTES pPsa,
                                   LPSECURITY_ATTRIBUTES pTsa, BOOL bInherit, DWORD dwFlags, LPVOID pEnv,
                                   LPCWSTR pwszDir, LPSTARTUPINFOW pSi, LPPROCESS_INFORMATION pPi)
{
    BOOL bOk = g_pRecorder->m_pfnInnerW(pwszApp, pwszCmd, pPsa, pTsa, bInherit, dwFlags, pEnv, pwszDir, pSi, pPi);
    g_pRecorder->Record(bOk, pPi);
    return bOk;
}

void ChildRecorder::Record(BOOL bOk, LPPROCESS_INFORMATION pPi)
{
    // The launching code reads the error after this returns, and the calls below may change it.
    DWORD dwError = GetLastError();
    if (bOk)
    {
        // A handle of its own keeps the exit code readable after the runner has closed its handle.
        // The rights cover just the wait and GetExitCodeProcess.
        HANDLE h = nullptr;
        ::DuplicateHandle(GetCurrentProcess(), pPi->hProcess, GetCurrentProcess(), &h,
                          SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, 0);
        EnterCriticalSection(&m_cs);
        m_vecChildren.push_back(h);
        LeaveCriticalSection(&m_cs);
    }
    SetLastError(dwError);
}

size_t ChildRecorder::Count()
{
    EnterCriticalSection(&m_cs);
    size_t n = m_vecChildren.size();
    LeaveCriticalSection(&m_cs);
    return n;
}

::testing::AssertionResult ChildRecorder::AllEndWith(DWORD dwCode, DWORD dwTimeoutMs)
{
    EnterCriticalSection(&m_cs);
    // Waits on a copy so that launches can still be recorded meanwhile; the handles stay open
    // until the destructor.
    std::vector<HANDLE> vec = m_vecChildren;
    LeaveCriticalSection(&m_cs);
    for (size_t i = 0; i < vec.size(); ++i)
    {
        // The bound holds for each child in turn: three children at 10000 ms may take up to 30
        // seconds. With no child recorded the result is success, so a test that expects some
        // checks Count() too.
        if (WaitForSingleObject(vec[i], dwTimeoutMs) != WAIT_OBJECT_0)
            return ::testing::AssertionFailure() << "child " << i << " still runs";
        DWORD dwEnded = 0;
        GetExitCodeProcess(vec[i], &dwEnded);
        if (dwEnded != dwCode)
            return ::testing::AssertionFailure() << "child " << i << " ended with " << dwEnded;
    }
    return ::testing::AssertionSuccess();
}
