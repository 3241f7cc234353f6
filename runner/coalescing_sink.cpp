// The coalescing output-box sink: the pending model, and the batches that
// run on the box's thread (see coalescing_sink.h for the rules).
#include "runner/coalescing_sink.h"

#include <climits>
#include <cstring>
#include <vector>

#include "runner/box_text.h"
#include "runner/command_runner.h"
#include "runner/console_text.h"
#include "runner/process_lock.h"
#include "runner/run_state.h"

namespace {

// A batch takes about this much of the box's thread, so that the user's
// input and the box's painting never wait more than a frame; the first
// batch after a pause goes at once. While output flows, most of what a
// batch puts in is trimmed again before the end: the next batch leaves the
// thread to the user for twice as long as the last one and the box's
// painting after it took, at least a frame and at most COALESCE_MAX_GAP_MS,
// so that most of the user's messages find the thread free and the box is
// still well within a quarter of a second of the output.
enum { COALESCE_BATCH_MS = 8, COALESCE_MAX_BATCH_MS = 12, COALESCE_FRAME_MS = 16, COALESCE_MAX_GAP_MS = 100 };
// A batch costs what its characters cost plus what does not depend on them
// (taking the box out of sight and back, and above all a trim, after which
// the edit control lays out all of its text again). Both are measured as
// batches go; a batch gets what is left of its time for its characters,
// and never less time than its fixed part takes, so that a full box still
// catches up.
enum { COALESCE_MIN_PIECE = 1024 };
// What batches assume until they have measured the box.
const double COALESCE_FIRST_MS_PER_CHAR = 1.0 / 512;
const double COALESCE_FIRST_FIXED_MS = 2.0;
// The box's timer for the next batch: far from the small numbers the edit
// control itself uses.
const UINT_PTR COALESCE_TIMER_ID = 0x51C0A1E5;

const char BOX_PROPERTY[] = "Quillex.CoalescingSink";
// wParam of a WM_RUNNER_BATCH the box's procedure posts itself for the next
// batch of output that has ended; a wake from a reader carries 0, and the
// reader's wake at the end of the output BATCH_FINAL: what is still pending
// then goes without waiting for the timer of the flowing output.
const WPARAM BATCH_AT_ONCE = 1;
const WPARAM BATCH_FINAL = 2;

// Guards every box's list of sinks and the fitting of the box's procedure.
ProcessLock g_sinkLock;

double NowMs();

// The procedure the coalescing sink gives a box, for the box's life: it
// runs the batches on the box's thread. It is never taken off before the
// box goes (another procedure may have been put on top of it meanwhile),
// and then passes everything else on unchanged.
struct BoxHook
{
    WNDPROC pfnPrevious = nullptr;
    bool bUnicode = false;
    // The sinks that feed this box, each holding a reference to its run
    // (g_sinkLock).
    std::vector<CoalescingSink*> vecSinks;
    // The box's thread only.
    bool bTimer = false;
    bool bAtOnceQueued = false;  // a BATCH_AT_ONCE is on its way
    DWORD dwLastBatchEnd = 0;
    DWORD dwGapMs = COALESCE_FRAME_MS;  // between batches of flowing output
    double dPaintMs = 0;                 // the box's last WM_PAINT
};

BoxHook* HookOf(HWND hBox) { return static_cast<BoxHook*>(GetPropA(hBox, BOX_PROPERTY)); }

LRESULT CallPrevious(BoxHook* pHook, HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    return pHook->bUnicode ? CallWindowProcW(pHook->pfnPrevious, hWnd, uMsg, wParam, lParam)
                           : CallWindowProcA(pHook->pfnPrevious, hWnd, uMsg, wParam, lParam);
}

// One batch for every sink of the box; the next one comes by the box's
// timer, which the system delivers after input and painting.
void RunBatches(HWND hBox, BoxHook* pHook)
{
    for (;;)
    {
        const double dStart = NowMs();
        std::vector<CoalescingSink*> vecSinks;
        {
            Locked lock(g_sinkLock);
            vecSinks = pHook->vecSinks;
            for (CoalescingSink* pSink : vecSinks) pSink->Run().AddRef();
        }
        bool bMore = false;
        bool bFlowing = false;  // more of some output that has not ended yet
        for (CoalescingSink* pSink : vecSinks)
        {
            RunState& run = pSink->Run();
            bool bFinal = false;
            if (pSink->RunBatch(COALESCE_BATCH_MS, bFinal))
            {
                bMore = true;
                if (!bFinal) bFlowing = true;
            }
            run.Release();  // may free the sink
        }
        // A handler of the box's notifications may have destroyed the box.
        if (!IsWindow(hBox) || HookOf(hBox) != pHook) return;
        pHook->dwLastBatchEnd = GetTickCount();
        const double dGap = 2 * (NowMs() - dStart + pHook->dPaintMs);
        pHook->dwGapMs = dGap < COALESCE_FRAME_MS    ? DWORD(COALESCE_FRAME_MS)
                         : dGap > COALESCE_MAX_GAP_MS ? DWORD(COALESCE_MAX_GAP_MS)
                                                      : static_cast<DWORD>(dGap);
        if (!bMore) return;
        if (!bFlowing)
        {
            // Once the output has ended nothing is worth waiting for but the
            // user and whatever else the thread has to do: the next batch
            // follows at once while nothing waits (a round through the
            // message loop costs a good part of a batch), and behind what
            // is posted or sent otherwise.
            const DWORD dwWaiting = HIWORD(GetQueueStatus(QS_INPUT | QS_POSTMESSAGE | QS_SENDMESSAGE));
            if (dwWaiting == 0) continue;
            if (!(dwWaiting & QS_INPUT) && PostMessageA(hBox, WM_RUNNER_BATCH, BATCH_AT_ONCE, 0))
            {
                pHook->bAtOnceQueued = true;
                return;
            }
        }
        if (SetTimer(hBox, COALESCE_TIMER_ID, pHook->dwGapMs, nullptr) != 0) pHook->bTimer = true;
        return;
    }
}

// At the window's last message: the procedure before pfnSelf is the
// window's again, unless another has been put in front of ours since.
void StepAside(HWND hWnd, WNDPROC pfnSelf, WNDPROC pfnPrevious, bool bUnicode)
{
    const LONG_PTR nSelf = reinterpret_cast<LONG_PTR>(pfnSelf);
    if ((bUnicode ? GetWindowLongPtrW(hWnd, GWLP_WNDPROC) : GetWindowLongPtrA(hWnd, GWLP_WNDPROC)) != nSelf) return;
    if (bUnicode)
        SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(pfnPrevious));
    else
        SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(pfnPrevious));
}

