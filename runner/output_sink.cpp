// The output-box sink, per chunk or coalescing, and the relay through which
// a run's messages reach the box's thread.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runner/command_runner.h"
#include "runner/console_text.h"
#include "runner/run_state.h"

namespace {

// Private messages of the relay window (its own class, so no clash).
enum : UINT
{
    WM_RELAY_SEND = WM_APP + 0x10,  // lParam: RelayCall*, sent by a reader
    WM_RELAY_WAKE = WM_APP + 0x11,  // lParam: RunState* with a reference, posted by a reader
    WM_RELAY_NEXT = WM_APP + 0x12,  // lParam: RunState* with a reference, the next batch at once
};

// Batches of a coalescing sink: at most this many characters each, so that
// no batch keeps the box's thread from its user for long (under Wine an
// edit control takes a few microseconds per character it is given). While
// output flows, batches are at least this far apart plus twice what the
// last one took, so the thread stays free most of the time; once the output
// has ended, the rest follows at once, input first.
enum { COALESCE_INTERVAL_MS = 16, COALESCE_PIECE_CHARS = 4096, COALESCE_FINAL_PIECE_CHARS = 8192 };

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

LRESULT SendTo(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, bool bWide)
{
    return bWide ? SendMessageW(hWnd, uMsg, wParam, lParam) : SendMessageA(hWnd, uMsg, wParam, lParam);
}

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
    if (pRun->m_bCoalescing) pRun->InsertPending();
    LRESULT nResult = pRun->IsStopped() ? 0 : SendTo(call.hWnd, call.uMsg, call.wParam, call.lParam, call.bWide);
    t_pRelaying = frame.pOuter;
    return nResult;
}

// Runs on the relay's thread with a reference of the caller's, which it
// hands on to the next batch or lets go of.
void ScheduleBatch(HWND hRelay, RunState* pRun, bool bFinal);

void RunBatch(HWND hRelay, RunState* pRun)
{
    if (!pRun->IsStopped() && pRun->InsertPiece())
    {
        EnterCriticalSection(&pRun->m_cs);
        bool bFinal = pRun->m_pending.bFinal;
        LeaveCriticalSection(&pRun->m_cs);
        ScheduleBatch(hRelay, pRun, bFinal);
        return;
    }
    pRun->Release();
}

void ScheduleBatch(HWND hRelay, RunState* pRun, bool bFinal)
{
    // At the end nothing is worth waiting for, except the user: queued
    // input goes first through a short timer (a posted message would come
    // before it).
    DWORD dwDelay = 0;
    if (!bFinal)
        dwDelay = COALESCE_INTERVAL_MS + 2 * pRun->m_dwBatchCost;
    else if (HIWORD(GetQueueStatus(QS_INPUT)) != 0)
        dwDelay = USER_TIMER_MINIMUM;
    if (dwDelay == 0 && PostMessageA(hRelay, WM_RELAY_NEXT, 0, reinterpret_cast<LPARAM>(pRun))) return;
    if (pRun->m_bBatchTimer)
    {
        pRun->Release();  // the timer that is set already holds one
        return;
    }
    // A timer, not a posted message, so that input queued meanwhile goes first.
    if (SetTimer(hRelay, reinterpret_cast<UINT_PTR>(pRun), dwDelay ? dwDelay : USER_TIMER_MINIMUM, nullptr) != 0)
    {
        pRun->m_bBatchTimer = true;  // it keeps the reference
        return;
    }
    RunBatch(hRelay, pRun);  // no timer to be had: now, rather than never
}

// A wake from the reader: the first batch after a pause goes at once.
void BatchNowOrLater(HWND hRelay, RunState* pRun)
{
    DWORD dwSince = GetTickCount() - pRun->m_dwLastBatch;
    if (dwSince < COALESCE_INTERVAL_MS + 2 * pRun->m_dwBatchCost)
        ScheduleBatch(hRelay, pRun, false);
    else
        RunBatch(hRelay, pRun);
}

