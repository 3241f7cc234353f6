// The coalescing output-box sink: the pending model, and the batches that
// run on the box's thread (see coalescing_sink.h for the rules).
#include "runner/coalescing_sink.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "runner/box_reading.h"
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
// While output flows, the box's thread shares the cores with the reader
// and the child, and a batch may take twice what the box's measured speed
// promised. Such a batch puts its text in in this many pieces and looks at
// the clock after each: a piece that took more than COALESCE_SLOWER times
// what was expected of it ends the batch, and so does one after which the
// next, expected to take as long, would end past COALESCE_MAX_BATCH_MS.
// Each piece trims what makes room for it, so the box stays full whenever
// the batch ends.
enum { COALESCE_PIECES = 3 };
const double COALESCE_SLOWER = 1.5;
// What batches assume until they have measured the box: a character, and
// what a piece takes besides its characters (a trim, above all).
const double COALESCE_FIRST_MS_PER_CHAR = 1.0 / 512;
const double COALESCE_FIRST_FIXED_MS = 1.0;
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
// wParam of the WM_RUNNER_BATCH a reader sends to ask whether the sink's
// procedure is still in the box's chain: it answers PROBE_ANSWER, which no
// edit control does.
const WPARAM BATCH_PROBE = 3;
const LRESULT PROBE_ANSWER = 0x51C0A1E5;
// A reader whose wake the box's thread has not answered for this long asks
// once more (the wake may have been lost) and looks at the box: its thread
// may have ended, host code may have cut the sink's procedure out. The
// question waits for the box's thread this long at most.
enum { COALESCE_CHECK_MS = 250, COALESCE_PROBE_MS = 50 };
// A stop from another thread waits this long at most for a batch under way
// to end (it handles messages sent to it meanwhile).
enum { COALESCE_STOP_WAIT_MS = 5000 };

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

// The message the box's procedure is passing on right now, on this thread.
struct Passing
{
    HWND hWnd;
    UINT uMsg;
    WPARAM wParam;
    LPARAM lParam;
    const Passing* pOuter;
};
thread_local const Passing* t_pPassing = nullptr;

LRESULT CallPrevious(BoxHook* pHook, HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    WNDPROC pfn = pHook->pfnPrevious;
    const Passing* p = t_pPassing;
    if (p != nullptr && p->hWnd == hWnd && p->uMsg == uMsg && p->wParam == wParam && p->lParam == lParam)
    {
        // The message came back from the procedure it was passed to: the
        // sink's procedure was fitted again over host code that still
        // calls it, so it is in the chain twice. The second time the
        // message goes on to the edit control's own procedure.
        pfn = reinterpret_cast<WNDPROC>(pHook->bUnicode ? GetClassLongPtrW(hWnd, GCLP_WNDPROC)
                                                        : GetClassLongPtrA(hWnd, GCLP_WNDPROC));
    }
    const Passing passing = {hWnd, uMsg, wParam, lParam, t_pPassing};
    t_pPassing = &passing;
    LRESULT nResult = pHook->bUnicode ? CallWindowProcW(pfn, hWnd, uMsg, wParam, lParam)
                                      : CallWindowProcA(pfn, hWnd, uMsg, wParam, lParam);
    t_pPassing = passing.pOuter;
    return nResult;
}

// The next batch at once, behind what is queued for the thread already.
bool PostBatchAtOnce(HWND hBox, BoxHook* pHook)
{
    if (pHook->bAtOnceQueued) return true;
    if (!Platform::Ops().PostMessageA(hBox, WM_RUNNER_BATCH, BATCH_AT_ONCE, 0)) return false;
    pHook->bAtOnceQueued = true;
    return true;
}