LRESULT CALLBACK SinkBoxProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    BoxHook* pHook = HookOf(hWnd);
    if (pHook == nullptr) return DefWindowProcA(hWnd, uMsg, wParam, lParam);
    switch (uMsg)
    {
    case WM_RUNNER_BATCH:
    {
        if (wParam == BATCH_AT_ONCE)
        {
            pHook->bAtOnceQueued = false;
        }
        else if (pHook->bAtOnceQueued)
        {
            return 0;  // the batches follow each other already
        }
        else if (wParam == BATCH_FINAL && pHook->bTimer)
        {
            KillTimer(hWnd, COALESCE_TIMER_ID);
            pHook->bTimer = false;
        }
        if (pHook->bTimer) return 0;  // the timer runs the next batch
        DWORD dwSince = GetTickCount() - pHook->dwLastBatchEnd;
        if (wParam == 0 && dwSince < pHook->dwGapMs &&
            SetTimer(hWnd, COALESCE_TIMER_ID, pHook->dwGapMs - dwSince, nullptr) != 0)
        {
            pHook->bTimer = true;
            return 0;
        }
        RunBatches(hWnd, pHook);
        return 0;
    }
    case WM_PAINT:
    {
        // What showing a batch's text costs counts into the next gap.
        const double dStart = NowMs();
        LRESULT nResult = CallPrevious(pHook, hWnd, uMsg, wParam, lParam);
        if (HookOf(hWnd) == pHook) pHook->dPaintMs = NowMs() - dStart;
        return nResult;
    }
    case WM_TIMER:
        if (wParam != COALESCE_TIMER_ID) break;
        KillTimer(hWnd, COALESCE_TIMER_ID);
        pHook->bTimer = false;
        RunBatches(hWnd, pHook);
        return 0;
    case WM_NCDESTROY:
    {
        // The box's last message: its sinks let go of their runs, and the
        // procedure before this one is the box's again.
        std::vector<CoalescingSink*> vecSinks;
        {
            Locked lock(g_sinkLock);
            vecSinks.swap(pHook->vecSinks);
            for (CoalescingSink* pSink : vecSinks) pSink->LetGoOfBox();
            RemovePropA(hWnd, BOX_PROPERTY);
        }
        StepAside(hWnd, SinkBoxProc, pHook->pfnPrevious, pHook->bUnicode);
        for (CoalescingSink* pSink : vecSinks)
        {
            RunState& run = pSink->Run();
            pSink->BoxGone();
            run.Release();  // may free the sink
        }
        LRESULT nResult = CallPrevious(pHook, hWnd, uMsg, wParam, lParam);
        delete pHook;
        return nResult;
    }
    default:
        break;
    }
    return CallPrevious(pHook, hWnd, uMsg, wParam, lParam);
}

bool FitParent(HWND hBox);

// Puts pfnSelf in front of the window's procedure, in the window's own
// character set, with pHook (which keeps the previous procedure) as the
// window's property; with g_sinkLock held. False, pHook freed, if not.
template <typename Hook>
bool PutInFront(HWND hWnd, const char* pszProperty, WNDPROC pfnSelf, Hook* pHook)
{
    pHook->bUnicode = IsWindowUnicode(hWnd) != FALSE;
    // The previous procedure is known before the window's thread can call ours.
    pHook->pfnPrevious = reinterpret_cast<WNDPROC>(pHook->bUnicode ? GetWindowLongPtrW(hWnd, GWLP_WNDPROC)
                                                                   : GetWindowLongPtrA(hWnd, GWLP_WNDPROC));
    if (pHook->pfnPrevious == nullptr || !SetPropA(hWnd, pszProperty, pHook))
    {
        delete pHook;
        return false;
    }
    LONG_PTR nSelf = reinterpret_cast<LONG_PTR>(pfnSelf);
    LONG_PTR nOld = pHook->bUnicode ? SetWindowLongPtrW(hWnd, GWLP_WNDPROC, nSelf)
                                    : SetWindowLongPtrA(hWnd, GWLP_WNDPROC, nSelf);
    if (nOld == 0)
    {
        RemovePropA(hWnd, pszProperty);
        delete pHook;
        return false;
    }
    pHook->pfnPrevious = reinterpret_cast<WNDPROC>(nOld);
    return true;
}

// Fits the box with the sink's procedure once; any thread of the process.
bool FitBox(HWND hBox)
{
    Locked lock(g_sinkLock);
    if (HookOf(hBox) != nullptr)
    {
        FitParent(hBox);
        return true;
    }
    if (!PutInFront(hBox, BOX_PROPERTY, SinkBoxProc, new BoxHook)) return false;
    FitParent(hBox);
    return true;
}