LRESULT CALLBACK RelayProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg)
    {
    case WM_RELAY_SEND:
        return Forward(*reinterpret_cast<const RelayCall*>(lParam));
    case WM_RELAY_WAKE:
        BatchNowOrLater(hWnd, reinterpret_cast<RunState*>(lParam));
        return 0;
    case WM_RELAY_NEXT:
        RunBatch(hWnd, reinterpret_cast<RunState*>(lParam));
        return 0;
    case WM_TIMER:
    {
        KillTimer(hWnd, wParam);
        RunState* pRun = reinterpret_cast<RunState*>(wParam);
        pRun->m_bBatchTimer = false;
        RunBatch(hWnd, pRun);
        return 0;
    }
    default:
        return DefWindowProcA(hWnd, uMsg, wParam, lParam);
    }
}

bool EndsLine(const PendingOutput& q)
{
    if (q.Length() == 0) return true;  // an empty box
    if (q.szTail[0] == '\r' && q.szTail[1] == '\n') return true;
    return (q.szTail[1] == '\n' && q.bLfBreaks) || (q.szTail[1] == '\r' && q.bCrBreaks);
}

// Appends as much of the text as the box's limit lets in, as the edit
// control itself would, and remembers how the box then ends.
void AppendPending(PendingOutput& q, const char* pszText, size_t nLength)
{
    DWORD dwLen = q.Length();
    size_t nRoom = q.dwLimit > dwLen ? q.dwLimit - dwLen : 0;
    if (nLength > nRoom) nLength = nRoom;
    if (nLength == 0) return;
    q.strText.append(pszText, nLength);
    if (nLength >= 2)
    {
        q.szTail[0] = pszText[nLength - 2];
        q.szTail[1] = pszText[nLength - 1];
    }
    else
    {
        q.szTail[0] = q.szTail[1];
        q.szTail[1] = pszText[0];
    }
}

// Prefix mode: every line break in the chunk is followed by the tag. A chunk
// that ends its last line leaves no tag dangling at the end; the next
// chunk's own tag goes there when it arrives at the start of a line.
template <typename Ch>
std::basic_string<Ch> TagLines(const Ch* pszChunk, const std::basic_string<Ch>& strTag)
{
    const Ch CRLF[3] = {'\r', '\n', 0};
    std::basic_string<Ch> strText = pszChunk;
    bool bEndsLine = strText.size() >= 2 && strText.compare(strText.size() - 2, 2, CRLF) == 0;
    if (bEndsLine) strText.resize(strText.size() - 2);
    // A final line feed without a carriage return is kept exactly where it
    // is: it is not a line break of the box, and dropping the character
    // before it would lose output.
    std::basic_string<Ch> strOut;
    strOut.reserve(strText.size() + strTag.size() * 4);
    size_t nPos = 0;
    for (;;)
    {
        size_t nBreak = strText.find(CRLF, nPos);
        if (nBreak == std::basic_string<Ch>::npos) break;
        strOut.append(strText, nPos, nBreak - nPos);
        strOut += CRLF;
        strOut += strTag;
        nPos = nBreak + 2;
    }
    strOut.append(strText, nPos, std::basic_string<Ch>::npos);
    if (bEndsLine) strOut += CRLF;
    return strOut;
}

std::string RunnerTag(const void* pRunner)
{
    char szTag[32];
    std::snprintf(szTag, sizeof(szTag), "PIPE %llx: ",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pRunner)));
    return szTag;
}

}  // namespace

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

void RunnerLineBreakRules(bool& bLfBreaks, bool& bCrBreaks)
{
    // Systems differ in whether a lone LF or CR ends a line of the edit
    // control; the per-chunk sink's tags depend on it. Asked once.
    static const int s_nRules = [] {
        HWND hEdit = CreateWindowExA(0, "EDIT", "", WS_POPUP | ES_MULTILINE | ES_AUTOHSCROLL, 0, 0, 100, 100, nullptr,
                                     nullptr, GetModuleHandleA(nullptr), nullptr);
        if (hEdit == nullptr) return 0;
        int nRules = 0;
        SetWindowTextA(hEdit, "a\nb");
        if (SendMessageA(hEdit, EM_GETLINECOUNT, 0, 0) == 2) nRules |= 1;
        SetWindowTextA(hEdit, "a\rb");
        if (SendMessageA(hEdit, EM_GETLINECOUNT, 0, 0) == 2) nRules |= 2;
        DestroyWindow(hEdit);
        return nRules;
    }();
    bLfBreaks = (s_nRules & 1) != 0;
    bCrBreaks = (s_nRules & 2) != 0;
}

