/*
 * Runs this same test program again under Wine with a Japanese locale and collects its results
 * through a named pipe. The parent creates the pipe, puts its name in the child's environment,
 * starts the child and reads until the pipe breaks. The child finds that name during static
 * initialization and adds a listener that writes each outcome into the pipe. The pipe has to exist
 * before the child starts, because the child tries to open it once and otherwise runs without
 * reporting.
 */
#include "runner/code_page_run.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "runner/test_support.h"

namespace {

// The child reports through a named pipe that it opens by the name in
// QUILLEX_REPORT_PIPE. The pipe breaks when the child ends, however it ends.
const char REPORT_PIPE_VARIABLE[] = "QUILLEX_REPORT_PIPE";

class PipeReporter : public ::testing::EmptyTestEventListener
{
public:
    explicit PipeReporter(HANDLE hPipe) : m_hPipe(hPipe) {}

private:
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (!result.failed()) return;
        // googletest gives a null file name when the location is unknown, hence the "?".
        Write(std::string("  ") + (result.file_name() ? result.file_name() : "?") + ":" +
              std::to_string(result.line_number()) + ": " + result.message() + "\n");
    }
    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        const ::testing::TestResult* pResult = info.result();
        const char* pszOutcome = pResult->Failed() ? "failed" : pResult->Skipped() ? "skipped" : "passed";
        // Count searches for the space, the outcome word and the newline written here, so the two
        // must change together.
        Write(std::string(info.test_suite_name()) + "." + info.name() + " " + pszOutcome + "\n");
    }
    void Write(const std::string& str)
    {
        DWORD dwWritten = 0;
        ::WriteFile(m_hPipe.Get(), str.data(), static_cast<DWORD>(str.size()), &dwWritten, nullptr);
    }

    ScopedPipe m_hPipe;
};

// A test program started with a report pipe reports into it from its start.
const bool g_bReporting = [] {
    // This runs before main, so the listener is in place before any test starts. The listener list
    // takes ownership of the reporter.
    char szPipe[MAX_PATH] = {};
    if (GetEnvironmentVariableA(REPORT_PIPE_VARIABLE, szPipe, sizeof(szPipe)) == 0) return false;
    HANDLE hPipe = CreateFileA(szPipe, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hPipe == INVALID_HANDLE_VALUE) return false;
    ::testing::UnitTest::GetInstance()->listeners().Append(new PipeReporter(hPipe));
    return true;
}();

// Wine's loader as a Windows path, or empty when this is not Wine; its
// Unix path in *pstrUnix.
std::string WineLoader(std::string* pstrUnix)
{
    char szLoader[MAX_PATH] = {};
    if (GetEnvironmentVariableA("WINELOADER", szLoader, sizeof(szLoader)) == 0) return std::string();
    *pstrUnix = szLoader;
    // This function is a Wine extension of kernel32, so it is looked up at run time; linking to it
    // directly would keep the program from loading on Windows.
    typedef WCHAR*(CDECL * DosFileName)(LPCSTR);
    DosFileName pfnDosFileName = reinterpret_cast<DosFileName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
    if (pfnDosFileName == nullptr) return std::string();
    WCHAR* pwszDos = pfnDosFileName(szLoader);
    if (pwszDos == nullptr) return std::string();
    char szDos[MAX_PATH] = {};
    WideCharToMultiByte(CP_ACP, 0, pwszDos, -1, szDos, sizeof(szDos), nullptr, nullptr);
    // Wine allocates the returned name on the process heap and leaves freeing it to the caller.
    HeapFree(GetProcessHeap(), 0, pwszDos);
    return szDos;
}

// This process's environment without its locale, with these settings added.
std::string EnvironmentWith(const std::vector<std::string>& vecSettings)
{
    std::string strBlock;
    LPCH pEnv = GetEnvironmentStringsA();
    // The block is a run of null-terminated strings closed by an empty one, as in "A=1\0B=2\0\0".
    for (LPCH p = pEnv; *p; p += lstrlenA(p) + 1)
    {
        std::string strVar(p);
        // The "LC_" prefix has no "=", so it drops LC_ALL, LC_CTYPE and the rest; an inherited
        // value would otherwise compete with the locale added below.
        if (strVar.compare(0, 5, "LANG=") == 0 || strVar.compare(0, 3, "LC_") == 0 ||
            strVar.compare(0, 15, "WINEUSERLOCALE=") == 0)
            continue;
        strBlock.append(strVar).push_back('\0');
    }
    FreeEnvironmentStringsA(pEnv);
    for (const std::string& str : vecSettings) strBlock.append(str).push_back('\0');
    strBlock.push_back('\0');
    return strBlock;
}