// A batch hides the box while it changes it: the edit control would
// otherwise redraw its scroll bar at every change, which costs more than the
// change itself under Wine. It is hidden as WM_SETREDRAW does it for a
// window that leaves that message to DefWindowProc (the visible bit alone,
// without the style-change messages that SetWindowLong sends), and the edit
// control ignores WM_SETREDRAW for its scroll bar. Host code sees the box as
// it really is, so that a host that hides the box then finds it hidden
// afterwards: what the batch did is told (WM_RUNNER_TRIMMED to the box, the
// box's EN_CHANGE to its parent, each once) when the box is back in sight.
// Bringing the box into sight and out again around each change would cost
// more than the changes themselves. Only where host code on the parent gets
// EN_CHANGE before the sink's procedure can hold it back does the box come
// back in sight around that host code, by thread hooks.
struct BatchView
{
    HWND hBox;
    bool bHidden;      // the batch has taken the box out of sight right now
    bool bHostHid;     // host code hid the box during the batch
    int nHostDepth;
    bool bShownForHost;  // the outermost host code runs with the box back in sight
    bool bHoldChange;  // the parent's procedure holds the box's EN_CHANGE back
    bool bChanged;     // ... and has held one back
    BatchView* pOuter;
};
thread_local BatchView* t_pView = nullptr;

void HostCodeBegins(BatchView* pView)
{
    if (pView->nHostDepth++ != 0 || !pView->bHidden) return;
    DefWindowProcW(pView->hBox, WM_SETREDRAW, TRUE, 0);
    pView->bHidden = false;
    pView->bShownForHost = true;
}

// Host code has returned: a box its host hid stays so; otherwise it goes
// out of sight again at once, so that what the edit control and the batch
// do next (scrolling to the caret, the next change) draws nothing.
void HostCodeEnds(BatchView* pView)
{
    if (--pView->nHostDepth != 0 || !pView->bShownForHost) return;
    pView->bShownForHost = false;
    if (pView->bHostHid || !IsWindow(pView->hBox)) return;
    if (!(GetWindowLongW(pView->hBox, GWL_STYLE) & WS_VISIBLE))
    {
        pView->bHostHid = true;
        return;
    }
    DefWindowProcW(pView->hBox, WM_SETREDRAW, FALSE, 0);
    pView->bHidden = true;
}

// Before the batch changes the text: out of sight, unless the host hid it.
void HideForChange(BatchView* pView, bool bWasVisible)
{
    if (!bWasVisible || pView->bHidden || pView->bHostHid || !IsWindow(pView->hBox)) return;
    if (!(GetWindowLongW(pView->hBox, GWL_STYLE) & WS_VISIBLE)) return;
    DefWindowProcW(pView->hBox, WM_SETREDRAW, FALSE, 0);
    pView->bHidden = true;
}

bool IsChangeNotification(HWND hBox, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    return uMsg == WM_COMMAND && HIWORD(wParam) == EN_CHANGE && reinterpret_cast<HWND>(lParam) == hBox;
}

// A thread hook's message (CWPSTRUCT before it is handled, CWPRETSTRUCT
// after) is the box's EN_CHANGE during a batch.
template <typename HookMessage>
bool IsBatchChange(int nCode, LPARAM lParam)
{
    const HookMessage* p = reinterpret_cast<const HookMessage*>(lParam);
    return nCode == HC_ACTION && t_pView != nullptr &&
           IsChangeNotification(t_pView->hBox, p->message, p->wParam, p->lParam);
}

LRESULT CALLBACK BeforeMessage(int nCode, WPARAM wParam, LPARAM lParam)
{
    if (IsBatchChange<CWPSTRUCT>(nCode, lParam)) HostCodeBegins(t_pView);
    return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

LRESULT CALLBACK AfterMessage(int nCode, WPARAM wParam, LPARAM lParam)
{
    if (IsBatchChange<CWPRETSTRUCT>(nCode, lParam)) HostCodeEnds(t_pView);
    return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

// The box's EN_CHANGE reaches host code through the procedure of the box's
// parent. Where that parent is on the box's thread, the sink gives it a
// procedure of its own, for the parent's life, that brackets the box's
// EN_CHANGE during a batch and passes everything else on unchanged: thread
// hooks would see the same, but under Wine every message the thread sends
// while one is set costs a round trip to the server, which makes each
// change of the box several times dearer than the change itself. Where the
// parent is elsewhere, a batch sets the hooks instead.
const char PARENT_PROPERTY[] = "Quillex.CoalescingSink.Parent";

struct ParentHook
{
    WNDPROC pfnPrevious = nullptr;
    bool bUnicode = false;
};

ParentHook* ParentHookOf(HWND hParent) { return static_cast<ParentHook*>(GetPropA(hParent, PARENT_PROPERTY)); }

LRESULT CALLBACK SinkParentProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    ParentHook* pHook = ParentHookOf(hWnd);
    if (pHook == nullptr) return DefWindowProcA(hWnd, uMsg, wParam, lParam);
    auto Previous = [&]() {
        return pHook->bUnicode ? CallWindowProcW(pHook->pfnPrevious, hWnd, uMsg, wParam, lParam)
                               : CallWindowProcA(pHook->pfnPrevious, hWnd, uMsg, wParam, lParam);
    };
    if (uMsg == WM_NCDESTROY)
    {
        {
            Locked lock(g_sinkLock);
            RemovePropA(hWnd, PARENT_PROPERTY);
        }
        StepAside(hWnd, SinkParentProc, pHook->pfnPrevious, pHook->bUnicode);
        LRESULT nResult = Previous();
        delete pHook;
        return nResult;
    }
    // Held back when this procedure comes first; otherwise host code has seen
    // the notification already, and the batch's hooks brought the box into
    // sight for it.
    BatchView* pView = t_pView;
    if (pView == nullptr || !pView->bHoldChange || !IsChangeNotification(pView->hBox, uMsg, wParam, lParam))
        return Previous();
    pView->bChanged = true;  // told when the batch is done
    return 0;
}

// With g_sinkLock held: the box's parent gets the procedure above once, if
// it is on the box's thread.
bool FitParent(HWND hBox)
{
    HWND hParent = GetParent(hBox);
    if (hParent == nullptr || GetWindowThreadProcessId(hParent, nullptr) != GetWindowThreadProcessId(hBox, nullptr))
        return false;
    if (ParentHookOf(hParent) != nullptr) return true;
    return PutInFront(hParent, PARENT_PROPERTY, SinkParentProc, new ParentHook);
}

// On the box's thread: how its EN_CHANGE reaches host code on this thread.
enum ParentRoute
{
    PARENT_ELSEWHERE,    // the parent is on another thread, or there is none
    PARENT_SINK_FIRST,   // through the parent's procedure above first
    PARENT_HOST_FIRST,   // the parent lacks it, or host code has put a procedure of its own on top of it
};

ParentRoute RouteOfChange(HWND hBox)
{
    HWND hParent = GetParent(hBox);
    if (hParent == nullptr || GetWindowThreadProcessId(hParent, nullptr) != GetCurrentThreadId())
        return PARENT_ELSEWHERE;
    Locked lock(g_sinkLock);
    ParentHook* pHook = ParentHookOf(hParent);
    if (pHook == nullptr) return PARENT_HOST_FIRST;
    LONG_PTR nTop = pHook->bUnicode ? GetWindowLongPtrW(hParent, GWLP_WNDPROC) : GetWindowLongPtrA(hParent, GWLP_WNDPROC);
    return nTop == reinterpret_cast<LONG_PTR>(SinkParentProc) ? PARENT_SINK_FIRST : PARENT_HOST_FIRST;
}

size_t AnsiBytes(const wchar_t* pwsz, size_t nChars)
{
    if (nChars == 0) return 0;
    int n = WideCharToMultiByte(CP_ACP, 0, pwsz, static_cast<int>(nChars), nullptr, 0, nullptr, nullptr);
    return n > 0 ? static_cast<size_t>(n) : nChars;
}

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

double NowMs()
{
    LARGE_INTEGER liFreq, liNow;
    QueryPerformanceFrequency(&liFreq);
    QueryPerformanceCounter(&liNow);
    return static_cast<double>(liNow.QuadPart) * 1000.0 / static_cast<double>(liFreq.QuadPart);
}

}  // namespace