void PrepareCoalescing(RunState* pRun)
{
    HWND hBox = pRun->m_hOutputBox;
    PendingOutput& q = pRun->m_pending;
    q.dwLimit = static_cast<DWORD>(SendMessageA(hBox, EM_GETLIMITTEXT, 0, 0));
    q.dwBaseLen = static_cast<DWORD>(SendMessageA(hBox, WM_GETTEXTLENGTH, 0, 0));
    if (q.dwBaseLen > 0)
    {
        std::vector<char> vecText(q.dwBaseLen + 1, '\0');
        int n = GetWindowTextA(hBox, vecText.data(), static_cast<int>(vecText.size()));
        if (n >= 1) q.szTail[1] = vecText[static_cast<size_t>(n) - 1];
        if (n >= 2) q.szTail[0] = vecText[static_cast<size_t>(n) - 2];
    }
    RunnerLineBreakRules(q.bLfBreaks, q.bCrBreaks);
    if (pRun->m_dwFlags & RF_PREFIX_LINES) pRun->m_strTag = RunnerTag(pRun->m_pRunner);
    // The reader waits for the last batch at the end of the output; without
    // what it waits on, the run's output goes chunk by chunk instead.
    HANDLE hSelf = GetCurrentProcess();
    pRun->m_hDrained = ScopedHandle(Platform::CreateEventA(TRUE, FALSE));
    if (!pRun->m_hDrained.Valid() ||
        !Platform::DuplicateHandle(hSelf, GetCurrentThread(), hSelf, pRun->m_hRelayThread.Out(), SYNCHRONIZE, FALSE,
                                   0))
        return;
    pRun->m_bCoalescing = true;
}

LRESULT RunState::Send(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, bool bWide)
{
    if (IsStopped()) return 0;
    DWORD dwTarget = GetWindowThreadProcessId(hWnd, nullptr);
    if (m_hRelay != nullptr && dwTarget == m_dwRelayThread)
    {
        if (GetCurrentThreadId() == m_dwRelayThread)
        {
            if (m_bCoalescing) InsertPending();
            return IsStopped() ? 0 : SendTo(hWnd, uMsg, wParam, lParam, bWide);
        }
        RelayCall call = {this, hWnd, uMsg, wParam, lParam, bWide};
        return SendMessageA(m_hRelay, WM_RELAY_SEND, 0, reinterpret_cast<LPARAM>(&call));
    }
    InterlockedExchange(&m_dwSendingTo, static_cast<LONG>(dwTarget));
    LRESULT nResult = IsStopped() ? 0 : SendTo(hWnd, uMsg, wParam, lParam, bWide);
    InterlockedExchange(&m_dwSendingTo, 0);
    return nResult;
}

bool RunState::RelayingHere() const
{
    for (const RelayFrame* p = t_pRelaying; p != nullptr; p = p->pOuter)
        if (p->pRun == this) return true;
    return false;
}

void RunState::Coalesce(const char* pszText)
{
    const bool bPrefix = (m_dwFlags & RF_PREFIX_LINES) != 0;
    std::string strTagged;
    if (bPrefix) strTagged = TagLines(pszText, m_strTag);
    const char* pszInsert = bPrefix ? strTagged.c_str() : pszText;
    const size_t nInsert = std::strlen(pszInsert);
    const DWORD dwNeeded = static_cast<DWORD>(nInsert + (bPrefix ? m_strTag.size() : 0));

    bool bWake = false;
    EnterCriticalSection(&m_cs);
    PendingOutput& q = m_pending;
    // Exactly the per-chunk sink's trim, applied to what the box will hold:
    // text it would drop never waits for the box.
    auto TrimStep = [&q]() {
        DWORD dwLen = q.Length();
        DWORD dwStep = dwLen < DWORD(RUNNER_TRIM_STEP) ? dwLen : DWORD(RUNNER_TRIM_STEP);
        DWORD dwFromBase = q.dwBaseLen - q.dwTrimBase;
        if (dwFromBase > dwStep) dwFromBase = dwStep;
        q.dwTrimBase += dwFromBase;
        q.nTextStart += dwStep - dwFromBase;
    };
    if (q.Length() > q.dwLimit - RUNNER_TRIM_STEP) TrimStep();
    while (q.dwLimit >= RUNNER_TRIM_STEP && q.Length() > 0 && q.Length() + dwNeeded > q.dwLimit) TrimStep();
    if (bPrefix && EndsLine(q)) AppendPending(q, m_strTag.data(), m_strTag.size());
    AppendPending(q, pszInsert, nInsert);
    // What the trim has passed is gone; keep the kept text compact.
    if (q.nTextStart > 4096 && q.nTextStart * 2 > q.strText.size())
    {
        q.strText.erase(0, q.nTextStart);
        q.nTextStart = 0;
    }
    if (!q.bWake && !q.Empty())
    {
        q.bWake = true;
        bWake = true;
    }
    LeaveCriticalSection(&m_cs);

    if (bWake)
    {
        AddRef();  // the wake's
        if (!PostMessageA(m_hRelay, WM_RELAY_WAKE, 0, reinterpret_cast<LPARAM>(this)))
        {
            EnterCriticalSection(&m_cs);
            m_pending.bWake = false;
            LeaveCriticalSection(&m_cs);
            Release();
        }
    }
}

