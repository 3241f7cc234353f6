// The floods measured inside the benchmark's own process: the plain pipe
// drains that set the reference, the runner with a counting OnOutput, and the
// output-box sink into a visible box on this process's user interface thread.
#include "bench.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "helpers/numbered_lines.h"
#include "platform/platform.h"
#include "runner/command_runner.h"

namespace {

// Each path produces a Repetition: it launches a child command, times it on the performance
// counter until its end is seen or a deadline passes, and checks what arrived. The drains learn of
// the end from a broken pipe, the counting runner from an event, and the box sink from a message
// handled in ParentProc, which sets two globals that the pumping loop reads. Threads beside the
// measured path send probe messages or end an overrunning job; each is joined before the stack
// objects it points to go away. The box functions must run on the thread that created the window.
const char BENCH_PARENT_CLASS[] = "QuillexBenchParent";
enum { PROBE_PERIOD_MS = 10, PROBE_SEND_TIMEOUT_MS = 5000 };
// How much of the box's end is compared with the end of the child's output.
enum { BENCH_TAIL_CHECK = 4096 };

// The full path goes to CreateProcess as the application name, so no search path decides which
// cmd.exe is measured.
std::string ProcessorPath()
{
    char szDir[MAX_PATH] = "";
    UINT n = GetSystemDirectoryA(szDir, MAX_PATH);
    return std::string(szDir, n) + "\\cmd.exe";
}

// Milliseconds left before a deadline, for a wait.
DWORD Remaining(double dDeadlineMs)
{
    // Rounded up, so a wait cannot end just short of the deadline: 12.3 ms left gives 13, and 0.4
    // gives 1. Zero therefore means the deadline has passed, which Sink uses to leave its loop.
    double d = dDeadlineMs - NowMs();
    return d <= 0 ? 0 : static_cast<DWORD>(d) + 1;
}

// Ends of the sink rows, recorded by the box's parent window.
bool g_bDone = false;
// Plain variables are enough here: ParentProc runs on the thread that owns the window, the same
// one that pumps in Sink.
double g_dDoneMs = 0;

LRESULT CALLBACK ParentProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_RUNNER_DONE)
    {
        // Stamped in the handler, so the time excludes whatever the pumping loop does before it
        // notices the flag.
        g_dDoneMs = NowMs();
        g_bDone = true;
        return 0;
    }
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

// A runner that only counts what it receives and signals its end.
class CountingRunner : public CommandRunner
{
public:
    // Both pointers are borrowed. The event and the counter must outlive the runner, which is why
    // CountingRunnerOnce deletes the runner before they leave scope.
    CountingRunner(HANDLE hDone, size_t* pnBytes)
        : CommandRunner(TRUE, nullptr, RF_KEEP_OBJECT), m_hDone(hDone), m_pnBytes(pnBytes)
    {
    }
    void OnOutput(const char* pszChunk) override
    {
        // A null chunk is the end announcement; anything else is a terminated string, counted by
        // its length.
        if (pszChunk == nullptr)
            SetEvent(m_hDone);
        else
            *m_pnBytes += std::strlen(pszChunk);
    }

private:
    HANDLE m_hDone;
    size_t* m_pnBytes;
};

// Ends a drain's job when the drain overruns its deadline.
struct DrainWatch
{
    HANDLE hJob;
    HANDLE hStop;
    DWORD dwWaitMs;
    volatile LONG bFired;
};

// Sleeps until the drain sets hStop or the wait runs out. Only a timeout ends the job, so a drain
// that finishes in time leaves bFired at 0. The DrainWatch lies on the stack of DrainOnce, which
// has to wait for this thread before it returns.
DWORD WINAPI DrainWatchThread(LPVOID pParam)
{
    DrainWatch* pWatch = static_cast<DrainWatch*>(pParam);
    if (WaitForSingleObject(pWatch->hStop, pWatch->dwWaitMs) == WAIT_TIMEOUT)
    {
        InterlockedExchange(&pWatch->bFired, 1);
        TerminateJobObject(pWatch->hJob, 1);
    }
    return 0;
}

}  // namespace