// What one batch puts into the box.
struct CoalescingSink::Piece
{
    DWORD dwTrim = 0;   // characters off the front of the box first
    bool bCut = false;  // then the box's text from dwCutFrom on (a redrawn line)
    DWORD dwCutFrom = 0;
    DWORD dwCutOwn = 0;  // of which the sink's own text, before anything the user typed
    std::wstring strText;
};

CoalescingSink::CoalescingSink(RunState& run, HWND hBox, DWORD dwFlags, const std::string& strTag)
    : m_run(run), m_hBox(hBox), m_dwFlags(dwFlags), m_strTag(strTag),
      m_strWideTag(strTag.begin(), strTag.end()),  // ASCII
      m_dMsPerChar(COALESCE_FIRST_MS_PER_CHAR), m_dFixedMs(COALESCE_FIRST_FIXED_MS)
{
    InitializeCriticalSection(&m_cs);
}

CoalescingSink::~CoalescingSink() { DeleteCriticalSection(&m_cs); }

CoalescingSink* CoalescingSink::Create(RunState& run, HWND hBox, DWORD dwFlags, const std::string& strTag)
{
    if (!IsWindow(hBox)) return nullptr;
    CoalescingSink* pSink = new CoalescingSink(run, hBox, dwFlags, strTag);
    pSink->m_dwBoxThread = GetWindowThreadProcessId(hBox, nullptr);
    pSink->m_hBoxThread = ScopedHandle(Platform::OpenThread(SYNCHRONIZE, pSink->m_dwBoxThread));
    pSink->m_hDrained = ScopedHandle(Platform::CreateEventA(TRUE, FALSE));
    if (!pSink->m_hBoxThread.Valid() || !pSink->m_hDrained.Valid() || !FitBox(hBox))
    {
        delete pSink;
        return nullptr;
    }
    pSink->m_dwLimit = static_cast<DWORD>(SendMessageW(hBox, EM_GETLIMITTEXT, 0, 0));
    int nLength = GetWindowTextLengthW(hBox);
    if (nLength > 0)
    {
        std::vector<wchar_t> vecText(static_cast<size_t>(nLength) + 1, L'\0');
        int n = GetWindowTextW(hBox, vecText.data(), nLength + 1);
        if (n > 0) pSink->m_strBox.assign(vecText.data(), static_cast<size_t>(n));
    }
    pSink->m_nInBox = pSink->m_strBox.size();
    // A Unicode box the reader's text goes into as decoded; it counts UTF-16
    // characters, as the per-chunk sink then does too.
    pSink->m_bUnicode = (dwFlags & RF_UNICODE_BOX) != 0 && IsWindowUnicode(hBox);
    pSink->m_bDoubleByte = !pSink->m_bUnicode && IsDoubleByteCodePage(CP_ACP);
    pSink->m_nBoxBytes = pSink->m_bDoubleByte ? AnsiBytes(pSink->m_strBox.data(), pSink->m_strBox.size())
                                              : pSink->m_strBox.size();
    RunnerLineBreakRules(pSink->m_bLfBreaks, pSink->m_bCrBreaks);
    if (dwFlags & RF_TERMINAL)
    {
        const std::wstring& strBox = pSink->m_strBox;
        auto EndsWith = [&](const wchar_t* pwsz) {
            size_t n = std::wcslen(pwsz);
            return strBox.size() >= n && strBox.compare(strBox.size() - n, n, pwsz) == 0;
        };
        const bool bAtLineStart = strBox.empty() || EndsWith(L"\r\n") || (pSink->m_bLfBreaks && EndsWith(L"\n")) ||
                                  (pSink->m_bCrBreaks && EndsWith(L"\r"));
        pSink->m_pTerminal.reset(new TerminalText<wchar_t>((dwFlags & RF_PREFIX_LINES) ? pSink->m_strWideTag : L"",
                                                           pSink->m_bLfBreaks, bAtLineStart, CP_ACP));
    }
    return pSink;
}

