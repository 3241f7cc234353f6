#include <cstdint>
#include <cstdio>
#include <string>

#include "runner/command_runner.h"

namespace {

// Prefix mode: every line break in the chunk is followed by the tag. A chunk
// that ends its last line leaves no tag dangling at the end; the next
// chunk's own tag goes there when it arrives at the start of a line.
std::string TagLines(const char* pszChunk, const std::string& strTag)
{
    std::string strText = pszChunk;
    bool bEndsLine = strText.size() >= 2 && strText.compare(strText.size() - 2, 2, "\r\n") == 0;
    if (bEndsLine) strText.resize(strText.size() - 2);
    // A final line feed without a carriage return is kept exactly where it
    // is: it is not a line break of the box, and dropping the character
    // before it would lose output.
    std::string strOut;
    strOut.reserve(strText.size() + strTag.size() * 4);
    size_t nPos = 0;
    for (;;)
    {
        size_t nBreak = strText.find("\r\n", nPos);
        if (nBreak == std::string::npos) break;
        strOut.append(strText, nPos, nBreak - nPos);
        strOut += "\r\n";
        strOut += strTag;
        nPos = nBreak + 2;
    }
    strOut.append(strText, nPos, std::string::npos);
    if (bEndsLine) strOut += "\r\n";
    return strOut;
}

}  // namespace

void CommandRunner::OnOutput(const char* pszChunk)
{
    if (pszChunk == nullptr || !IsWindow(m_hOutputBox)) return;
    HWND hBox = m_hOutputBox;

    // Prefix mode alone needs the tag and a tagged copy of the chunk; plain
    // chunks are inserted as they are.
    const bool bPrefix = (m_dwFlags & RF_PREFIX_LINES) != 0;
    char szTag[32] = "";
    std::string strTagged;
    if (bPrefix)
    {
        std::snprintf(szTag, sizeof(szTag), "PIPE %llx: ",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(this)));
        strTagged = TagLines(pszChunk, szTag);
    }
    const char* pszText = bPrefix ? strTagged.c_str() : pszChunk;

    // Drop the oldest text in fixed steps so the box stays under its limit.
    DWORD dwLen = static_cast<DWORD>(SendRunMessage(hBox, WM_GETTEXTLENGTH, 0, 0));
    DWORD dwLimit = static_cast<DWORD>(SendRunMessage(hBox, EM_GETLIMITTEXT, 0, 0));
    auto TrimStep = [&]() {
        SendRunMessage(hBox, EM_SETSEL, 0, RUNNER_TRIM_STEP);
        SendRunMessage(hBox, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(""));
        SendRunMessage(hBox, WM_RUNNER_TRIMMED, dwLen < RUNNER_TRIM_STEP ? dwLen : RUNNER_TRIM_STEP, 0);
        dwLen = dwLen > RUNNER_TRIM_STEP ? dwLen - RUNNER_TRIM_STEP : 0;
    };
    if (dwLen > dwLimit - RUNNER_TRIM_STEP) TrimStep();
    // What this chunk inserts can be longer than one step (a tag per line in
    // prefix mode, or a long marker): trim on until it fits, so the control
    // never silently cuts off the newest output.
    const DWORD dwNeeded = static_cast<DWORD>(lstrlenA(pszText) + lstrlenA(szTag));
    while (dwLimit >= RUNNER_TRIM_STEP && dwLen > 0 && dwLen + dwNeeded > dwLimit) TrimStep();

    SendRunMessage(hBox, EM_SETSEL, dwLen, dwLen);
    SendRunMessage(hBox, EM_SCROLLCARET, 0, 0);

    if (bPrefix)
    {
        LRESULT nLine = SendRunMessage(hBox, EM_LINEFROMCHAR, static_cast<WPARAM>(-1), 0);
        LRESULT nLineStart = SendRunMessage(hBox, EM_LINEINDEX, static_cast<WPARAM>(nLine), 0);
        DWORD dwSelStart = 0, dwSelEnd = 0;
        SendRunMessage(hBox, EM_GETSEL, reinterpret_cast<WPARAM>(&dwSelStart),
                       reinterpret_cast<LPARAM>(&dwSelEnd));
        if (static_cast<LRESULT>(dwSelStart) == nLineStart)
            SendRunMessage(hBox, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(szTag));
    }
    SendRunMessage(hBox, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(pszText));
}

void NotifyingRunner::OnOutput(const char* pszChunk)
{
    if (pszChunk == nullptr)
    {
        SendRunMessage(GetParent(m_hOutputBox), WM_RUNNER_DONE, reinterpret_cast<WPARAM>(this), 0);
        return;
    }
    CommandRunner::OnOutput(pszChunk);
}
