// The per-chunk output-box sink: each chunk goes into the box at once, by
// messages of its run. The coalescing sink is in coalescing_sink.cpp.
#include "runner/output_sink.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "runner/box_reading.h"
#include "runner/box_text.h"
#include "runner/command_runner.h"
#include "runner/console_text.h"
#include "runner/run_state.h"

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

// The per-chunk sink's messages for one chunk, in the box's own character
// type: bWide for a Unicode box, whose lengths and indexes count UTF-16
// characters.
template <typename Ch>
void InsertChunk(RunState* pRun, HWND hBox, const Ch* pszChunk, bool bPrefix, const std::basic_string<Ch>& strTag,
                 bool bWide)
{
    static const Ch EMPTY[1] = {0};
    auto Send = [pRun, hBox, bWide](UINT uMsg, WPARAM wParam, LPARAM lParam) -> LRESULT {
        return pRun ? pRun->Send(hBox, uMsg, wParam, lParam, bWide) : SendToWindow(hBox, uMsg, wParam, lParam, bWide);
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
        // A Unicode box counts UTF-16 units: a step that would end between
        // the two halves of a pair takes the whole pair.
        const DWORD dwStep = bWide ? WholeCharacterTrim(Send, RUNNER_TRIM_STEP, dwLen) : DWORD(RUNNER_TRIM_STEP);
        Send(EM_SETSEL, 0, dwStep);
        Send(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(EMPTY));
        Send(WM_RUNNER_TRIMMED, dwLen < dwStep ? dwLen : dwStep, 0);
        dwLen = dwLen > dwStep ? dwLen - dwStep : 0;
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

// RF_TERMINAL: the text (null at the end of the output) through the run's
// terminal model, whose edit takes the redrawn end of the line off the box
// (and what was typed after it, but not past a line break the user typed)
// and inserts the rest as a chunk of its own, by the same rules of trim and
// limit.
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

}  // namespace

void InsertChunkIntoBox(RunState* pRun, HWND hBox, DWORD dwFlags, const std::string& strTag, const char* pszChunk)
{
    const bool bPrefix = (dwFlags & RF_PREFIX_LINES) != 0;
    const bool bTerminal = pRun != nullptr && pRun->m_pTerminal;
    if (pszChunk == nullptr)
    {
        // The end of the output: what the terminal model holds back.
        if (!bTerminal) return;
        if ((dwFlags & RF_UNICODE_BOX) && IsWindowUnicode(hBox))
            InsertTerminalText<wchar_t>(pRun, hBox, nullptr, 0, std::wstring(strTag.begin(), strTag.end()), true);
        else
            InsertTerminalText<char>(pRun, hBox, nullptr, 0, strTag, false);
        return;
    }
    if ((dwFlags & RF_UNICODE_BOX) && IsWindowUnicode(hBox))
    {
        // Every character as the reader decoded it; text of other origin
        // (the break marker, a chunk a derived sink changed) is ANSI.
        size_t nDecoded = 0;
        const wchar_t* pwszDecoded = DeliveredTextOf(pszChunk, &nDecoded);
        const std::wstring strText = pwszDecoded ? std::wstring(pwszDecoded, nDecoded)
                                                 : DecodeText(pszChunk, std::strlen(pszChunk), CP_ACP);
        const std::wstring strWideTag(strTag.begin(), strTag.end());  // ASCII
        if (bTerminal)
            InsertTerminalText(pRun, hBox, strText.c_str(), strText.size(), strWideTag, true);
        else
            InsertChunk(pRun, hBox, strText.c_str(), bPrefix, strWideTag, true);
    }
    else if (bTerminal)
    {
        InsertTerminalText(pRun, hBox, pszChunk, std::strlen(pszChunk), strTag, false);
    }
    else
    {
        InsertChunk(pRun, hBox, pszChunk, bPrefix, strTag, false);
    }
}