void CoalescingSink::Coalesce(const char* pszText)
{
    // The box's procedure holds the run from the first output on, until the
    // output ends, the run is stopped or the box goes.
    bool bNoBox = false;
    if (!m_bHoldSettled.load(std::memory_order_acquire))
    {
        Locked lock(g_sinkLock);
        if (!m_bRegistered && !m_bClosed)
        {
            BoxHook* pHook = HookOf(m_hBox);
            if (pHook == nullptr)
            {
                bNoBox = true;
            }
            else
            {
                m_run.AddRef();
                pHook->vecSinks.push_back(this);
                m_bRegistered = true;
                m_bHoldSettled.store(true, std::memory_order_release);
            }
        }
    }

    // The terminal model tags its lines itself.
    const bool bPrefix = (m_dwFlags & RF_PREFIX_LINES) != 0 && !m_pTerminal;
    bool bWake = false;
    EnterCriticalSection(&m_cs);
    if (bNoBox) m_bBoxGone = true;
    if (m_bStopped || m_bBoxGone)
    {
        LeaveCriticalSection(&m_cs);
        return;
    }
    auto BoxLength = [this]() { return m_strBox.size() - m_nBoxStart; };
    auto EndsWith = [&](const wchar_t* pwsz) {
        size_t n = std::wcslen(pwsz);
        return BoxLength() >= n && m_strBox.compare(m_strBox.size() - n, n, pwsz) == 0;
    };
    // Exactly the per-chunk sink's steps, applied to its box.
    auto TrimStep = [&]() {
        size_t n = BoxLength() < size_t(RUNNER_TRIM_STEP) ? BoxLength() : size_t(RUNNER_TRIM_STEP);
        size_t nFromBox = n < m_nInBox ? n : m_nInBox;
        m_dwDrop += static_cast<DWORD>(nFromBox);
        m_nInBox -= nFromBox;
        size_t nBytes = m_bDoubleByte ? AnsiBytes(m_strBox.data() + m_nBoxStart, n) : n;
        m_nBoxBytes = m_nBoxBytes > nBytes ? m_nBoxBytes - nBytes : 0;
        m_nBoxStart += n;
    };
    auto Append = [&](const wchar_t* pwsz, size_t nChars) {
        // As much as the limit lets in, as the edit control itself does.
        size_t nRoom = m_dwLimit > BoxLength() ? m_dwLimit - BoxLength() : 0;
        if (nChars > nRoom)
        {
            if (nRoom > 0 && IsHighSurrogate(pwsz[nRoom - 1])) --nRoom;
            nChars = nRoom;
        }
        m_strBox.append(pwsz, nChars);
        m_nBoxBytes += m_bDoubleByte ? AnsiBytes(pwsz, nChars) : nChars;
    };

    // A line break cut across two reads: the carriage return is in the box,
    // the line feed comes now and ends that line.
    const bool bAfterCr = bPrefix && pszText[0] == '\n' && EndsWith(L"\r");
    // The text to append: the reader's own decoded text where it can be
    // taken as it is, otherwise a copy in m_strWork. Nothing is allocated
    // per chunk once the work copy has grown: a flood brings tens of
    // thousands of chunks a second.
    const wchar_t* pwszInsert = nullptr;
    size_t nChars = 0;
    size_t nInsert = 0;  // as the per-chunk sink counts it
    if (m_pTerminal)
    {
        nInsert = ThroughTerminal(pszText, pwszInsert, nChars);
    }
    else if (m_bUnicode)
    {
        // Every character as the reader decoded it; text of other origin
        // (the break marker, a chunk a derived sink changed) is ANSI.
        size_t nDecoded = 0;
        const wchar_t* pwszDecoded = DeliveredTextOf(pszText, &nDecoded);
        if (pwszDecoded != nullptr && !bPrefix)
        {
            pwszInsert = pwszDecoded;
            nChars = nDecoded;
        }
        else
        {
            if (pwszDecoded != nullptr)
                m_strWork.assign(pwszDecoded, nDecoded);
            else
                DecodeTextInto(pszText, std::strlen(pszText), CP_ACP, m_strWork);
            if (bPrefix) m_strWork = TagLines(m_strWork.c_str(), m_strWideTag, bAfterCr);
            pwszInsert = m_strWork.c_str();
            nChars = m_strWork.size();
        }
        nInsert = nChars;
    }
    else
    {
        std::string strTagged;
        if (bPrefix) strTagged = TagLines(pszText, m_strTag, bAfterCr);
        const char* pszInsert = bPrefix ? strTagged.c_str() : pszText;
        nInsert = std::strlen(pszInsert);
        DecodeTextInto(pszInsert, nInsert, CP_ACP, m_strWork);
        pwszInsert = m_strWork.c_str();
        nChars = m_strWork.size();
    }
    const DWORD dwNeeded = static_cast<DWORD>(nInsert + (bPrefix ? m_strTag.size() : 0));
    DWORD dwLen = static_cast<DWORD>(m_nBoxBytes);
    auto Step = [&]() {
        TrimStep();
        dwLen = dwLen > RUNNER_TRIM_STEP ? dwLen - RUNNER_TRIM_STEP : 0;
    };
    if (dwLen > m_dwLimit - RUNNER_TRIM_STEP) Step();
    while (m_dwLimit >= RUNNER_TRIM_STEP && dwLen > 0 && dwLen + dwNeeded > m_dwLimit) Step();
    if (bPrefix && !bAfterCr)
    {
        bool bLineStart = BoxLength() == 0 || EndsWith(L"\r\n") || (m_bLfBreaks && EndsWith(L"\n")) ||
                          (m_bCrBreaks && EndsWith(L"\r"));
        if (bLineStart) Append(m_strWideTag.data(), m_strWideTag.size());
    }
    Append(pwszInsert, nChars);
    // What the trim has passed is gone; keep the kept text compact.
    if (m_nBoxStart > 8192 && m_nBoxStart * 2 > m_strBox.size())
    {
        m_strBox.erase(0, m_nBoxStart);
        m_nBoxStart = 0;
    }
    if (!m_bWake && Waiting())
    {
        m_bWake = true;
        bWake = true;
    }
    LeaveCriticalSection(&m_cs);
    if (bWake) Wake(false);
}