double NowMs()
{
    // The frequency is fixed while the system runs, so one query serves all calls. At 10,000,000
    // ticks a second, 25,000 ticks come out as 2.5 ms.
    static LARGE_INTEGER s_liFrequency = {};
    if (s_liFrequency.QuadPart == 0) QueryPerformanceFrequency(&s_liFrequency);
    LARGE_INTEGER liNow;
    QueryPerformanceCounter(&liNow);
    return static_cast<double>(liNow.QuadPart) * 1000.0 / static_cast<double>(s_liFrequency.QuadPart);
}

std::string FloodCommand(size_t nBytes)
{
    return Quoted(BinDir() + QUILLEX_BENCH_CHILD) + " bytes " + std::to_string(nBytes);
}

std::string ProgressCommand(size_t nBytes, bool bErase)
{
    return Quoted(BinDir() + QUILLEX_BENCH_CHILD) + " progress " + std::to_string(nBytes) + (bErase ? " erase" : "");
}

std::string StampedCommand(size_t nBytes)
{
    return Quoted(BinDir() + QUILLEX_BENCH_CHILD) + " stamped " + std::to_string(nBytes);
}

// Build the watch before its flood starts: m_nStart is what separates this flood's stamps from
// those of lines still in the box. The performance counter is shared by all processes, so the
// child's stamps can be compared with it directly. The lowest length starts at the limit so that
// the first shorter box replaces it.
BoxWatch::BoxWatch(HWND hBox) : m_hBox(hBox)
{
    LARGE_INTEGER liFreq;
    QueryPerformanceFrequency(&liFreq);
    m_dTicksPerMs = static_cast<double>(liFreq.QuadPart) / 1000.0;
    LARGE_INTEGER liNow;
    QueryPerformanceCounter(&liNow);
    m_nStart = liNow.QuadPart;
    DWORD_PTR dwLimit = 0;
    SendMessageTimeoutA(m_hBox, EM_GETLIMITTEXT, 0, 0, SMTO_NORMAL, PROBE_SEND_TIMEOUT_MS, &dwLimit);
    m_dwLimit = static_cast<DWORD>(dwLimit);
    m_dwLowestOnceFull = m_dwLimit;
}

// The length, the line count and the line are fetched by separate messages, so a box in another
// process can change in between. A line that no longer fits the expected form is passed over, and
// a call may well add no lag sample.
void BoxWatch::Sample()
{
    const double dNow = NowMs();
    if (dNow - m_dLastMs < 1) return;
    m_dLastMs = dNow;
    DWORD_PTR dwLength = 0, dwLines = 0;
    if (!SendMessageTimeoutA(m_hBox, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, PROBE_SEND_TIMEOUT_MS, &dwLength) ||
        !SendMessageTimeoutA(m_hBox, EM_GETLINECOUNT, 0, 0, SMTO_NORMAL, PROBE_SEND_TIMEOUT_MS, &dwLines))
        return;
    // Once full, within the per-chunk sink's own swing of two trim steps.
    if (dwLength + 3 * RUNNER_TRIM_STEP >= m_dwLimit) m_bFull = true;
    // Counted only after the box has been full, since every box is short while it first fills.
    if (m_bFull && dwLength < m_dwLowestOnceFull) m_dwLowestOnceFull = static_cast<DWORD>(dwLength);
    // The newest whole line: the last one may still be growing.
    for (DWORD_PTR n = 2; n <= 3 && n <= dwLines; ++n)
    {
        // EM_GETLINE takes the buffer's size from its first word and does not terminate the text.
        // Passing 127 of the 128 bytes leaves room for the terminator written below.
        char szLine[128] = {};
        *reinterpret_cast<WORD*>(szLine) = sizeof(szLine) - 1;
        DWORD_PTR dwCopied = 0;
        // Line indexes start at 0, so with 100 lines the last is 99 and this asks for 98, then 97.
        // The number, a space and the stamp take 8 + 1 + 16 = 25 characters; a line of fewer than
        // 26 may have its stamp cut off.
        if (!SendMessageTimeoutA(m_hBox, EM_GETLINE, dwLines - n, reinterpret_cast<LPARAM>(szLine), SMTO_NORMAL,
                                 PROBE_SEND_TIMEOUT_MS, &dwCopied) ||
            dwCopied < 26)
            continue;
        szLine[dwCopied] = '\0';
        unsigned long nNumber = 0;
        long long nStamp = 0;
        if (std::sscanf(szLine, "%8lu %16lld", &nNumber, &nStamp) != 2) continue;
        // No need to try the line before: it is older still.
        if (nStamp < m_nStart) return;  // the last flood's
        LARGE_INTEGER liNow;
        QueryPerformanceCounter(&liNow);
        m_vecLagMs.push_back(static_cast<double>(liNow.QuadPart - nStamp) / m_dTicksPerMs);
        return;
    }
}