// The piece of pending text that goes into one batch: at most nMax bytes,
// never ending inside a double-byte character of the box's code page.
size_t PieceLength(const std::string& strText, size_t nStart, size_t nMax)
{
    size_t nLeft = strText.size() - nStart;
    if (nLeft <= nMax) return nLeft;
    static const bool s_bDoubleByte = IsDoubleByteCodePage(CP_ACP);
    if (!s_bDoubleByte) return nMax;
    size_t n = WholeCharacters(strText.data() + nStart, static_cast<DWORD>(nLeft), static_cast<DWORD>(nMax), CP_ACP);
    return n ? n : nMax;
}

bool RunState::InsertPiece()
{
    DWORD dwTrim = 0;
    std::string strText;
    bool bMore = false;
    EnterCriticalSection(&m_cs);
    PendingOutput& q = m_pending;
    dwTrim = q.dwTrimBase;
    size_t nPiece = PieceLength(q.strText, q.nTextStart, q.bFinal ? COALESCE_FINAL_PIECE_CHARS : COALESCE_PIECE_CHARS);
    strText.assign(q.strText, q.nTextStart, nPiece);
    q.nTextStart += nPiece;
    q.dwBaseLen = q.dwBaseLen - q.dwTrimBase + static_cast<DWORD>(nPiece);
    q.dwTrimBase = 0;
    if (q.nTextStart == q.strText.size())
    {
        q.strText.clear();
        q.nTextStart = 0;
        q.bWake = false;
        if (m_hDrained.Valid()) SetEvent(m_hDrained.Get());
    }
    bMore = q.bWake;
    LeaveCriticalSection(&m_cs);
    if ((dwTrim == 0 && strText.empty()) || IsStopped() || !IsWindow(m_hOutputBox)) return bMore;

    LARGE_INTEGER liFreq, liStart, liEnd;
    QueryPerformanceFrequency(&liFreq);
    QueryPerformanceCounter(&liStart);
    HWND hBox = m_hOutputBox;
    // A handler of the box's notifications may stop the run at any message.
    auto Box = [this, hBox](UINT uMsg, WPARAM wParam, LPARAM lParam) -> LRESULT {
        return IsStopped() ? 0 : SendMessageA(hBox, uMsg, wParam, lParam);
    };
    // The box is drawn once, after the batch. Taken out of sight by its style
    // bit (what WM_SETREDRAW does for a window that leaves it to
    // DefWindowProc): the edit control would otherwise redraw its scroll bar
    // at each change, whatever WM_SETREDRAW says, which costs more than the
    // change itself under Wine.
    const LONG nStyle = GetWindowLongA(hBox, GWL_STYLE);
    const bool bHide = (nStyle & WS_VISIBLE) != 0;
    if (bHide) SetWindowLongA(hBox, GWL_STYLE, nStyle & ~WS_VISIBLE);

    DWORD dwLen = static_cast<DWORD>(Box(WM_GETTEXTLENGTH, 0, 0));
    const DWORD dwLimit = static_cast<DWORD>(Box(EM_GETLIMITTEXT, 0, 0));
    auto Trim = [&](DWORD dwCount) {
        if (dwCount > dwLen) dwCount = dwLen;
        if (dwCount == 0) return;
        Box(EM_SETSEL, 0, dwCount);
        Box(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(""));
        Box(WM_RUNNER_TRIMMED, dwCount, 0);
        dwLen -= dwCount;
    };
    Trim(dwTrim);
    // Text typed into the box since the last batch does not push the newest
    // output past the limit either.
    const DWORD dwInsert = static_cast<DWORD>(strText.size());
    while (dwLimit >= RUNNER_TRIM_STEP && dwLen > 0 && dwLen + dwInsert > dwLimit) Trim(RUNNER_TRIM_STEP);
    if (!strText.empty())
    {
        Box(EM_SETSEL, dwLen, dwLen);
        Box(EM_SCROLLCARET, 0, 0);
        Box(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(strText.c_str()));
    }
    if (bHide && IsWindow(hBox))
    {
        SetWindowLongA(hBox, GWL_STYLE, GetWindowLongA(hBox, GWL_STYLE) | WS_VISIBLE);
        RedrawWindow(hBox, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME);
    }
    QueryPerformanceCounter(&liEnd);
    m_dwLastBatch = GetTickCount();
    m_dwBatchCost = static_cast<DWORD>((liEnd.QuadPart - liStart.QuadPart) * 1000 / liFreq.QuadPart);
    return bMore;
}