void CoalescingSink::Wake(bool bFinal)
{
    // No reference travels with the message: the box's procedure finds its
    // sinks itself, so a queue thrown away with its thread loses nothing.
    if (PostMessageA(m_hBox, WM_RUNNER_BATCH, bFinal ? BATCH_FINAL : 0, 0)) return;
    EnterCriticalSection(&m_cs);
    m_bWake = false;  // the next output tries again
    LeaveCriticalSection(&m_cs);
}

size_t CoalescingSink::ThroughTerminal(const char* pszText, const wchar_t*& pwszInsert, size_t& nChars)
{
    if (pszText == nullptr)
    {
        m_pTerminal->Finish(m_edit);
    }
    else
    {
        // Every character as the reader decoded it, in a Unicode box.
        size_t nDecoded = 0;
        const wchar_t* pwszDecoded = m_bUnicode ? DeliveredTextOf(pszText, &nDecoded) : nullptr;
        if (pwszDecoded == nullptr)
        {
            DecodeTextInto(pszText, std::strlen(pszText), CP_ACP, m_strWork);
            pwszDecoded = m_strWork.data();
            nDecoded = m_strWork.size();
        }
        m_pTerminal->Feed(pwszDecoded, nDecoded, m_edit);
    }
    // The redrawn end of the line comes off the pending box; where that
    // reaches into what the real box holds, the next piece cuts it there.
    const size_t nLength = m_strBox.size() - m_nBoxStart;
    const size_t nErase = m_edit.nErase < nLength ? m_edit.nErase : nLength;
    if (nErase != 0)
    {
        m_nBoxBytes -= m_bDoubleByte ? AnsiBytes(m_strBox.data() + m_strBox.size() - nErase, nErase) : nErase;
        m_strBox.resize(m_strBox.size() - nErase);
        if (nLength - nErase < m_nInBox)
        {
            m_nCutOwn += m_nInBox - (nLength - nErase);
            m_nInBox = nLength - nErase;
            m_bCutTail = true;
        }
    }
    pwszInsert = m_edit.strText.c_str();
    nChars = m_edit.strText.size();
    return m_bDoubleByte ? AnsiBytes(pwszInsert, nChars) : nChars;
}

bool CoalescingSink::TakePiece(size_t nMaxChars, bool bAll, Piece& piece)
{
    const size_t nBoxLength = m_strBox.size() - m_nBoxStart;
    const size_t nWaiting = nBoxLength - m_nInBox;
    size_t nTake = nWaiting;
    if (!bAll && nTake > nMaxChars)
    {
        nTake = nMaxChars;
        if (IsHighSurrogate(m_strBox[m_nBoxStart + m_nInBox + nTake - 1])) --nTake;
    }
    DWORD dwTrim = m_dwDrop;
    if (nTake < nWaiting)
    {
        // Not the last piece: only what makes room for it goes, so the box
        // never gets shorter on the way.
        size_t nReal = m_dwDrop + m_nInBox;
        size_t nOver = nReal + nTake > m_dwLimit ? nReal + nTake - m_dwLimit : 0;
        if (nOver < dwTrim) dwTrim = static_cast<DWORD>(nOver);
    }
    piece.dwTrim = dwTrim;
    piece.bCut = m_bCutTail;
    piece.dwCutFrom = static_cast<DWORD>(m_dwDrop - dwTrim + m_nInBox);
    piece.dwCutOwn = static_cast<DWORD>(m_nCutOwn);
    m_bCutTail = false;
    m_nCutOwn = 0;
    piece.strText.assign(m_strBox, m_nBoxStart + m_nInBox, nTake);
    m_nInBox += nTake;
    m_dwDrop -= dwTrim;
    if (!Waiting())
    {
        m_bWake = false;
        if (m_bFinal) SetEvent(m_hDrained.Get());
    }
    return m_bWake;
}