DWORD WaitHandlingSent(HANDLE hObject, DWORD dwMilliseconds)
{
    // The time left is worked out anew on each pass, so a stream of sent messages cannot stretch
    // the wait beyond dwMilliseconds.
    const double dDeadline = NowMs() + dwMilliseconds;
    for (;;)
    {
        DWORD dwLeft = dwMilliseconds == INFINITE ? INFINITE : Remaining(dDeadline);
        DWORD dwWait = MsgWaitForMultipleObjects(1, &hObject, FALSE, dwLeft, QS_SENDMESSAGE);
        // With one handle, WAIT_OBJECT_0 is the object itself and the next value means a sent
        // message is pending. Everything else, timeout and failure included, goes back to the
        // caller.
        if (dwWait != WAIT_OBJECT_0 + 1) return dwWait;
        MSG msg;
        // Peeking is what delivers the pending sent messages to their window procedures. Posted
        // messages stay in the queue for the caller's own loop.
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

// The vector may be null as long as Start is not called, as in runs that want no round trips.
RoundTripProbe::RoundTripProbe(std::vector<double>* pvecSamples)
    : m_pvecSamples(pvecSamples), m_hTarget(nullptr), m_hStop(nullptr), m_hThread(nullptr)
{
}

// Covers early returns too: when Execute fails in Sink, the thread is ended here before the probe
// it points to is gone.
RoundTripProbe::~RoundTripProbe()
{
    Stop();
}

BOOL RoundTripProbe::Start(HWND hTarget)
{
    Stop();
    m_hTarget = hTarget;
    m_hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (m_hStop == nullptr) return FALSE;
    m_hThread = CreateThread(nullptr, 0, ProbeThread, this, 0, nullptr);
    return m_hThread != nullptr;
}

// Can be called repeatedly, and after a Start that failed halfway. The probe thread appends to the
// sample vector without a lock, so read the samples only after this returns.
void RoundTripProbe::Stop()
{
    if (m_hThread != nullptr)
    {
        SetEvent(m_hStop);
        WaitHandlingSent(m_hThread, INFINITE);
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    if (m_hStop != nullptr)
    {
        CloseHandle(m_hStop);
        m_hStop = nullptr;
    }
}

DWORD WINAPI RoundTripProbe::ProbeThread(LPVOID pParam)
{
    RoundTripProbe* pProbe = static_cast<RoundTripProbe*>(pParam);
    // The wait on the stop event is also the pacing: the first sample comes about 10 ms after the
    // start, and each later one 10 ms after the previous answer. A slow target thus gets fewer
    // samples, not a backlog.
    while (WaitForSingleObject(pProbe->m_hStop, PROBE_PERIOD_MS) == WAIT_TIMEOUT)
    {
        DWORD_PTR dwResult = 0;
        const double dStart = NowMs();
        SendMessageTimeoutA(pProbe->m_hTarget, WM_NULL, 0, 0, SMTO_NORMAL, PROBE_SEND_TIMEOUT_MS, &dwResult);
        pProbe->m_pvecSamples->push_back(NowMs() - dStart);
    }
    return 0;
}

Repetition DrainOnce(const std::string& strCommand, size_t nBytes, DWORD dwReadSize, double dDeadlineMs)
{
    Repetition rep = {REP_FAILED, 0, false};
    // The child and whatever it starts run in a job, so a drain that overruns
    // its deadline can be ended whole.
    ScopedHandle job(CreateJobObjectA(nullptr, nullptr));
    if (!job.Valid()) return rep;

    // The clock starts before the pipes and the process exist, so the launch is part of the
    // measured time.
    const double dStart = NowMs();
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    ScopedPipe outputRead, outputWrite, inputRead, inputWrite;
    if (!CreatePipe(outputRead.Out(), outputWrite.Out(), &sa, 0) ||
        !CreatePipe(inputRead.Out(), inputWrite.Out(), &sa, 0))
        return rep;
    // Both pipes were created inheritable for the child's ends. This process's ends must not be
    // inherited, or the child would itself hold the other side of its own input and output.
    SetHandleInformation(outputRead.Get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(inputWrite.Get(), HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inputRead.Get();
    si.hStdOutput = outputWrite.Get();
    si.hStdError = outputWrite.Get();
    PROCESS_INFORMATION pi = {};
    std::string strCommandLine = "cmd.exe /A /C " + strCommand;
    std::string strApplication = ProcessorPath();
    // Started suspended, so that it joins the job before it can run anything; what it starts
    // afterwards then belongs to the job as well.
    if (!CreateProcessA(strApplication.c_str(), &strCommandLine[0], nullptr, nullptr, TRUE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED, nullptr, nullptr, &si, &pi))
        return rep;
    ScopedHandle process(pi.hProcess);
    ScopedHandle thread(pi.hThread);
    AssignProcessToJobObject(job.Get(), process.Get());
    ResumeThread(thread.Get());
    inputRead.Close();
    // While this process still held a write end, the pipe would never break and the read loop
    // would not finish.
    outputWrite.Close();

    // At the deadline the job goes, the pipe breaks and the read below returns.
    DrainWatch watch = {job.Get(), CreateEventA(nullptr, TRUE, FALSE, nullptr), Remaining(dDeadlineMs), 0};
    ScopedHandle watchStop(watch.hStop);
    ScopedHandle watcher(CreateThread(nullptr, 0, DrainWatchThread, &watch, 0, nullptr));

    std::vector<char> vecBuffer(dwReadSize);
    size_t nTotal = 0;
    for (;;)
    {
        DWORD dwRead = 0;
        // A failed read is the normal end: it comes once the last write end has closed.
        if (!ReadFile(outputRead.Get(), vecBuffer.data(), dwReadSize, &dwRead, nullptr) || dwRead == 0) break;
        nTotal += dwRead;
    }
    const double dEnd = NowMs();
    SetEvent(watch.hStop);
    // The thread uses watch, a local, and bFired is final only once it has ended.
    if (watcher.Valid()) WaitForSingleObject(watcher.Get(), INFINITE);

    rep.nResult = watch.bFired ? REP_TIMEOUT : REP_DONE;
    rep.dMs = dEnd - dStart;
    rep.bOutputOk = nTotal == nBytes;
    return rep;
}

Repetition CountingRunnerOnce(size_t nBytes, double dDeadlineMs)
{
    Repetition rep = {REP_FAILED, 0, false};
    ScopedHandle done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!done.Valid()) return rep;
    size_t nCounted = 0;
    // Kept: the runner is this function's to destroy, never its reader's.
    CountingRunner* pRunner = new CountingRunner(done.Get(), &nCounted);
    const double dStart = NowMs();
    if (pRunner->Execute(FloodCommand(nBytes).c_str()) != EXEC_OK)
    {
        delete pRunner;
        return rep;
    }
    DWORD dwWait = WaitForSingleObject(done.Get(), Remaining(dDeadlineMs));
    const double dEnd = NowMs();
    if (dwWait != WAIT_OBJECT_0) pRunner->Kill();
    delete pRunner;  // waits for a reader that is still releasing the run
    rep.nResult = dwWait == WAIT_OBJECT_0 ? REP_DONE : REP_TIMEOUT;
    rep.dMs = dEnd - dStart;
    // Read after the delete, when no reader can still be adding to the count.
    rep.bOutputOk = nCounted == nBytes;
    return rep;
}

BoxWindow::BoxWindow() : m_hParent(nullptr), m_hBox(nullptr), m_hFont(nullptr)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = ParentProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = BENCH_PARENT_CLASS;
    // The result is not needed: for a second BoxWindow in the same process the class already
    // exists, and CreateWindowA finds it.
    RegisterClassA(&wc);
    m_hParent = CreateWindowA(BENCH_PARENT_CLASS, "Quillex benchmark", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40,
                              560, 300, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    if (m_hParent == nullptr) return;
    // The dialog's output box: its style, its limit and about its size and font.
    m_hBox = CreateWindowA("EDIT", "",
                           WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | WS_VSCROLL | ES_LEFT | ES_MULTILINE |
                               ES_AUTOVSCROLL | ES_AUTOHSCROLL,
                           10, 10, 520, 230, m_hParent, reinterpret_cast<HMENU>(1002), GetModuleHandleA(nullptr),
                           nullptr);
    if (m_hBox == nullptr) return;
    HDC hdc = GetDC(m_hParent);
    // Eight points in pixels, negative to ask for character height rather than cell height: at 96
    // dpi, 8 * 96 / 72 = 10.67, rounded to -11.
    int nHeight = -MulDiv(8, GetDeviceCaps(hdc, LOGPIXELSY), 72);
    ReleaseDC(m_hParent, hdc);
    m_hFont = CreateFontA(nHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                          CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FIXED_PITCH | FF_MODERN, "Courier New");
    if (m_hFont != nullptr) SendMessageA(m_hBox, WM_SETFONT, reinterpret_cast<WPARAM>(m_hFont), FALSE);
    SendMessageA(m_hBox, EM_LIMITTEXT, 32766, 0);
    ShowWindow(m_hParent, SW_SHOWNORMAL);
    UpdateWindow(m_hParent);
}

// Needs a valid box. Old and new text are the two halves of one run of lines, so they differ
// throughout. Filling the box, switching redraw and repainting stay outside the timed part. For an
// even count the upper of the two middle values is returned; without repetitions, 0.
double BoxWindow::FullBoxChangeMs(int nReps)
{
    const size_t nLimit = static_cast<size_t>(SendMessageA(m_hBox, EM_GETLIMITTEXT, 0, 0));
    const std::string strLines = NumberedLines(2 * nLimit);
    const std::string strOld = strLines.substr(0, nLimit);
    const std::string strNew = strLines.substr(nLimit);
    std::vector<double> vecMs;
    for (int i = 0; i < nReps; ++i)
    {
        SetWindowTextA(m_hBox, strOld.c_str());
        DefWindowProcA(m_hBox, WM_SETREDRAW, FALSE, 0);
        const double dStart = NowMs();
        SendMessageA(m_hBox, EM_SETSEL, 0, -1);
        SendMessageA(m_hBox, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(strNew.c_str()));
        vecMs.push_back(NowMs() - dStart);
        DefWindowProcA(m_hBox, WM_SETREDRAW, TRUE, 0);
        // Turning redraw back on paints nothing by itself, so the box is marked for repainting.
        InvalidateRect(m_hBox, nullptr, TRUE);
    }
    SetWindowTextA(m_hBox, "");
    std::sort(vecMs.begin(), vecMs.end());
    return vecMs.empty() ? 0 : vecMs[vecMs.size() / 2];
}

// The box goes with its parent. The font is deleted last because the control uses it without
// owning it.
BoxWindow::~BoxWindow()
{
    if (m_hParent != nullptr) DestroyWindow(m_hParent);
    if (m_hFont != nullptr) DeleteObject(m_hFont);
}

Repetition BoxWindow::SinkOnce(size_t nBytes, DWORD dwFlags, double dDeadlineMs,
                               std::vector<double>* pvecRoundTrip)
{
    return Sink(FloodCommand(nBytes), NumberedLines(nBytes), dwFlags, dDeadlineMs, pvecRoundTrip, nullptr);
}

Repetition BoxWindow::WatchedSinkOnce(size_t nBytes, DWORD dwFlags, double dDeadlineMs, BoxWatch* pWatch)
{
    // The stamps cannot be known in advance, so there is no expected text; with a watch, Sink does
    // not compare the box's end.
    return Sink(StampedCommand(nBytes), std::string(), dwFlags, dDeadlineMs, nullptr, pWatch);
}

Repetition BoxWindow::Sink(const std::string& strCommand, const std::string& strExpected, DWORD dwFlags,
                           double dDeadlineMs, std::vector<double>* pvecRoundTrip, BoxWatch* pWatch)
{
    Repetition rep = {REP_FAILED, 0, false};
    SetWindowTextA(m_hBox, "");
    // Must be cleared before Execute, or the previous run's end would stop the loop at once.
    g_bDone = false;
    RoundTripProbe probe(pvecRoundTrip);
    if (pvecRoundTrip != nullptr) probe.Start(m_hBox);

    const double dStart = NowMs();
    NotifyingRunner* pRunner = new NotifyingRunner(TRUE, m_hBox, dwFlags);
    if (pRunner->Execute(strCommand.c_str()) != EXEC_OK)
    {
        delete pRunner;
        return rep;
    }
    // From here the runner's reader destroys it after the end announcement.
    while (!g_bDone)
    {
        DWORD dwLeft = Remaining(dDeadlineMs);
        if (dwLeft == 0) break;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, dwLeft, QS_ALLINPUT);
        MSG msg;
        // The flag is tested before each message, so pumping stops right at the end announcement
        // and the probe does not sample an idle box for longer.
        while (!g_bDone && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
            if (pWatch != nullptr) pWatch->Sample();
        }
    }
    // Not ended: its reader has not announced, so the runner is still there
    // for Kill, which stops it and destroys it.
    if (!g_bDone) pRunner->Kill();
    probe.Stop();

    rep.nResult = g_bDone ? REP_DONE : REP_TIMEOUT;
    rep.dMs = (g_bDone ? g_dDoneMs : NowMs()) - dStart;
    if (g_bDone && pWatch != nullptr)
    {
        pWatch->Sample();
        rep.bOutputOk = true;
    }
    else if (g_bDone)
    {
        int nLength = GetWindowTextLengthA(m_hBox);
        std::string strBox(static_cast<size_t>(nLength) + 1, '\0');
        nLength = GetWindowTextA(m_hBox, &strBox[0], nLength + 1);
        strBox.resize(static_cast<size_t>(nLength));
        // The box holds far less than a large flood, so only the end can be compared: the last
        // 4096 bytes of a 100 KB flood, or the whole text when it is shorter than that.
        size_t nTail = std::min<size_t>(BENCH_TAIL_CHECK, strExpected.size());
        rep.bOutputOk = strBox.size() >= nTail &&
                        strBox.compare(strBox.size() - nTail, nTail, strExpected, strExpected.size() - nTail,
                                       nTail) == 0;
    }
    return rep;
}