void RunState::InsertPending()
{
    while (InsertPiece() && !IsStopped())
    {
    }
}

size_t RunState::PendingBytesOf(const CommandRunner& runner)
{
    RunState* pRun = runner.AcquireRun();
    if (pRun == nullptr) return 0;
    EnterCriticalSection(&pRun->m_cs);
    size_t nBytes = pRun->m_pending.strText.size();
    LeaveCriticalSection(&pRun->m_cs);
    pRun->Release();
    return nBytes;
}

void RunState::WaitDrained()
{
    EnterCriticalSection(&m_cs);
    m_pending.bFinal = true;
    const bool bWake = !m_pending.bWake && !m_pending.Empty();
    if (bWake) m_pending.bWake = true;
    LeaveCriticalSection(&m_cs);
    if (bWake)
    {
        AddRef();  // the wake's
        if (!PostMessageA(m_hRelay, WM_RELAY_WAKE, 0, reinterpret_cast<LPARAM>(this)))
        {
            Release();
            return;  // the box's thread is gone: nothing more gets in
        }
    }
    HANDLE ahWait[2] = {m_hDrained.Get(), m_hRelayThread.Get()};
    for (;;)
    {
        EnterCriticalSection(&m_cs);
        const bool bEmpty = m_pending.Empty();
        if (!bEmpty) ResetEvent(m_hDrained.Get());
        LeaveCriticalSection(&m_cs);
        if (bEmpty || IsStopped()) return;
        // Set by the last batch and by a stop; the box's thread ending
        // leaves nobody to wait for.
        if (WaitForMultipleObjects(2, ahWait, FALSE, INFINITE) != WAIT_OBJECT_0) return;
    }
}