void CoalescingSink::InsertIntoBox(const Piece& piece, bool bIgnoreStop, double* pdInsertMs)
{
    HWND hBox = m_hBox;
    if ((piece.dwTrim == 0 && !piece.bCut && piece.strText.empty()) || !IsWindow(hBox)) return;
    // A handler of the box's notifications may stop the run at any message;
    // from another thread a stop may come at any time.
    auto Box = [this, hBox, bIgnoreStop](UINT uMsg, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (!bIgnoreStop)
        {
            EnterCriticalSection(&m_cs);
            bool bStopped = m_bStopped;
            LeaveCriticalSection(&m_cs);
            if (bStopped || m_run.IsStopped()) return 0;
        }
        return SendMessageW(hBox, uMsg, wParam, lParam);
    };

    const bool bVisible = (GetWindowLongW(hBox, GWL_STYLE) & WS_VISIBLE) != 0;
    const ParentRoute route = RouteOfChange(hBox);
    BatchView view = {hBox, false, false, 0, false, route == PARENT_SINK_FIRST, false, t_pView};
    HHOOK hBefore = nullptr, hAfter = nullptr;
    if (bVisible)
    {
        HideForChange(&view, true);
        if (route == PARENT_HOST_FIRST)
        {
            hBefore = SetWindowsHookExW(WH_CALLWNDPROC, BeforeMessage, nullptr, GetCurrentThreadId());
            hAfter = SetWindowsHookExW(WH_CALLWNDPROCRET, AfterMessage, nullptr, GetCurrentThreadId());
        }
    }
    t_pView = &view;

    // The box's length in characters, whatever its code page: a Unicode
    // window tells it exactly, where an ANSI one may count bytes; there it is
    // where the caret stops at the end.
    const bool bUnicodeWindow = IsWindowUnicode(hBox) != FALSE;
    auto Length = [&]() -> DWORD {
        if (bUnicodeWindow) return static_cast<DWORD>(Box(WM_GETTEXTLENGTH, 0, 0));
        Box(EM_SETSEL, INT_MAX, INT_MAX);
        DWORD dwStart = 0, dwEnd = 0;
        Box(EM_GETSEL, reinterpret_cast<WPARAM>(&dwStart), reinterpret_cast<LPARAM>(&dwEnd));
        return dwEnd;
    };
    DWORD dwLen = Length();
    const DWORD dwLimit = static_cast<DWORD>(Box(EM_GETLIMITTEXT, 0, 0));
    DWORD dwTrimmed = 0;
    auto Trim = [&](DWORD dwCount) {
        if (dwCount > dwLen) dwCount = dwLen;
        if (dwCount == 0) return;
        HideForChange(&view, bVisible);
        Box(EM_SETSEL, 0, dwCount);
        Box(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
        dwTrimmed += dwCount;
        dwLen -= dwCount;
    };
    Trim(piece.dwTrim);
    // The line being redrawn, and what was typed after it, goes.
    DWORD dwRedrawn = DWORD(-1);
    const DWORD dwTrimmedBeforeCut = dwTrimmed;
    DWORD dwCutFrom = piece.dwCutFrom;
    if (piece.bCut && dwCutFrom < dwLen && dwLen - dwCutFrom > piece.dwCutOwn)
    {
        // The user typed after the line: a line break of theirs stays.
        std::vector<wchar_t> vecText(static_cast<size_t>(dwLen) + 1, L'\0');
        if (static_cast<DWORD>(Box(WM_GETTEXT, vecText.size(), reinterpret_cast<LPARAM>(vecText.data()))) >= dwLen)
            dwCutFrom = RedrawStart(vecText.data(), dwLen, dwCutFrom);
    }
    if (piece.bCut && dwCutFrom < dwLen)
    {
        HideForChange(&view, bVisible);
        Box(EM_SETSEL, dwCutFrom, dwLen);
        Box(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
        dwRedrawn = dwLen = dwCutFrom;
    }
    // Text typed into the box since the last batch does not push the newest
    // output past the limit either.
    const DWORD dwInsert = static_cast<DWORD>(piece.strText.size());
    while (dwLimit >= RUNNER_TRIM_STEP && dwLen > 0 && dwLen + dwInsert > dwLimit) Trim(RUNNER_TRIM_STEP);
    if (!piece.strText.empty())
    {
        HideForChange(&view, bVisible);
        Box(EM_SETSEL, dwLen, dwLen);
        Box(EM_SCROLLCARET, 0, 0);
        const double dStart = NowMs();
        Box(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(piece.strText.c_str()));
        if (pdInsertMs != nullptr) *pdInsertMs = NowMs() - dStart;
    }

    t_pView = view.pOuter;
    if (hAfter) UnhookWindowsHookEx(hAfter);
    if (hBefore) UnhookWindowsHookEx(hBefore);
    // Back in sight, and drawn once, unless its host hid it meanwhile.
    if (bVisible && !view.bHostHid && IsWindow(hBox))
    {
        if (view.bHidden) DefWindowProcW(hBox, WM_SETREDRAW, TRUE, 0);
        RedrawWindow(hBox, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME);
    }
    // Then what the batch did, to host code that may hide the box, stop the
    // run or destroy the box: the text has changed whatever comes next.
    if (dwTrimmed != 0 && IsWindow(hBox)) SendMessageW(hBox, WM_RUNNER_TRIMMED, dwTrimmed, 0);
    if (dwRedrawn != DWORD(-1) && IsWindow(hBox))
    {
        const DWORD dwTrimmedAfter = dwTrimmed - dwTrimmedBeforeCut;
        SendMessageW(hBox, WM_RUNNER_REDRAWN, dwRedrawn > dwTrimmedAfter ? dwRedrawn - dwTrimmedAfter : 0, 0);
    }
    if (view.bChanged && IsWindow(hBox))
        SendMessageW(GetParent(hBox), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(hBox), EN_CHANGE),
                     reinterpret_cast<LPARAM>(hBox));
}

bool CoalescingSink::RunBatch(DWORD dwBudgetMs, bool& bFinal)
{
    if (m_run.IsStopped()) return false;
    // A fixed part of more than half the budget gets as much again for the
    // characters, up to the most a batch may take.
    double dBudget = 2 * m_dFixedMs;
    if (dBudget < dwBudgetMs) dBudget = dwBudgetMs;
    if (dBudget > COALESCE_MAX_BATCH_MS) dBudget = COALESCE_MAX_BATCH_MS;
    const double dPiece = (dBudget - m_dFixedMs) / m_dMsPerChar;
    size_t nMax = dPiece < COALESCE_MIN_PIECE ? size_t(COALESCE_MIN_PIECE) : static_cast<size_t>(dPiece);
    Piece piece;
    EnterCriticalSection(&m_cs);
    if (m_bStopped || m_bBoxGone)
    {
        LeaveCriticalSection(&m_cs);
        return false;
    }
    if (m_dwLimit > COALESCE_MIN_PIECE && nMax > m_dwLimit) nMax = m_dwLimit;
    bool bMore = TakePiece(nMax, false, piece);
    bFinal = m_bFinal;
    LeaveCriticalSection(&m_cs);

    const double dStart = NowMs();
    double dInsertMs = 0;
    InsertIntoBox(piece, false, &dInsertMs);
    const double dTotalMs = NowMs() - dStart;
    // What the characters cost, from insertions long enough to tell, and
    // what the rest of the batch did.
    const size_t nChars = piece.strText.size();
    if (nChars >= 256 && dInsertMs > 0.05) m_dMsPerChar = (m_dMsPerChar + dInsertMs / nChars) / 2;
    if (nChars > 0 || piece.dwTrim > 0) m_dFixedMs = (m_dFixedMs + (dTotalMs - dInsertMs)) / 2;
    return bMore;
}

void CoalescingSink::Flush()
{
    Piece piece;
    EnterCriticalSection(&m_cs);
    bool bGo = !m_bStopped && !m_bBoxGone;
    if (bGo) TakePiece(0, true, piece);
    LeaveCriticalSection(&m_cs);
    if (bGo) InsertIntoBox(piece, false, nullptr);
}

void CoalescingSink::Stop()
{
    Piece piece;
    EnterCriticalSection(&m_cs);
    const bool bFirst = !m_bStopped;
    // On the box's thread, what the reader has delivered goes in first.
    const bool bFlush = bFirst && !m_bBoxGone && OnBoxThread();
    if (bFlush) TakePiece(0, true, piece);
    m_bStopped = true;
    LeaveCriticalSection(&m_cs);
    if (bFlush) InsertIntoBox(piece, true, nullptr);
    SetEvent(m_hDrained.Get());
    Close();
}

void CoalescingSink::Close()
{
    bool bRegistered = false;
    {
        Locked lock(g_sinkLock);
        bRegistered = m_bRegistered;
        m_bRegistered = false;
        m_bClosed = true;  // no later output registers again
        m_bHoldSettled.store(true, std::memory_order_release);
        BoxHook* pHook = bRegistered ? HookOf(m_hBox) : nullptr;
        if (pHook != nullptr)
        {
            for (size_t i = 0; i < pHook->vecSinks.size(); ++i)
                if (pHook->vecSinks[i] == this)
                {
                    pHook->vecSinks.erase(pHook->vecSinks.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
        }
    }
    // The caller holds a reference of its own: this is never the last.
    if (bRegistered) m_run.Release();
}

void CoalescingSink::LetGoOfBox()
{
    m_bRegistered = false;
    m_bClosed = true;
    m_bHoldSettled.store(true, std::memory_order_release);
}

void CoalescingSink::BoxGone()
{
    EnterCriticalSection(&m_cs);
    m_bBoxGone = true;
    LeaveCriticalSection(&m_cs);
    SetEvent(m_hDrained.Get());
}

bool CoalescingSink::Pending()
{
    EnterCriticalSection(&m_cs);
    bool bPending = !m_bStopped && !m_bBoxGone && Waiting();
    LeaveCriticalSection(&m_cs);
    return bPending;
}

size_t CoalescingSink::PendingChars()
{
    EnterCriticalSection(&m_cs);
    size_t n = m_strBox.size() - m_nBoxStart - m_nInBox;
    LeaveCriticalSection(&m_cs);
    return n;
}

void CoalescingSink::WaitDrained()
{
    // What the terminal model holds back shows now.
    if (m_pTerminal) Coalesce(nullptr);
    bool bWake = false;
    EnterCriticalSection(&m_cs);
    m_bFinal = true;
    const bool bPending = Waiting();
    if (bPending)
    {
        m_bWake = true;
        bWake = true;
    }
    LeaveCriticalSection(&m_cs);
    if (bWake) Wake(true);
    HANDLE ahWait[2] = {m_hDrained.Get(), m_hBoxThread.Get()};
    for (;;)
    {
        EnterCriticalSection(&m_cs);
        const bool bDone = m_bStopped || m_bBoxGone || !Waiting();
        if (!bDone) ResetEvent(m_hDrained.Get());
        LeaveCriticalSection(&m_cs);
        if (bDone || m_run.IsStopped()) return;
        // Set by the last batch, a stop and the box's end; the box's thread
        // ending leaves nobody to wait for.
        if (WaitForMultipleObjects(2, ahWait, FALSE, INFINITE) != WAIT_OBJECT_0) return;
    }
}

DWORD CoalescingSink::WaitFeeding(HANDLE hObject, DWORD dwMilliseconds)
{
    const DWORD dwStart = GetTickCount();
    for (;;)
    {
        Flush();
        DWORD dwElapsed = GetTickCount() - dwStart;
        DWORD dwLeft = dwMilliseconds == INFINITE ? INFINITE
                       : dwElapsed >= dwMilliseconds ? 0
                                                     : dwMilliseconds - dwElapsed;
        // Woken by the reader's wakes (posted to the box) and by messages
        // sent to this thread; other posted messages stay queued.
        DWORD dwWait = MsgWaitForMultipleObjects(1, &hObject, FALSE, dwLeft, QS_SENDMESSAGE | QS_POSTMESSAGE);
        if (dwWait != WAIT_OBJECT_0 + 1) return dwWait;
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        while (PeekMessageA(&msg, m_hBox, WM_RUNNER_BATCH, WM_RUNNER_BATCH, PM_REMOVE)) DispatchMessageA(&msg);
    }
}