// The next batch in dwMs, by the box's timer. Where no timer can be had the
// batches go by the reader's wakes, which a reader repeats when one has not
// been answered for COALESCE_CHECK_MS: slower, but the box fills and the
// run ends. (A batch posted at once instead would come before the user's
// input every time, and a flood would keep the thread from it.)
void ScheduleBatch(HWND hBox, BoxHook* pHook, DWORD dwMs)
{
    if (Platform::Ops().SetTimer(hBox, COALESCE_TIMER_ID, dwMs, nullptr) != 0) pHook->bTimer = true;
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
            if (!(dwWaiting & QS_INPUT) && PostBatchAtOnce(hBox, pHook)) return;
        }
        ScheduleBatch(hBox, pHook, pHook->dwGapMs);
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
        if (wParam == BATCH_PROBE) return PROBE_ANSWER;  // still in the chain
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
        // A wake of flowing output within the gap after the last batch waits
        // for the rest of it; without a timer the batch runs now.
        DWORD dwSince = GetTickCount() - pHook->dwLastBatchEnd;
        if (wParam == 0 && dwSince < pHook->dwGapMs &&
            Platform::Ops().SetTimer(hWnd, COALESCE_TIMER_ID, pHook->dwGapMs - dwSince, nullptr) != 0)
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
    case EM_SETLIMITTEXT:
    {
        // A new limit holds from now on, for output the reader has already
        // handed over too, as the per-chunk sink reads it before each chunk.
        LRESULT nResult = CallPrevious(pHook, hWnd, uMsg, wParam, lParam);
        if (HookOf(hWnd) != pHook) return nResult;
        const DWORD dwLimit = static_cast<DWORD>(SendMessageW(hWnd, EM_GETLIMITTEXT, 0, 0));
        Locked lock(g_sinkLock);
        for (CoalescingSink* pSink : pHook->vecSinks) pSink->LimitChanged(dwLimit);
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

// The procedure in front of the window's chain.
LONG_PTR FrontProcedure(HWND hWnd, bool bUnicode)
{
    return bUnicode ? GetWindowLongPtrW(hWnd, GWLP_WNDPROC) : GetWindowLongPtrA(hWnd, GWLP_WNDPROC);
}

// True only when it is known that the box's chain of procedures no longer
// passes the sink's messages to its procedure: host code has put back a
// procedure it saved before the sink fitted its own. A box whose thread is
// too busy to answer within dwWaitMs tells nothing.
bool ProcedureCutOut(HWND hBox, DWORD dwWaitMs)
{
    if (HookOf(hBox) == nullptr) return false;
    if (FrontProcedure(hBox, IsWindowUnicode(hBox) != FALSE) == reinterpret_cast<LONG_PTR>(SinkBoxProc)) return false;
    if (GetWindowThreadProcessId(hBox, nullptr) == GetCurrentThreadId())
        return SendMessageW(hBox, WM_RUNNER_BATCH, BATCH_PROBE, 0) != PROBE_ANSWER;
    DWORD_PTR nAnswer = 0;
    if (!SendMessageTimeoutW(hBox, WM_RUNNER_BATCH, BATCH_PROBE, 0, SMTO_NORMAL | SMTO_ABORTIFHUNG, dwWaitMs, &nAnswer))
        return false;
    return static_cast<LRESULT>(nAnswer) != PROBE_ANSWER;
}

// The sink's procedure in front of the box's again, after host code cut it
// out; the hook (its sinks, its timer) stays as it is. Any thread.
bool RefitBox(HWND hBox)
{
    Locked lock(g_sinkLock);
    BoxHook* pHook = HookOf(hBox);
    if (pHook == nullptr) return false;
    const LONG_PTR nSelf = reinterpret_cast<LONG_PTR>(SinkBoxProc);
    const LONG_PTR nTop = FrontProcedure(hBox, pHook->bUnicode);
    if (nTop == nSelf) return true;
    if (nTop == 0) return false;
    pHook->pfnPrevious = reinterpret_cast<WNDPROC>(nTop);
    LONG_PTR nOld = pHook->bUnicode ? SetWindowLongPtrW(hBox, GWLP_WNDPROC, nSelf)
                                    : SetWindowLongPtrA(hBox, GWLP_WNDPROC, nSelf);
    if (nOld == 0) return false;
    pHook->pfnPrevious = reinterpret_cast<WNDPROC>(nOld);
    return true;
}

// Fits the box with the sink's procedure once, and again where host code
// has cut it out since; any thread of the process.
bool FitBox(HWND hBox)
{
    {
        Locked lock(g_sinkLock);
        if (HookOf(hBox) == nullptr)
        {
            if (!PutInFront(hBox, BOX_PROPERTY, SinkBoxProc, new BoxHook)) return false;
            FitParent(hBox);
            return true;
        }
        FitParent(hBox);
    }
    if (ProcedureCutOut(hBox, COALESCE_PROBE_MS)) return RefitBox(hBox);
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

// One batch's stay in the box, on the box's thread: from before its first
// change, when the box goes out of sight and the route of the box's
// EN_CHANGE is set up, to after its last, when the box comes back in sight,
// before host code hears what the batch did.
class BatchScope
{
public:
    explicit BatchScope(HWND hBox);
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;
    // Before each change of the text: out of sight, unless the host hid it.
    void BeforeChange() { HideForChange(&m_view, m_bVisible); }
    // Back in sight, and drawn once, unless its host hid it meanwhile.
    void End();
    // The parent's procedure held an EN_CHANGE of the batch back.
    bool HeldChange() const { return m_view.bChanged; }

private:
    const bool m_bVisible;
    BatchView m_view;
    HHOOK m_hBefore = nullptr;
    HHOOK m_hAfter = nullptr;
};

BatchScope::BatchScope(HWND hBox) : m_bVisible((GetWindowLongW(hBox, GWL_STYLE) & WS_VISIBLE) != 0)
{
    const ParentRoute route = RouteOfChange(hBox);
    // PARENT_SINK_FIRST: the parent's procedure holds each EN_CHANGE back,
    // and the batch tells one when it is done.
    m_view = {hBox, false, false, 0, false, route == PARENT_SINK_FIRST, false, t_pView};
    if (m_bVisible)
    {
        HideForChange(&m_view, true);
        // PARENT_HOST_FIRST: host code gets each EN_CHANGE before anything of
        // the sink's can hold it back; the hooks bring the box into sight
        // around it. PARENT_ELSEWHERE: the parent's thread gets the edit
        // control's own EN_CHANGE, and nothing here runs host code.
        if (route == PARENT_HOST_FIRST)
        {
            m_hBefore = SetWindowsHookExW(WH_CALLWNDPROC, BeforeMessage, nullptr, GetCurrentThreadId());
            m_hAfter = SetWindowsHookExW(WH_CALLWNDPROCRET, AfterMessage, nullptr, GetCurrentThreadId());
        }
    }
    t_pView = &m_view;
}

void BatchScope::End()
{
    t_pView = m_view.pOuter;
    if (m_hAfter) UnhookWindowsHookEx(m_hAfter);
    if (m_hBefore) UnhookWindowsHookEx(m_hBefore);
    m_hAfter = m_hBefore = nullptr;
    HWND hBox = m_view.hBox;
    if (m_bVisible && !m_view.bHostHid && IsWindow(hBox))
    {
        if (m_view.bHidden) DefWindowProcW(hBox, WM_SETREDRAW, TRUE, 0);
        RedrawWindow(hBox, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME);
    }
}

// The box's length in characters, whatever its code page: a Unicode window
// tells it exactly, where an ANSI one may count bytes; there it is where
// the caret stops at the end. Send: the batch's way to message the box.
template <typename SendFn>
DWORD BoxLength(HWND hBox, SendFn& Send)
{
    if (IsWindowUnicode(hBox)) return static_cast<DWORD>(Send(WM_GETTEXTLENGTH, 0, 0));
    Send(EM_SETSEL, INT_MAX, INT_MAX);
    DWORD dwStart = 0, dwEnd = 0;
    Send(EM_GETSEL, reinterpret_cast<WPARAM>(&dwStart), reinterpret_cast<LPARAM>(&dwEnd));
    return dwEnd;
}

size_t AnsiBytes(const wchar_t* pwsz, size_t nChars)
{
    if (nChars == 0) return 0;
    int n = WideCharToMultiByte(CP_ACP, 0, pwsz, static_cast<int>(nChars), nullptr, 0, nullptr, nullptr);
    return n > 0 ? static_cast<size_t>(n) : nChars;
}

// Waits for hObject while handling messages sent to this thread, so that a
// thread blocked in SendMessage to this one always gets on.
void WaitHandlingSent(HANDLE hObject, DWORD dwMilliseconds)
{
    const DWORD dwStart = GetTickCount();
    for (;;)
    {
        const DWORD dwElapsed = GetTickCount() - dwStart;
        if (dwElapsed >= dwMilliseconds) return;
        if (MsgWaitForMultipleObjects(1, &hObject, FALSE, dwMilliseconds - dwElapsed, QS_SENDMESSAGE) !=
            WAIT_OBJECT_0 + 1)
            return;
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

double NowMs()
{
    LARGE_INTEGER liFreq, liNow;
    QueryPerformanceFrequency(&liFreq);
    Platform::Ops().QueryPerformanceCounter(&liNow);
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

// How a batch goes on after its first piece.
struct CoalescingSink::Schedule
{
    size_t nPieceChars = 0;  // at most this many characters a piece
    size_t nLeft = 0;        // ... and this many more in all
    double dFixedMs = 0;     // what a piece is expected to take besides its characters
    double dMsPerChar = 0;   // ... and for each of them
    double dUntilMs = 0;     // the next must be expected to end by then (NowMs)
    double dInsertMs = 0;    // how long inserting the pieces' text took
    size_t nInserted = 0;    // ... how many characters
    size_t nPut = 0;         // pieces put in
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
    pSink->m_hNoTurn = ScopedHandle(Platform::CreateEventA(TRUE, TRUE));
    if (!pSink->m_hNoTurn.Valid())
    {
        delete pSink;
        return nullptr;
    }
    pSink->m_dwLimit = static_cast<DWORD>(SendMessageW(hBox, EM_GETLIMITTEXT, 0, 0));
    pSink->m_strBox = BoxText(hBox);
    pSink->m_nInBox = pSink->m_strBox.size();
    // A Unicode box the reader's text goes into as decoded; it counts UTF-16
    // characters, as the per-chunk sink then does too.
    pSink->m_bUnicode = (dwFlags & RF_UNICODE_BOX) != 0 && IsWindowUnicode(hBox);
    pSink->m_bDoubleByte = !pSink->m_bUnicode && IsDoubleByteCodePage(CP_ACP);
    pSink->m_nCountedLength = pSink->CountedLength(pSink->m_strBox.data(), pSink->m_strBox.size());
    RunnerLineBreakRules(pSink->m_bLfBreaks, pSink->m_bCrBreaks);
    if (dwFlags & RF_TERMINAL)
    {
        const bool bAtLineStart = pSink->ModelLength() == 0 || pSink->ModelEndsWith(L"\r\n") ||
                                  (pSink->m_bLfBreaks && pSink->ModelEndsWith(L"\n")) ||
                                  (pSink->m_bCrBreaks && pSink->ModelEndsWith(L"\r"));
        pSink->m_pTerminal.reset(new TerminalText<wchar_t>((dwFlags & RF_PREFIX_LINES) ? pSink->m_strWideTag : L"",
                                                           pSink->m_bLfBreaks, bAtLineStart, CP_ACP));
    }
    return pSink;
}

bool CoalescingSink::HoldRunForBox()
{
    // The box's procedure holds the run from the first output on, until the
    // output ends, the run is stopped or the box goes.
    if (m_bHoldSettled.load(std::memory_order_acquire)) return true;
    Locked lock(g_sinkLock);
    if (m_bRegistered || m_bClosed) return true;
    BoxHook* pHook = HookOf(m_hBox);
    if (pHook == nullptr) return false;  // the box is gone
    m_run.AddRef();
    pHook->vecSinks.push_back(this);
    m_bRegistered = true;
    m_bHoldSettled.store(true, std::memory_order_release);
    return true;
}

bool CoalescingSink::ModelEndsWith(const wchar_t* pwsz) const
{
    size_t n = std::wcslen(pwsz);
    return ModelLength() >= n && m_strBox.compare(m_strBox.size() - n, n, pwsz) == 0;
}

size_t CoalescingSink::CountedLength(const wchar_t* pwsz, size_t nChars) const
{
    return m_bDoubleByte ? AnsiBytes(pwsz, nChars) : nChars;
}

DWORD CoalescingSink::TrimModelFront()
{
    // RUNNER_TRIM_STEP characters, the model's unit, as EM_SETSEL counts
    // them; those the real box holds still are dropped by the next batch.
    // In a Unicode box a step that would end between the two halves of a
    // pair takes the pair, as the per-chunk sink's does.
    size_t nChars = ModelLength() < size_t(RUNNER_TRIM_STEP) ? ModelLength() : size_t(RUNNER_TRIM_STEP);
    if (m_bUnicode && nChars < ModelLength() && IsHighSurrogate(m_strBox[m_nBoxStart + nChars - 1])) ++nChars;
    const size_t nFromBox = nChars < m_nInBox ? nChars : m_nInBox;
    m_dwDrop += static_cast<DWORD>(nFromBox);
    m_nInBox -= nFromBox;
    const size_t nCounted = CountedLength(m_strBox.data() + m_nBoxStart, nChars);
    m_nCountedLength = m_nCountedLength > nCounted ? m_nCountedLength - nCounted : 0;
    m_nBoxStart += nChars;
    return nChars > size_t(RUNNER_TRIM_STEP) ? DWORD(nChars) : DWORD(RUNNER_TRIM_STEP);
}

void CoalescingSink::AppendToModel(const wchar_t* pwsz, size_t nChars)
{
    // As much as the limit lets in, as the edit control itself does.
    size_t nRoom = m_dwLimit > ModelLength() ? m_dwLimit - ModelLength() : 0;
    if (nChars > nRoom)
    {
        if (nRoom > 0 && IsHighSurrogate(pwsz[nRoom - 1])) --nRoom;
        nChars = nRoom;
    }
    m_strBox.append(pwsz, nChars);
    m_nCountedLength += CountedLength(pwsz, nChars);
}

const wchar_t* CoalescingSink::ChunkText(const char* pszText, bool bAfterCr, size_t& nChars, size_t& nCounted)
{
    // The reader's own decoded text where it can be taken as it is,
    // otherwise a copy in m_strWork. Nothing is allocated per chunk once the
    // work copy has grown: a flood brings tens of thousands of chunks a
    // second.
    const bool bPrefix = (m_dwFlags & RF_PREFIX_LINES) != 0;
    if (m_bUnicode)
    {
        // Every character as the reader decoded it; text of other origin
        // (the break marker, a chunk a derived sink changed) is ANSI. The
        // per-chunk sink counts what the Unicode box counts.
        size_t nDecoded = 0;
        const wchar_t* pwszDecoded = DeliveredTextOf(pszText, &nDecoded);
        if (pwszDecoded != nullptr && !bPrefix)
        {
            nChars = nCounted = nDecoded;
            return pwszDecoded;
        }
        if (pwszDecoded != nullptr)
            m_strWork.assign(pwszDecoded, nDecoded);
        else
            DecodeTextInto(pszText, std::strlen(pszText), CP_ACP, m_strWork);
        if (bPrefix) m_strWork = TagLines(m_strWork.c_str(), m_strWideTag, bAfterCr);
        nChars = nCounted = m_strWork.size();
        return m_strWork.c_str();
    }
    // An ANSI box: the per-chunk sink counts the chunk's bytes, tags included.
    std::string strTagged;
    if (bPrefix) strTagged = TagLines(pszText, m_strTag, bAfterCr);
    const char* pszInsert = bPrefix ? strTagged.c_str() : pszText;
    nCounted = std::strlen(pszInsert);
    DecodeTextInto(pszInsert, nCounted, CP_ACP, m_strWork);
    nChars = m_strWork.size();
    return m_strWork.c_str();
}

const wchar_t* CoalescingSink::TerminalChunk(const char* pszText, size_t& nChars, size_t& nCounted)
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
    EraseModelEnd(m_edit.nErase);
    nChars = m_edit.strText.size();
    nCounted = CountedLength(m_edit.strText.data(), nChars);
    return m_edit.strText.c_str();
}

void CoalescingSink::EraseModelEnd(size_t nErase)
{
    // The redrawn end of the line comes off the model; where that reaches
    // into what the real box holds, the next piece cuts it there.
    const size_t nLength = ModelLength();
    if (nErase > nLength) nErase = nLength;
    if (nErase == 0) return;
    const size_t nCounted = CountedLength(m_strBox.data() + m_strBox.size() - nErase, nErase);
    m_nCountedLength = m_nCountedLength > nCounted ? m_nCountedLength - nCounted : 0;
    const size_t nKept = nLength - nErase;
    if (nKept < m_nInBox)
    {
        // What the box shows of it, in front of what an earlier cut of this
        // batch takes already.
        m_strCut.insert(0, m_strBox, m_nBoxStart + nKept, m_nInBox - nKept);
        m_nInBox = nKept;
        m_bCutTail = true;
    }
    m_strBox.resize(m_strBox.size() - nErase);
}

void CoalescingSink::ModelChunk(const wchar_t* pwszText, size_t nChars, size_t nCounted, bool bAfterCr, bool bTagged)
{
    // The terminal model tags its lines itself.
    const bool bPrefix = (m_dwFlags & RF_PREFIX_LINES) != 0 && !m_pTerminal;
    // The per-chunk sink trims by a length it reads once before the chunk
    // (WM_GETTEXTLENGTH, in its counted unit) and takes a step off it per
    // trim, whatever the step removed: dwCounted is that length, in that
    // unit, and dwNeeded what the chunk needs in it (a tag's room too).
    DWORD dwCounted = static_cast<DWORD>(m_nCountedLength);
    const DWORD dwNeeded = static_cast<DWORD>(nCounted + (bPrefix ? m_strTag.size() : 0));
    auto Step = [&]() {
        const DWORD dwStep = TrimModelFront();
        dwCounted = dwCounted > dwStep ? dwCounted - dwStep : 0;
    };
    // A box within a step of its limit loses a step first.
    if (dwCounted > m_dwLimit - RUNNER_TRIM_STEP) Step();
    // Then on until the chunk fits, so that the newest output is never cut off.
    while (m_dwLimit >= RUNNER_TRIM_STEP && dwCounted > 0 && dwCounted + dwNeeded > m_dwLimit) Step();
    // Prefix mode: a chunk that starts a line starts with the tag (a line
    // feed that ends the box's last line brings its tag within the chunk).
    if (bPrefix && !bAfterCr && !bTagged)
    {
        bool bLineStart = ModelLength() == 0 || ModelEndsWith(L"\r\n") || (m_bLfBreaks && ModelEndsWith(L"\n")) ||
                          (m_bCrBreaks && ModelEndsWith(L"\r"));
        if (bLineStart) AppendToModel(m_strWideTag.data(), m_strWideTag.size());
    }
    AppendToModel(pwszText, nChars);
    // What the trim has passed is gone; keep the kept text compact.
    if (m_nBoxStart > 8192 && m_nBoxStart * 2 > m_strBox.size())
    {
        m_strBox.erase(0, m_nBoxStart);
        m_nBoxStart = 0;
    }
}

void CoalescingSink::Coalesce(const char* pszText)
{
    const bool bBox = HoldRunForBox();
    bool bWake = false;
    EnterCriticalSection(&m_cs);
    if (!bBox) m_bBoxGone = true;
    if (m_bStopped || m_bBoxGone)
    {
        LeaveCriticalSection(&m_cs);
        return;
    }
    size_t nChars = 0;
    size_t nCounted = 0;
    if (m_pTerminal)
    {
        // The line's redrawn end off the model, then the text after it,
        // tagged by the terminal model.
        const wchar_t* pwszText = TerminalChunk(pszText, nChars, nCounted);
        ModelChunk(pwszText, nChars, nCounted, false, true);
    }
    else
    {
        // A line break cut across two reads: the carriage return is in the
        // box, the line feed comes now and ends that line.
        const bool bAfterCr = (m_dwFlags & RF_PREFIX_LINES) && pszText[0] == '\n' && ModelEndsWith(L"\r");
        const wchar_t* pwszText = ChunkText(pszText, bAfterCr, nChars, nCounted);
        ModelChunk(pwszText, nChars, nCounted, bAfterCr, false);
    }
    // The first change since the last batch wakes the box's thread; a wake
    // it has not answered for a while is looked into.
    bool bLook = false;
    if (!m_bWake && Waiting())
    {
        m_bWake = true;
        m_dwAnswered = GetTickCount();
        bWake = true;
    }
    else if (m_bWake && GetTickCount() - m_dwAnswered >= COALESCE_CHECK_MS)
    {
        m_dwAnswered = GetTickCount();
        bLook = true;
    }
    LeaveCriticalSection(&m_cs);
    if (bWake) Wake(false);
    if (bLook) LookAtBox(false);
}

void CoalescingSink::RebaseModel(const std::wstring& strBox, DWORD dwLimit)
{
    // What waited for the box goes on after the box as it is now, as the
    // per-chunk sink would have put the output that came since; in chunks
    // of a read's size, as it would have come.
    const std::wstring strWaiting(m_strBox, m_nBoxStart + m_nInBox, std::wstring::npos);
    if (m_pTerminal)
    {
        // The box as it is now is kept whole: no cut planned against the box
        // as it was goes ahead, and of the child's line only what the box
        // has not been given yet is still known to be the child's (the
        // change may have cleared or replaced the rest). A redraw goes back
        // to the start of that much, and never erases text the box held
        // when it was found changed.
        m_bCutTail = false;
        m_strCut.clear();
        m_pTerminal->KeepLineEnd(strWaiting.size());
    }
    m_strBox = strBox;
    m_nBoxStart = 0;
    m_nInBox = m_strBox.size();
    m_dwDrop = 0;
    m_dwLimit = dwLimit;
    m_nCountedLength = CountedLength(m_strBox.data(), m_strBox.size());
    for (size_t nPos = 0; nPos < strWaiting.size();)
    {
        size_t n = strWaiting.size() - nPos < size_t(RUNNER_READ_SIZE) ? strWaiting.size() - nPos
                                                                       : size_t(RUNNER_READ_SIZE);
        if (nPos + n < strWaiting.size() && n > 1 && IsHighSurrogate(strWaiting[nPos + n - 1])) --n;
        const wchar_t* pwsz = strWaiting.data() + nPos;
        ModelChunk(pwsz, n, CountedLength(pwsz, n), false, true);
        nPos += n;
    }
}

void CoalescingSink::SyncWithBox()
{
    // The real box holds what the model says it holds unless someone else
    // changed it: its length and limit tell (a change of the text that
    // keeps its length is not seen; the trims take it away in time).
    // Only the outermost turn: one nested in a batch's notification finds
    // the box in the middle of that batch.
    EnterCriticalSection(&m_cs);
    const bool bOutermost = m_nTurns == 1;
    LeaveCriticalSection(&m_cs);
    if (!bOutermost) return;
    HWND hBox = m_hBox;
    auto Send = [hBox](UINT uMsg, WPARAM wParam, LPARAM lParam) { return SendMessageW(hBox, uMsg, wParam, lParam); };
    const DWORD dwLen = BoxLength(hBox, Send);
    const DWORD dwLimit = static_cast<DWORD>(Send(EM_GETLIMITTEXT, 0, 0));
    EnterCriticalSection(&m_cs);
    const bool bSameText = dwLen == m_dwDrop + m_nInBox + m_strCut.size();
    // A new limit alone leaves the text as the model has it; the next chunk
    // trims or fills it as the per-chunk sink would.
    m_dwLimit = dwLimit;
    LeaveCriticalSection(&m_cs);
    if (bSameText) return;
    const std::wstring strBox = BoxText(hBox);
    EnterCriticalSection(&m_cs);
    // Text was only taken away in front of the model's newest text that the
    // box shows, which is untouched at its end: that front is what the model
    // had trimmed already (the per-chunk sink's box no longer held it), and
    // what is left of it goes. Otherwise (text typed anywhere, the shown
    // text changed) the box as it is now is the model's start.
    // A redrawn line the box still shows (m_strCut) counts as the model's
    // shown text here.
    const size_t nShown = m_nInBox;
    const size_t nOwn = nShown + m_strCut.size();
    auto HoldsOwnAt = [&](size_t nAt) {
        return strBox.compare(nAt, nShown, m_strBox, m_nBoxStart, nShown) == 0 &&
               strBox.compare(nAt + nShown, m_strCut.size(), m_strCut) == 0;
    };
    if (strBox.size() >= nOwn && strBox.size() - nOwn <= m_dwDrop && HoldsOwnAt(strBox.size() - nOwn))
    {
        m_dwDrop = static_cast<DWORD>(strBox.size() - nOwn);
    }
    else if (m_bCutTail && strBox.size() > m_dwDrop + nOwn && HoldsOwnAt(m_dwDrop))
    {
        // Text typed after the line being redrawn, the rest untouched: the
        // redraw takes it too, as a terminal overwrites it (but not past a
        // line break typed there; the next batch then finds the box longer
        // than the model and carries on from it).
    }
    else
    {
        RebaseModel(strBox, dwLimit);
    }
    LeaveCriticalSection(&m_cs);
}

bool CoalescingSink::BeginTurn(bool bIgnoreStop)
{
    EnterCriticalSection(&m_cs);
    const bool bGo = bIgnoreStop || (!m_bStopped && !m_bBoxGone);
    if (bGo && m_nTurns++ == 0) ResetEvent(m_hNoTurn.Get());
    LeaveCriticalSection(&m_cs);
    return bGo;
}

void CoalescingSink::EndTurn()
{
    EnterCriticalSection(&m_cs);
    if (--m_nTurns == 0) SetEvent(m_hNoTurn.Get());
    m_dwAnswered = GetTickCount();
    LeaveCriticalSection(&m_cs);
}

bool CoalescingSink::BoxDead() const
{
    return !IsWindow(m_hBox) || WaitForSingleObject(m_hBoxThread.Get(), 0) == WAIT_OBJECT_0;
}

void CoalescingSink::LookAtBox(bool bFinal)
{
    // A box that is gone, or whose thread has ended (the box then gets no
    // WM_NCDESTROY), takes nothing more: the output is thrown away as fast
    // as it comes.
    if (BoxDead())
    {
        BoxGone();
        return;
    }
    // Host code that put back a procedure it saved before the sink's has
    // cut the sink's out of the chain: it goes in front again.
    if (ProcedureCutOut(m_hBox, COALESCE_PROBE_MS) && !RefitBox(m_hBox))
    {
        BoxGone();
        return;
    }
    Wake(bFinal);  // again: the last one may never have arrived
}

void CoalescingSink::Wake(bool bFinal)
{
    // No reference travels with the message: the box's procedure finds its
    // sinks itself, so a queue thrown away with its thread loses nothing.
    const WPARAM wKind = bFinal ? BATCH_FINAL : 0;
    if (Platform::Ops().PostMessageA(m_hBox, WM_RUNNER_BATCH, wKind, 0)) return;
    if (BoxDead())
    {
        BoxGone();
        return;
    }
    // A queue that takes no more posted messages (it is full, say) still
    // takes sent ones: the wake goes without waiting for an answer.
    if (SendNotifyMessageW(m_hBox, WM_RUNNER_BATCH, wKind, 0)) return;
    EnterCriticalSection(&m_cs);
    m_bWake = false;  // the next output tries again, the reader's end looks again
    LeaveCriticalSection(&m_cs);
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
    piece.dwCutOwn = static_cast<DWORD>(m_strCut.size());
    m_bCutTail = false;
    m_strCut.clear();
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

bool CoalescingSink::InsertIntoBox(Piece& piece, bool bMore, bool bIgnoreStop, Schedule* pSchedule)
{
    HWND hBox = m_hBox;
    if ((piece.dwTrim == 0 && !piece.bCut && piece.strText.empty()) || !IsWindow(hBox)) return bMore;
    // A handler of the box's notifications may stop the run at any message;
    // from another thread a stop may come at any time.
    auto Box = [this, hBox, bIgnoreStop](UINT uMsg, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (!bIgnoreStop && Halted()) return 0;
        return SendMessageW(hBox, uMsg, wParam, lParam);
    };
    BatchScope scope(hBox);
    const bool bUnicodeWindow = IsWindowUnicode(hBox) != FALSE;
    DWORD dwTrimmed = 0;
    // Where the box's end was replaced, as the box stands after the trims
    // since (DWORD(-1): nowhere).
    DWORD dwRedrawn = DWORD(-1);
    for (;;)
    {
        const double dPieceStart = NowMs();
        if (pSchedule != nullptr) ++pSchedule->nPut;
        // The real box's length and limit, in characters, as it is now.
        DWORD dwLen = BoxLength(hBox, Box);
        const DWORD dwLimit = static_cast<DWORD>(Box(EM_GETLIMITTEXT, 0, 0));

        // 1. Off the front: what the piece trims, then, should text typed
        // into the box since the last batch leave too little room, a step at
        // a time until the piece fits. A trim that would end between the two
        // halves of a pair takes the pair.
        auto Trim = [&](DWORD dwCount) -> DWORD {
            if (dwCount > dwLen) dwCount = dwLen;
            if (dwCount == 0) return 0;
            if (bUnicodeWindow) dwCount = WholeCharacterTrim(Box, dwCount, dwLen);
            scope.BeforeChange();
            Box(EM_SETSEL, 0, dwCount);
            Box(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
            dwTrimmed += dwCount;
            dwLen -= dwCount;
            if (dwRedrawn != DWORD(-1)) dwRedrawn = dwRedrawn > dwCount ? dwRedrawn - dwCount : 0;
            return dwCount;
        };
        const DWORD dwPieceTrim = Trim(piece.dwTrim);
        DWORD dwCutFrom = piece.dwCutFrom;
        if (dwPieceTrim > piece.dwTrim)
        {
            // The second half of the pair was still to go: it has gone now.
            EnterCriticalSection(&m_cs);
            const DWORD dwMore = dwPieceTrim - piece.dwTrim;
            m_dwDrop = m_dwDrop > dwMore ? m_dwDrop - dwMore : 0;
            LeaveCriticalSection(&m_cs);
            dwCutFrom = dwCutFrom > dwMore ? dwCutFrom - dwMore : 0;
        }
        // The line being redrawn, and what was typed after it, goes.
        if (piece.bCut && dwCutFrom < dwLen && dwLen - dwCutFrom > piece.dwCutOwn)
        {
            // The user typed after the line: a line break of theirs stays.
            std::vector<wchar_t> vecText(static_cast<size_t>(dwLen) + 1, L'\0');
            if (static_cast<DWORD>(Box(WM_GETTEXT, vecText.size(), reinterpret_cast<LPARAM>(vecText.data()))) >= dwLen)
                dwCutFrom = RedrawStart(vecText.data(), dwLen, dwCutFrom);
        }
        if (piece.bCut && dwCutFrom < dwLen)
        {
            scope.BeforeChange();
            Box(EM_SETSEL, dwCutFrom, dwLen);
            Box(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
            dwLen = dwCutFrom;
            if (dwCutFrom < dwRedrawn) dwRedrawn = dwCutFrom;
        }
        // Text typed into the box since the last batch does not push the
        // newest output past the limit either.
        const DWORD dwInsert = static_cast<DWORD>(piece.strText.size());
        while (dwLimit >= RUNNER_TRIM_STEP && dwLen > 0 && dwLen + dwInsert > dwLimit) Trim(RUNNER_TRIM_STEP);

        // 2. The piece's text at the end.
        if (!piece.strText.empty())
        {
            scope.BeforeChange();
            Box(EM_SETSEL, dwLen, dwLen);
            Box(EM_SCROLLCARET, 0, 0);
            const double dStart = NowMs();
            Box(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(piece.strText.c_str()));
            if (pSchedule != nullptr)
            {
                pSchedule->dInsertMs += NowMs() - dStart;
                pSchedule->nInserted += piece.strText.size();
            }
        }

        // The next piece, unless this one took well over what was expected
        // (the box is slower now, or the thread did not get its core), or
        // the next, expected to take as long, would end too late.
        if (pSchedule == nullptr || !bMore || pSchedule->nLeft == 0 || !IsWindow(hBox) ||
            (!bIgnoreStop && Halted()))
            break;
        const double dNow = NowMs();
        const double dTookMs = dNow - dPieceStart;
        const double dExpectedMs = pSchedule->dFixedMs + static_cast<double>(dwInsert) * pSchedule->dMsPerChar;
        if (dTookMs > COALESCE_SLOWER * dExpectedMs || dNow + dTookMs > pSchedule->dUntilMs) break;
        SyncWithBox();
        EnterCriticalSection(&m_cs);
        const bool bGo = !m_bStopped && !m_bBoxGone;
        if (bGo)
        {
            piece = Piece();
            bMore = TakePiece(std::min(pSchedule->nLeft, pSchedule->nPieceChars), false, piece);
            pSchedule->nLeft -= std::min(pSchedule->nLeft, piece.strText.size());
        }
        LeaveCriticalSection(&m_cs);
        if (!bGo) break;
    }

    // 3. Back in sight, then what the batch did, to host code that may hide
    // the box, stop the run or destroy the box: the text has changed
    // whatever comes next.
    scope.End();
    TellHost(dwTrimmed, dwRedrawn, scope.HeldChange(), bIgnoreStop);
    return bMore;
}

bool CoalescingSink::Halted()
{
    EnterCriticalSection(&m_cs);
    const bool bStopped = m_bStopped;
    LeaveCriticalSection(&m_cs);
    return bStopped || m_run.IsStopped();
}

void CoalescingSink::TellHost(DWORD dwTrimmed, DWORD dwRedrawn, bool bHeldChange, bool bIgnoreStop)
{
    // Each only while the run goes on (a handler of the first may stop it),
    // unless this is the stop's own last batch.
    HWND hBox = m_hBox;
    if (dwTrimmed != 0 && IsWindow(hBox) && (bIgnoreStop || !Halted()))
        SendMessageW(hBox, WM_RUNNER_TRIMMED, dwTrimmed, 0);
    if (dwRedrawn != DWORD(-1) && IsWindow(hBox) && (bIgnoreStop || !Halted()))
        SendMessageW(hBox, WM_RUNNER_REDRAWN, dwRedrawn, 0);
    if (bHeldChange && IsWindow(hBox) && (bIgnoreStop || !Halted()))
        SendMessageW(GetParent(hBox), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(hBox), EN_CHANGE),
                     reinterpret_cast<LPARAM>(hBox));
}

bool CoalescingSink::RunBatch(DWORD dwBudgetMs, bool& bFinal)
{
    if (m_run.IsStopped()) return false;
    const double dBatchStart = NowMs();
    // The whole batch is a turn: a stop from another thread waits for it.
    if (!BeginTurn(false)) return false;
    SyncWithBox();
    Piece piece;
    Schedule schedule;
    EnterCriticalSection(&m_cs);
    if (m_bStopped || m_bBoxGone)
    {
        LeaveCriticalSection(&m_cs);
        EndTurn();
        return false;
    }
    bFinal = m_bFinal;
    // Once the output has ended the box's thread has the cores to itself
    // and a batch goes in in one piece.
    const size_t nPieces = bFinal ? 1 : size_t(COALESCE_PIECES);
    // A fixed part of more than half the budget gets as much again for the
    // characters, up to the most a batch may take.
    const double dFixedMs = static_cast<double>(nPieces) * m_dFixedMs;
    double dBudget = 2 * dFixedMs;
    if (dBudget < dwBudgetMs) dBudget = dwBudgetMs;
    if (dBudget > COALESCE_MAX_BATCH_MS) dBudget = COALESCE_MAX_BATCH_MS;
    const double dChars = (dBudget - dFixedMs) / m_dMsPerChar;
    size_t nMax = dChars < COALESCE_MIN_PIECE ? size_t(COALESCE_MIN_PIECE) : static_cast<size_t>(dChars);
    if (m_dwLimit > COALESCE_MIN_PIECE && nMax > m_dwLimit) nMax = m_dwLimit;
    schedule.nPieceChars = (nMax + nPieces - 1) / nPieces;
    schedule.dFixedMs = m_dFixedMs;
    schedule.dMsPerChar = m_dMsPerChar;
    schedule.dUntilMs = dBatchStart + COALESCE_MAX_BATCH_MS;
    bool bMore = TakePiece(schedule.nPieceChars, false, piece);
    schedule.nLeft = nMax - piece.strText.size();
    LeaveCriticalSection(&m_cs);

    const double dStart = NowMs();
    bMore = InsertIntoBox(piece, bMore, false, &schedule);
    const double dTotalMs = NowMs() - dStart;
    EndTurn();
    // What the characters cost, from insertions long enough to tell, and
    // what the rest of a piece did.
    const size_t nChars = schedule.nInserted;
    if (nChars >= 256 && schedule.dInsertMs > 0.05) m_dMsPerChar = (m_dMsPerChar + schedule.dInsertMs / nChars) / 2;
    if (schedule.nPut > 0)
        m_dFixedMs = (m_dFixedMs + (dTotalMs - schedule.dInsertMs) / static_cast<double>(schedule.nPut)) / 2;
    return bMore;
}

void CoalescingSink::Flush()
{
    if (!BeginTurn(false)) return;
    SyncWithBox();
    Piece piece;
    EnterCriticalSection(&m_cs);
    bool bGo = !m_bStopped && !m_bBoxGone;
    if (bGo) TakePiece(0, true, piece);
    LeaveCriticalSection(&m_cs);
    if (bGo) InsertIntoBox(piece, false, false, nullptr);
    EndTurn();
}

void CoalescingSink::Stop()
{
    if (OnBoxThread())
    {
        // On the box's thread, what the reader has delivered goes in first,
        // after the box as it is now.
        const bool bTurn = BeginTurn(false);
        if (bTurn) SyncWithBox();
        Piece piece;
        EnterCriticalSection(&m_cs);
        const bool bFlush = bTurn && !m_bStopped && !m_bBoxGone;
        if (bFlush) TakePiece(0, true, piece);
        m_bStopped = true;
        LeaveCriticalSection(&m_cs);
        if (bFlush) InsertIntoBox(piece, false, true, nullptr);
        if (bTurn) EndTurn();
    }
    else
    {
        EnterCriticalSection(&m_cs);
        m_bStopped = true;
        const bool bInTurn = m_nTurns != 0;
        LeaveCriticalSection(&m_cs);
        // Every message of a batch is sent only while the run goes on, but
        // one under way may have passed that check: the stop returns once
        // the batch has ended, so nothing of it reaches a window afterwards.
        // The box's thread may send to this one meanwhile (the parent's
        // notifications), so sent messages are handled while it waits;
        // on the parent's thread, inside such a message, the batch waits
        // for this very thread and is not waited for.
        if (bInTurn && !BatchWaitsOnThisThread()) WaitHandlingSent(m_hNoTurn.Get(), COALESCE_STOP_WAIT_MS);
    }
    SetEvent(m_hDrained.Get());
    Close();
}

bool CoalescingSink::BatchWaitsOnThisThread() const
{
    HWND hParent = GetParent(m_hBox);
    return InSendMessage() && hParent != nullptr && GetWindowThreadProcessId(hParent, nullptr) == GetCurrentThreadId();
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
    // The caller holds a reference of its own: this is never the last. A box
    // destroyed while host code had cut the sink's procedure out never told
    // it: its hook is out of reach, and its hold on the run ends here too.
    if (bRegistered) m_run.Release();
}

void CoalescingSink::LetGoOfBox()
{
    m_bRegistered = false;
    m_bClosed = true;
    m_bHoldSettled.store(true, std::memory_order_release);
}

void CoalescingSink::LimitChanged(DWORD dwLimit)
{
    EnterCriticalSection(&m_cs);
    m_dwLimit = dwLimit;
    LeaveCriticalSection(&m_cs);
}

void CoalescingSink::BoxGone()
{
    // Nothing is kept for a box that takes nothing more.
    EnterCriticalSection(&m_cs);
    m_bBoxGone = true;
    std::wstring().swap(m_strBox);
    std::wstring().swap(m_strCut);
    m_bCutTail = false;
    m_nBoxStart = m_nInBox = 0;
    m_dwDrop = 0;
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
        // ending leaves nobody to wait for. A box that runs no batch for a
        // while is looked into: a lost wake, a box gone without a word, a
        // procedure cut out never leave the reader waiting.
        const DWORD dwWait = WaitForMultipleObjects(2, ahWait, FALSE, COALESCE_CHECK_MS);
        if (dwWait == WAIT_TIMEOUT)
        {
            EnterCriticalSection(&m_cs);
            const bool bLook = GetTickCount() - m_dwAnswered >= COALESCE_CHECK_MS;
            if (bLook) m_dwAnswered = GetTickCount();
            LeaveCriticalSection(&m_cs);
            if (bLook) LookAtBox(true);
        }
        else if (dwWait != WAIT_OBJECT_0)
        {
            return;
        }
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