namespace {

// The per-chunk sink's messages for one chunk, in the box's own character
// type: bWide for a Unicode box, whose lengths and indexes count UTF-16
// characters.
template <typename Ch>
void InsertChunk(RunState* pRun, HWND hBox, const Ch* pszChunk, bool bPrefix, const std::basic_string<Ch>& strTag,
                 bool bWide)
{
    static const Ch EMPTY[1] = {0};
    std::basic_string<Ch> strTagged;
    if (bPrefix) strTagged = TagLines(pszChunk, strTag);
    const Ch* pszText = bPrefix ? strTagged.c_str() : pszChunk;
    auto Send = [pRun, hBox, bWide](UINT uMsg, WPARAM wParam, LPARAM lParam) -> LRESULT {
        return pRun ? pRun->Send(hBox, uMsg, wParam, lParam, bWide) : SendTo(hBox, uMsg, wParam, lParam, bWide);
    };

    // Drop the oldest text in fixed steps so the box stays under its limit.
    DWORD dwLen = static_cast<DWORD>(Send(WM_GETTEXTLENGTH, 0, 0));
    DWORD dwLimit = static_cast<DWORD>(Send(EM_GETLIMITTEXT, 0, 0));
    auto TrimStep = [&]() {
        Send(EM_SETSEL, 0, RUNNER_TRIM_STEP);
        Send(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(EMPTY));
        Send(WM_RUNNER_TRIMMED, dwLen < DWORD(RUNNER_TRIM_STEP) ? dwLen : DWORD(RUNNER_TRIM_STEP), 0);
        dwLen = dwLen > RUNNER_TRIM_STEP ? dwLen - RUNNER_TRIM_STEP : 0;
    };
    if (dwLen > dwLimit - RUNNER_TRIM_STEP) TrimStep();
    // What this chunk inserts can be longer than one step (a tag per line in
    // prefix mode, or a long marker): trim on until it fits, so the control
    // never silently cuts off the newest output.
    const DWORD dwNeeded = static_cast<DWORD>(std::char_traits<Ch>::length(pszText) + strTag.size());
    while (dwLimit >= RUNNER_TRIM_STEP && dwLen > 0 && dwLen + dwNeeded > dwLimit) TrimStep();

    Send(EM_SETSEL, dwLen, dwLen);
    Send(EM_SCROLLCARET, 0, 0);

    if (bPrefix)
    {
        LRESULT nLine = Send(EM_LINEFROMCHAR, static_cast<WPARAM>(-1), 0);
        LRESULT nLineStart = Send(EM_LINEINDEX, static_cast<WPARAM>(nLine), 0);
        DWORD dwSelStart = 0, dwSelEnd = 0;
        Send(EM_GETSEL, reinterpret_cast<WPARAM>(&dwSelStart), reinterpret_cast<LPARAM>(&dwSelEnd));
        if (static_cast<LRESULT>(dwSelStart) == nLineStart)
            Send(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(strTag.c_str()));
    }
    Send(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(pszText));
}

}  // namespace

void CommandRunner::OnOutput(const char* pszChunk)
{
    RunState* pRun = AcquireOutputRun();
    const bool bCoalescing = (m_dwFlags & RF_COALESCE) && pRun != nullptr && pRun->m_bCoalescing;
    if (pszChunk == nullptr || bCoalescing)
    {
        // Coalescing: the chunk waits for the box's thread, and the end
        // announcement returns only once everything before it is in the box.
        if (bCoalescing)
        {
            if (pszChunk != nullptr)
                pRun->Coalesce(pszChunk);
            else if (GetCurrentThreadId() == pRun->m_dwReaderId)  // never the box's own thread
                pRun->WaitDrained();
        }
        if (pRun != nullptr) pRun->Release();
        return;
    }
    if (!IsWindow(m_hOutputBox))
    {
        if (pRun != nullptr) pRun->Release();
        return;
    }

    // Per chunk. Everything is taken from the object before the first
    // message: a handler of any of them may stop the run and destroy it.
    HWND hBox = m_hOutputBox;
    const bool bPrefix = (m_dwFlags & RF_PREFIX_LINES) != 0;
    const std::string strTag = bPrefix ? RunnerTag(this) : std::string();
    if ((m_dwFlags & RF_UNICODE_BOX) && IsWindowUnicode(hBox))
    {
        // Every character as the reader decoded it; text of other origin
        // (the break marker, a chunk a derived sink changed) is ANSI.
        const wchar_t* pwszDecoded = DeliveredTextOf(pszChunk);
        const std::wstring strText =
            pwszDecoded ? std::wstring(pwszDecoded) : DecodeText(pszChunk, std::strlen(pszChunk), CP_ACP);
        const std::wstring strWideTag(strTag.begin(), strTag.end());  // ASCII
        InsertChunk(pRun, hBox, strText.c_str(), bPrefix, strWideTag, true);
    }
    else
    {
        InsertChunk(pRun, hBox, pszChunk, bPrefix, strTag, false);
    }
    if (pRun != nullptr) pRun->Release();
}

void NotifyingRunner::OnOutput(const char* pszChunk)
{
    if (pszChunk == nullptr)
    {
        // All output first (coalescing: in the box, batch by batch); nothing
        // of the object is used once the message is out: its handler may
        // destroy the runner.
        CommandRunner::OnOutput(nullptr);
        SendRunMessage(GetParent(m_hOutputBox), WM_RUNNER_DONE, reinterpret_cast<WPARAM>(this), 0);
        return;
    }
    CommandRunner::OnOutput(pszChunk);
}
