// The per-chunk output-box sink, and the relay through which a run's
// messages reach the thread that launched it. The coalescing sink is in
// coalescing_sink.cpp.
#include <climits>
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
    if (pRun->m_pSink && pRun->m_pSink->OnBoxThread()) pRun->m_pSink->Flush();
    LRESULT nResult = pRun->IsStopped() ? 0 : SendTo(call.hWnd, call.uMsg, call.wParam, call.lParam, call.bWide);
    t_pRelaying = frame.pOuter;
    return nResult;
}

LRESULT CALLBACK RelayProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_RELAY_SEND) return Forward(*reinterpret_cast<const RelayCall*>(lParam));
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

}  // namespace

// Prefix mode: every line break in the chunk is followed by the tag. A chunk
// that ends its last line leaves no tag dangling at the end; the next
// chunk's own tag goes there when it arrives at the start of a line.
template <typename Ch>
std::basic_string<Ch> TagLines(const Ch* pszChunk, const std::basic_string<Ch>& strTag, bool bAfterCr)
{
    const Ch CRLF[3] = {'\r', '\n', 0};
    const Ch LF[2] = {'\n', 0};
    // The line feed of a line break whose carriage return came with the
    // last read ends that line: the line after it gets its tag here.
    if (bAfterCr && pszChunk[0] == '\n')
        return pszChunk[1] == 0 ? std::basic_string<Ch>(LF) : LF + strTag + TagLines(pszChunk + 1, strTag, false);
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

template std::string TagLines(const char*, const std::string&, bool);
template std::wstring TagLines(const wchar_t*, const std::wstring&, bool);

std::string RunnerTag(const void* pRunner)
{
    char szTag[32];
    std::snprintf(szTag, sizeof(szTag), "PIPE %llx: ",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pRunner)));
    return szTag;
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

