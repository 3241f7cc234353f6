// The application measured from outside: quillex.exe is started detached in
// a job, its dialog found by process and caption, and it is driven only
// through window messages, as a user would drive it. What it uses is counted
// from this process too, because the application's own counters (handle
// count, private bytes) read 0 under Wine.
#include "bench.h"

#include <tlhelp32.h>
#include <psapi.h>

#include "resource.h"

namespace {

enum
{
    APP_START_TIMEOUT_MS = 60000,
    APP_SEND_TIMEOUT_MS = 10000,
    APP_KILL_WAIT_MS = 20000,
    APP_EXIT_WAIT_MS = 10000,
    // The end of a run is visible from outside only as the Run button's
    // state, so that is polled at this period.
    APP_POLL_MS = 1,
    // Handle values are probed up to at least this one, and on until this
    // many values in a row are unused.
    APP_HANDLE_SCAN_MIN = 16384,
    APP_HANDLE_SCAN_GAP = 4096,
};

std::string WindowText(HWND hWnd)
{
    char szText[64] = "";
    DWORD_PTR dwLength = 0;
    if (!SendMessageTimeoutA(hWnd, WM_GETTEXT, sizeof(szText), reinterpret_cast<LPARAM>(szText), SMTO_NORMAL,
                             APP_SEND_TIMEOUT_MS, &dwLength))
        return std::string();
    return std::string(szText, dwLength < sizeof(szText) ? dwLength : 0);
}

struct WindowSearch
{
    DWORD dwProcessId;
    HWND hFound;
    DWORD dwCount;
};

BOOL CALLBACK CountChild(HWND, LPARAM lParam)
{
    ++reinterpret_cast<WindowSearch*>(lParam)->dwCount;
    return TRUE;
}

BOOL CALLBACK VisitTopLevel(HWND hWnd, LPARAM lParam)
{
    WindowSearch* pSearch = reinterpret_cast<WindowSearch*>(lParam);
    DWORD dwPid = 0;
    GetWindowThreadProcessId(hWnd, &dwPid);
    if (dwPid != pSearch->dwProcessId) return TRUE;
    ++pSearch->dwCount;
    EnumChildWindows(hWnd, CountChild, lParam);
    char szClass[16] = "";
    GetClassNameA(hWnd, szClass, sizeof(szClass));
    if (pSearch->hFound == nullptr && lstrcmpA(szClass, "#32770") == 0 && IsWindowVisible(hWnd) &&
        WindowText(hWnd) == "Quillex")
        pSearch->hFound = hWnd;
    return TRUE;
}

// Every handle value in use in the process: the value can be duplicated.
DWORD CountHandles(HANDLE hProcess)
{
    DWORD dwCount = 0;
    DWORD dwLastUsed = 0;
    for (DWORD dwValue = 4; dwValue <= APP_HANDLE_SCAN_MIN || dwValue - dwLastUsed <= APP_HANDLE_SCAN_GAP * 4;
         dwValue += 4)
    {
        HANDLE hCopy = nullptr;
        if (DuplicateHandle(hProcess, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(dwValue)),
                            GetCurrentProcess(), &hCopy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        {
            CloseHandle(hCopy);
            ++dwCount;
            dwLastUsed = dwValue;
        }
    }
    return dwCount;
}

}  // namespace

AppDriver::AppDriver()
    : m_hJob(nullptr), m_hProcess(nullptr), m_dwProcessId(0), m_hDlg(nullptr), m_dwIdleThreads(0)
{
}

AppDriver::~AppDriver()
{
    Stop();
}

bool AppDriver::Available()
{
#ifdef QUILLEX_APP
    return GetFileAttributesA((BinDir() + QUILLEX_APP).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    return false;
#endif
}

BOOL AppDriver::Start()
{
    Stop();
#ifdef QUILLEX_APP
    PROCESS_INFORMATION pi = {};
    bool bStarted = StartDetachedInJob(Quoted(BinDir() + QUILLEX_APP), &m_hJob, &pi);
    m_hProcess = pi.hProcess;
    m_dwProcessId = pi.dwProcessId;
    if (!bStarted || m_hJob == nullptr)
    {
        Stop();  // measured only in its job, so that nothing it starts outlives the benchmark
        return FALSE;
    }

    const double dDeadline = NowMs() + APP_START_TIMEOUT_MS;
    while ((m_hDlg = FindDialog()) == nullptr)
    {
        if (NowMs() > dDeadline || WaitForSingleObject(m_hProcess, 20) != WAIT_TIMEOUT)
        {
            Stop();
            return FALSE;
        }
    }
    m_dwIdleThreads = CountThreads();
    return TRUE;
#else
    return FALSE;
#endif
}

void AppDriver::Stop()
{
    if (m_hProcess != nullptr)
    {
        if (m_hDlg != nullptr) PostMessageA(m_hDlg, WM_COMMAND, IDCANCEL, 0);
        if (WaitForSingleObject(m_hProcess, APP_EXIT_WAIT_MS) == WAIT_TIMEOUT) TerminateProcess(m_hProcess, 99);
        WaitForSingleObject(m_hProcess, APP_EXIT_WAIT_MS);
        CloseHandle(m_hProcess);
        m_hProcess = nullptr;
    }
    if (m_hJob != nullptr)
    {
        CloseHandle(m_hJob);  // ends whatever the application left running
        m_hJob = nullptr;
    }
    m_hDlg = nullptr;
    m_dwProcessId = 0;
}

HWND AppDriver::FindDialog() const
{
    WindowSearch search = {m_dwProcessId, nullptr, 0};
    EnumWindows(VisitTopLevel, reinterpret_cast<LPARAM>(&search));
    return search.hFound;
}

DWORD AppDriver::CountThreads() const
{
    DWORD dwThreads = 0;
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32 pe = {};
    pe.dwSize = sizeof(pe);
    for (BOOL bMore = Process32First(hSnapshot, &pe); bMore; bMore = Process32Next(hSnapshot, &pe))
        if (pe.th32ProcessID == m_dwProcessId) dwThreads = pe.cntThreads;
    CloseHandle(hSnapshot);
    return dwThreads;
}

HWND AppDriver::OutputBox() const
{
    return m_hDlg != nullptr ? GetDlgItem(m_hDlg, IDC_OUTPUT) : nullptr;
}

Repetition AppDriver::RunOnce(const std::string& strCommand, double dDeadlineMs,
                              std::vector<double>* pvecRoundTrip, BoxWatch* pWatch)
{
    Repetition rep = {REP_FAILED, 0, true};
    if (m_hDlg == nullptr) return rep;
    HWND hRun = GetDlgItem(m_hDlg, IDOK);
    DWORD_PTR dwResult = 0;
    if (!SendMessageTimeoutA(GetDlgItem(m_hDlg, IDC_COMMAND), WM_SETTEXT, 0,
                             reinterpret_cast<LPARAM>(strCommand.c_str()), SMTO_NORMAL, APP_SEND_TIMEOUT_MS,
                             &dwResult))
        return rep;

    RoundTripProbe probe(pvecRoundTrip);
    const double dStart = NowMs();
    // Handled when this returns: the run has started and Run is disabled.
    if (!SendMessageTimeoutA(m_hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(hRun),
                             SMTO_NORMAL, APP_SEND_TIMEOUT_MS, &dwResult))
        return rep;
    // The round trips count from the end of the click: the click holds the
    // launch, which under Wine waits for the child to start.
    if (pvecRoundTrip != nullptr) probe.Start(m_hDlg);
    bool bEnded = false;
    while (!(bEnded = IsWindowEnabled(hRun) != FALSE) && NowMs() < dDeadlineMs)
    {
        if (pWatch != nullptr) pWatch->Sample();
        Sleep(APP_POLL_MS);
    }
    const double dEnd = NowMs();
    probe.Stop();
    if (pWatch != nullptr) pWatch->Sample();

    rep.nResult = bEnded ? REP_DONE : REP_TIMEOUT;
    rep.dMs = dEnd - dStart;
    if (!bEnded)
    {
        // Kill the run; an application that does not come back is restarted
        // for whatever is measured next.
        SendMessageTimeoutA(m_hDlg, WM_COMMAND, MAKEWPARAM(IDC_KILL, BN_CLICKED),
                            reinterpret_cast<LPARAM>(GetDlgItem(m_hDlg, IDC_KILL)), SMTO_NORMAL,
                            APP_SEND_TIMEOUT_MS, &dwResult);
        const double dKillDeadline = NowMs() + APP_KILL_WAIT_MS;
        while (!IsWindowEnabled(hRun) && NowMs() < dKillDeadline) Sleep(APP_POLL_MS);
        if (!IsWindowEnabled(hRun)) Start();
    }
    return rep;
}

std::string AppDriver::OutputText() const
{
    HWND hBox = OutputBox();
    DWORD_PTR dwLength = 0;
    if (hBox == nullptr ||
        !SendMessageTimeoutA(hBox, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, APP_SEND_TIMEOUT_MS, &dwLength))
        return std::string();
    std::string strText(static_cast<size_t>(dwLength) + 1, '\0');
    DWORD_PTR dwCopied = 0;
    if (!SendMessageTimeoutA(hBox, WM_GETTEXT, strText.size(), reinterpret_cast<LPARAM>(&strText[0]), SMTO_NORMAL,
                             APP_SEND_TIMEOUT_MS, &dwCopied))
        return std::string();
    strText.resize(static_cast<size_t>(dwCopied));
    return strText;
}

AppUsage AppDriver::Measure()
{
    AppUsage usage = {};
    if (m_hProcess == nullptr) return usage;
    // The last run's reader thread releases the runner after the end
    // announcement; its handles are gone when the thread is.
    const double dDeadline = NowMs() + APP_KILL_WAIT_MS;
    while (CountThreads() > m_dwIdleThreads && NowMs() < dDeadline) Sleep(APP_POLL_MS);

    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof(pmc);
    if (GetProcessMemoryInfo(m_hProcess, &pmc, sizeof(pmc)))
    {
        usage.cbWorkingSet = pmc.WorkingSetSize;
        usage.cbPrivate = pmc.PagefileUsage;
    }
    usage.dwHandles = CountHandles(m_hProcess);
    usage.dwThreads = CountThreads();
    WindowSearch search = {m_dwProcessId, nullptr, 0};
    EnumWindows(VisitTopLevel, reinterpret_cast<LPARAM>(&search));
    usage.dwWindows = search.dwCount;
    return usage;
}
