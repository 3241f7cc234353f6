// A run's state: its references, its lock, how its messages reach the
// thread that launched it, and how its threads are let go of.
#include "runner/run_state.h"

#include "platform/platform.h"

ProcessLock g_runLock;

namespace {

// Private messages of the relay window (its own class, so no clash).
enum : UINT
{
    WM_RELAY_SEND = WM_APP + 0x10,  // lParam: RelayCall*, sent by a reader
};

const char RELAY_CLASS[] = "QuillexRunnerRelay";

struct RelayCall
{
    RunState* pRun;
    HWND hWnd;
    UINT uMsg;
    WPARAM wParam;
    LPARAM lParam;
    bool bWide;  // sent with SendMessageW: the text parameters are UTF-16
};

// The runs whose relayed messages this thread is handling, innermost first.
struct RelayFrame
{
    const RunState* pRun;
    RelayFrame* pOuter;
};
thread_local RelayFrame* t_pRelaying = nullptr;
thread_local HWND t_hRelay = nullptr;

LRESULT Forward(const RelayCall& call)
{
    RunState* pRun = call.pRun;
    if (pRun->IsStopped()) return 0;
    RelayFrame frame = {pRun, t_pRelaying};
    t_pRelaying = &frame;
    // Output still pending goes in first, so the message comes after it.
    if (pRun->m_pSink && pRun->m_pSink->OnBoxThread()) pRun->m_pSink->Flush();
    LRESULT nResult =
        pRun->IsStopped() ? 0 : SendToWindow(call.hWnd, call.uMsg, call.wParam, call.lParam, call.bWide);
    t_pRelaying = frame.pOuter;
    return nResult;
}

LRESULT CALLBACK RelayProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_RELAY_SEND) return Forward(*reinterpret_cast<const RelayCall*>(lParam));
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

}  // namespace

LRESULT SendToWindow(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, bool bWide)
{
    return bWide ? SendMessageW(hWnd, uMsg, wParam, lParam) : SendMessageA(hWnd, uMsg, wParam, lParam);
}

HWND RunnerRelayWindow()
{
    if (t_hRelay != nullptr && IsWindow(t_hRelay)) return t_hRelay;
    static const ATOM s_atom = [] {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = RelayProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = RELAY_CLASS;
        return RegisterClassA(&wc);
    }();
    if (s_atom == 0) return nullptr;
    // Message-only: it lives as long as its thread.
    t_hRelay = CreateWindowExA(0, RELAY_CLASS, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleA(nullptr),
                               nullptr);
    return t_hRelay;
}

// --- RunState -----------------------------------------------------------------

RunState::RunState(CommandRunner* pRunner, const RunEndCalls& endCalls, DWORD dwFlags, HWND hOutputBox)
    : m_pRunner(pRunner), m_endCalls(endCalls), m_dwFlags(dwFlags), m_hOutputBox(hOutputBox)
{
    InitializeCriticalSection(&m_cs);
}

// The handles go with their owning members. The job is closed without
// killing anything, so a program the command started on purpose runs on.
RunState::~RunState() { DeleteCriticalSection(&m_cs); }

bool RunState::ReaderWaitsOnThisThread() const
{
    DWORD dwSelf = GetCurrentThreadId();
    if (dwSelf == m_dwReaderId || RelayingHere()) return true;
    // A message sent straight to a window of this thread (no relay): if this
    // thread is handling a message sent from another thread, take it to be
    // the reader's and do not wait for a reader that cannot go on.
    return static_cast<DWORD>(InterlockedCompareExchange(const_cast<volatile LONG*>(&m_dwSendingTo), 0, 0)) ==
               dwSelf &&
           InSendMessage();
}

LRESULT RunState::Send(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, bool bWide)
{
    if (IsStopped()) return 0;
    DWORD dwTarget = GetWindowThreadProcessId(hWnd, nullptr);
    if (m_hRelay != nullptr && dwTarget == m_dwRelayThread)
    {
        if (GetCurrentThreadId() == m_dwRelayThread)
        {
            if (m_pSink && m_pSink->OnBoxThread()) m_pSink->Flush();
            return IsStopped() ? 0 : SendToWindow(hWnd, uMsg, wParam, lParam, bWide);
        }
        RelayCall call = {this, hWnd, uMsg, wParam, lParam, bWide};
        return SendMessageA(m_hRelay, WM_RELAY_SEND, 0, reinterpret_cast<LPARAM>(&call));
    }
    InterlockedExchange(&m_dwSendingTo, static_cast<LONG>(dwTarget));
    LRESULT nResult = IsStopped() ? 0 : SendToWindow(hWnd, uMsg, wParam, lParam, bWide);
    InterlockedExchange(&m_dwSendingTo, 0);
    return nResult;
}

bool RunState::RelayingHere() const
{
    for (const RelayFrame* p = t_pRelaying; p != nullptr; p = p->pOuter)
        if (p->pRun == this) return true;
    return false;
}

size_t RunState::PendingCharsOf(const CommandRunner& runner)
{
    RunState* pRun = nullptr;
    {
        Locked lock(g_runLock);
        pRun = runner.m_pRun;
        if (pRun) pRun->AddRef();
    }
    if (pRun == nullptr) return 0;
    size_t n = pRun->m_pSink ? pRun->m_pSink->PendingChars() : 0;
    pRun->Release();
    return n;
}

// --- Letting go of a run ------------------------------------------------------

void ThreadLetsGo(RunState* pRun, volatile LONG& bDone)
{
    if (InterlockedExchange(&bDone, 1) == 0) pRun->Release();
}

DWORD ExitCodeOf(RunState* pRun)
{
    DWORD dwCode = STILL_ACTIVE;
    if (pRun->m_hProcess.Valid() && !Platform::Ops().GetExitCodeProcess(pRun->m_hProcess.Get(), &dwCode))
        dwCode = STILL_ACTIVE;
    return dwCode;
}

DWORD WaitDispatchingSent(HANDLE hObject, DWORD dwMilliseconds)
{
    const DWORD dwStart = GetTickCount();
    for (;;)
    {
        DWORD dwElapsed = GetTickCount() - dwStart;
        DWORD dwLeft = dwMilliseconds == INFINITE ? INFINITE
                       : dwElapsed >= dwMilliseconds ? 0
                                                     : dwMilliseconds - dwElapsed;
        DWORD dwWait = MsgWaitForMultipleObjects(1, &hObject, FALSE, dwLeft, QS_SENDMESSAGE);
        if (dwWait != WAIT_OBJECT_0 + 1) return dwWait;
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

bool EndStoppedThread(HANDLE hThread)
{
    PlatformOps& ops = Platform::Ops();
    for (int i = 0; i < STOP_WAIT_STEPS; ++i)
    {
        if (ops.CancelSynchronousIo) ops.CancelSynchronousIo(hThread);
        if (WaitDispatchingSent(hThread, STOP_WAIT_STEP_MS) != WAIT_TIMEOUT) return true;
    }
    ops.TerminateThread(hThread, 0);
    WaitForSingleObject(hThread, STOP_WAIT_STEP_MS * STOP_WAIT_STEPS);
    return false;
}