DWORD RedrawStart(const wchar_t* pwszBox, DWORD dwEnd, DWORD dwFrom)
{
    for (DWORD i = dwEnd; i > dwFrom; --i)
        if (pwszBox[i - 1] == L'\n' || pwszBox[i - 1] == L'\r') return i;
    return dwFrom;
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

LRESULT RunState::Send(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, bool bWide)
{
    if (IsStopped()) return 0;
    DWORD dwTarget = GetWindowThreadProcessId(hWnd, nullptr);
    if (m_hRelay != nullptr && dwTarget == m_dwRelayThread)
    {
        if (GetCurrentThreadId() == m_dwRelayThread)
        {
            if (m_pSink && m_pSink->OnBoxThread()) m_pSink->Flush();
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

namespace {

// Whether the box's text ends with a carriage return: read from the caret's
// line when it is not empty (lines are short), else from the whole text.
template <typename Ch, typename SendFn>
bool BoxEndsWithCr(SendFn& Send)
{
    Send(EM_SETSEL, INT_MAX, INT_MAX);
    DWORD dwEnd = 0, dwSelEnd = 0;
    Send(EM_GETSEL, reinterpret_cast<WPARAM>(&dwEnd), reinterpret_cast<LPARAM>(&dwSelEnd));
    if (dwEnd == 0) return false;
    LRESULT nLine = Send(EM_LINEFROMCHAR, dwEnd, 0);
    LRESULT nLineStart = Send(EM_LINEINDEX, static_cast<WPARAM>(nLine), 0);
    std::vector<Ch> vecText;
    if (nLineStart >= 0 && static_cast<DWORD>(nLineStart) < dwEnd)
    {
        // At most two units per character, and the size word EM_GETLINE
        // reads in the buffer's first units.
        size_t nChars = dwEnd - static_cast<DWORD>(nLineStart);
        vecText.assign(2 * nChars + sizeof(WORD) + 1, 0);
        const size_t nRoom = vecText.size() - 1 < 0xFFFF ? vecText.size() - 1 : 0xFFFF;
        *reinterpret_cast<WORD*>(vecText.data()) = static_cast<WORD>(nRoom);
        LRESULT n = Send(EM_GETLINE, static_cast<WPARAM>(nLine), reinterpret_cast<LPARAM>(vecText.data()));
        return n > 0 && vecText[static_cast<size_t>(n) - 1] == '\r';
    }
    LRESULT nUnits = Send(WM_GETTEXTLENGTH, 0, 0);
    if (nUnits <= 0) return false;
    vecText.assign(static_cast<size_t>(nUnits) + 1, 0);
    LRESULT n = Send(WM_GETTEXT, vecText.size(), reinterpret_cast<LPARAM>(vecText.data()));
    return n > 0 && vecText[static_cast<size_t>(n) - 1] == '\r';
}

}  // namespace

size_t RunState::PendingCharsOf(const CommandRunner& runner)
{
    RunState* pRun = runner.AcquireRun();
    if (pRun == nullptr) return 0;
    size_t n = pRun->m_pSink ? pRun->m_pSink->PendingChars() : 0;
    pRun->Release();
    return n;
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
    auto Send = [pRun, hBox, bWide](UINT uMsg, WPARAM wParam, LPARAM lParam) -> LRESULT {
        return pRun ? pRun->Send(hBox, uMsg, wParam, lParam, bWide) : SendTo(hBox, uMsg, wParam, lParam, bWide);
    };
    // A line feed that starts the chunk after a carriage return that ends
    // the box: a line break cut across two reads, whose line is ended now.
    const bool bAfterCr = bPrefix && pszChunk[0] == '\n' && BoxEndsWithCr<Ch>(Send);
    std::basic_string<Ch> strTagged;
    if (bPrefix) strTagged = TagLines(pszChunk, strTag, bAfterCr);
    const Ch* pszText = bPrefix ? strTagged.c_str() : pszChunk;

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

    if (bPrefix && !bAfterCr)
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

// RF_TERMINAL, per chunk: the text (null at the end of the output) through
// the run's terminal model, whose edit takes the redrawn end of the line
// off the box (and what was typed after it) and inserts the rest as a chunk
// of its own, by the same rules of trim and limit.
template <typename Ch>
void InsertTerminalText(RunState* pRun, HWND hBox, const Ch* pText, size_t nUnits, const std::basic_string<Ch>& strTag,
                        bool bWide)
{
    static const Ch EMPTY[1] = {0};
    auto Send = [pRun, hBox, bWide](UINT uMsg, WPARAM wParam, LPARAM lParam) -> LRESULT {
        return pRun->Send(hBox, uMsg, wParam, lParam, bWide);
    };
    // Whether the box ends at the start of a line matters to the first line's tag only.
    bool bAtLineStart = false;
    if (!strTag.empty() && !pRun->m_pTerminal->Started())
    {
        Send(EM_SETSEL, INT_MAX, INT_MAX);
        DWORD dwEnd = 0, dwSelEnd = 0;
        Send(EM_GETSEL, reinterpret_cast<WPARAM>(&dwEnd), reinterpret_cast<LPARAM>(&dwSelEnd));
        LRESULT nLine = Send(EM_LINEFROMCHAR, dwEnd, 0);
        bAtLineStart = Send(EM_LINEINDEX, static_cast<WPARAM>(nLine), 0) == static_cast<LRESULT>(dwEnd);
    }
    TerminalEdit<Ch> edit;
    pRun->m_pTerminal->Edit(pText, nUnits, strTag, bAtLineStart, edit);
    if (edit.nEraseChars != 0)
    {
        Send(EM_SETSEL, INT_MAX, INT_MAX);
        DWORD dwEnd = 0, dwSelEnd = 0;
        Send(EM_GETSEL, reinterpret_cast<WPARAM>(&dwEnd), reinterpret_cast<LPARAM>(&dwSelEnd));
        DWORD dwFrom = dwEnd > edit.nEraseChars ? dwEnd - static_cast<DWORD>(edit.nEraseChars) : 0;
        // Where the user typed after the line, a line break of theirs stays.
        std::vector<wchar_t> vecText(static_cast<size_t>(pRun->Send(hBox, WM_GETTEXTLENGTH, 0, 0, true)) + 1, L'\0');
        LRESULT nText = pRun->Send(hBox, WM_GETTEXT, vecText.size(), reinterpret_cast<LPARAM>(vecText.data()), true);
        if (nText >= static_cast<LRESULT>(dwEnd)) dwFrom = RedrawStart(vecText.data(), dwEnd, dwFrom);
        if (dwFrom < dwEnd)
        {
            Send(EM_SETSEL, dwFrom, dwEnd);
            Send(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(EMPTY));
            Send(WM_RUNNER_REDRAWN, dwFrom, 0);
        }
    }
    if (!edit.strText.empty()) InsertChunk(pRun, hBox, edit.strText.c_str(), false, std::basic_string<Ch>(), bWide);
}

// The end of the output, per chunk: what the terminal model holds back.
void InsertTerminalEnd(RunState* pRun, HWND hBox, DWORD dwFlags, const std::string& strTag)
{
    if ((dwFlags & RF_UNICODE_BOX) && IsWindowUnicode(hBox))
        InsertTerminalText<wchar_t>(pRun, hBox, nullptr, 0, std::wstring(strTag.begin(), strTag.end()), true);
    else
        InsertTerminalText<char>(pRun, hBox, nullptr, 0, strTag, false);
}

}  // namespace

void CommandRunner::OnOutput(const char* pszChunk)
{
    RunState* pRun = AcquireOutputRun();
    CoalescingSink* pSink = (m_dwFlags & RF_COALESCE) && pRun != nullptr ? pRun->m_pSink.get() : nullptr;
    if (pszChunk == nullptr || pSink != nullptr)
    {
        // Coalescing: the chunk waits for the box's thread. The end changes
        // nothing in the box; the reader announces it only once all output
        // before it is in the box.
        if (pSink != nullptr && pszChunk != nullptr) pSink->Coalesce(pszChunk);
        // Per chunk, what the terminal model holds back shows at the end.
        if (pszChunk == nullptr && pSink == nullptr && pRun != nullptr && pRun->m_pTerminal && IsWindow(m_hOutputBox))
            InsertTerminalEnd(pRun, m_hOutputBox, m_dwFlags,
                              (m_dwFlags & RF_PREFIX_LINES) ? RunnerTag(this) : std::string());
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
        size_t nDecoded = 0;
        const wchar_t* pwszDecoded = DeliveredTextOf(pszChunk, &nDecoded);
        const std::wstring strText = pwszDecoded ? std::wstring(pwszDecoded, nDecoded)
                                                 : DecodeText(pszChunk, std::strlen(pszChunk), CP_ACP);
        const std::wstring strWideTag(strTag.begin(), strTag.end());  // ASCII
        if (pRun != nullptr && pRun->m_pTerminal)
            InsertTerminalText(pRun, hBox, strText.c_str(), strText.size(), strWideTag, true);
        else
            InsertChunk(pRun, hBox, strText.c_str(), bPrefix, strWideTag, true);
    }
    else if (pRun != nullptr && pRun->m_pTerminal)
    {
        InsertTerminalText(pRun, hBox, pszChunk, std::strlen(pszChunk), strTag, false);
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
        // All output is in the box by now (coalescing: the reader waited for
        // the last batch); nothing of the object is used once the message is
        // out: its handler may destroy the runner.
        CommandRunner::OnOutput(nullptr);
        SendRunMessage(GetParent(m_hOutputBox), WM_RUNNER_DONE, reinterpret_cast<WPARAM>(this), 0);
        return;
    }
    CommandRunner::OnOutput(pszChunk);
}