// Waits for an overlapped operation on hPipe that its call left with
// dwError (ERROR_SUCCESS when it completed at once); FALSE with the error
// when it failed or did not end in time.
BOOL Finish(HANDLE hPipe, OVERLAPPED& ov, DWORD dwError, DWORD dwTimeoutMs, DWORD* pdwBytes, DWORD* pdwError)
{
    BOOL bDone = dwError == ERROR_SUCCESS;
    if (dwError == ERROR_IO_PENDING)
    {
        if (WaitForSingleObject(ov.hEvent, dwTimeoutMs) != WAIT_OBJECT_0)
        {
            // CancelIo only requests the cancellation. The waiting call after it keeps ov and the
            // caller's buffer alive until the system has finished with them.
            CancelIo(hPipe);
            GetOverlappedResult(hPipe, &ov, pdwBytes, TRUE);
            *pdwError = WAIT_TIMEOUT;
            return FALSE;
        }
        bDone = GetOverlappedResult(hPipe, &ov, pdwBytes, FALSE);
        dwError = bDone ? ERROR_SUCCESS : GetLastError();
    }
    else if (bDone)
    {
        GetOverlappedResult(hPipe, &ov, pdwBytes, FALSE);
    }
    *pdwError = dwError;
    // ERROR_PIPE_CONNECTED means the child opened the pipe before the connect call, which is as
    // good as a completed connect.
    return bDone || dwError == ERROR_PIPE_CONNECTED;
}

}  // namespace

size_t CodePageRun::Count(const char* pszOutcome) const
{
    const std::string strNeedle = std::string(" ") + pszOutcome + "\n";
    size_t n = 0;
    // Stepping one past each hit keeps find from returning the same one again.
    for (size_t nPos = 0; (nPos = strReport.find(strNeedle, nPos)) != std::string::npos; ++nPos) ++n;
    return n;
}

CodePageRun RunUnderCodePage932(const std::string& strFilter)
{
    CodePageRun run;
    std::string strUnixLoader;
    const std::string strLoader = WineLoader(&strUnixLoader);
    // bRan stays false only here. Later failures leave it true and set strError, so a caller needs
    // to look at both.
    if (strLoader.empty()) return run;
    run.bRan = true;

    char szPipe[96];
    wsprintfA(szPipe, "\\\\.\\pipe\\quillex-cp932-%lu-%lu", GetCurrentProcessId(), GetTickCount());
    // Overlapped mode is what lets Finish put a time limit on connecting and reading.
    HANDLE hPipeRaw = CreateNamedPipeA(szPipe, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 4096, 0, nullptr);
    if (hPipeRaw == INVALID_HANDLE_VALUE)
    {
        run.strError = "no report pipe: error " + std::to_string(GetLastError());
        return run;
    }
    TestHandle hPipe(hPipeRaw);
    TestHandle hEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov = {};
    ov.hEvent = hEvent.get();
    const DWORD dwConnect = ConnectNamedPipe(hPipe.get(), &ov) ? ERROR_SUCCESS : GetLastError();

    char szSelf[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szSelf, MAX_PATH);
    std::string strCommandLine =
        "\"" + strUnixLoader + "\" \"" + szSelf + "\" --gtest_filter=" + strFilter + " --gtest_brief=1";
    std::string strEnvironment = EnvironmentWith(
        {"LANG=ja_JP.UTF-8", "LC_ALL=ja_JP.UTF-8", std::string(REPORT_PIPE_VARIABLE) + "=" + szPipe});
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessRetrying(strLoader.c_str(), &strCommandLine[0], nullptr, nullptr, FALSE, 0,
                               &strEnvironment[0], nullptr, &si, &pi))
    {
        run.strError = strLoader + ": error " + std::to_string(GetLastError());
        return run;
    }
    // What Wine returns for a Unix program is not the Windows process that
    // the loader starts; the pipe tells when that one has ended.
    TestHandle hProcess(pi.hProcess);
    TestHandle hThread(pi.hThread);

    DWORD dwBytes = 0;
    DWORD dwError = 0;
    if (!Finish(hPipe.get(), ov, dwConnect, 60000, &dwBytes, &dwError))
    {
        run.strError = "the test program under code page 932 did not report (error " + std::to_string(dwError) + ")";
        return run;
    }
    for (;;)
    {
        char buf[1024];
        ResetEvent(ov.hEvent);
        const DWORD dwRead = ReadFile(hPipe.get(), buf, sizeof(buf), nullptr, &ov) ? ERROR_SUCCESS : GetLastError();
        // The five minutes apply to each read, not to the whole run, so a child that keeps
        // reporting may take longer.
        if (!Finish(hPipe.get(), ov, dwRead, 300000, &dwBytes, &dwError)) break;
        run.strReport.append(buf, dwBytes);
    }
    // A broken pipe is the normal end of the report. After any other error, strReport still holds
    // what arrived before it.
    if (dwError != ERROR_BROKEN_PIPE)
        run.strError = "the report did not end with the program (error " + std::to_string(dwError) + ")";
    return run;
}
