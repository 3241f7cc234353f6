// What both output-box sinks read of the box itself to keep its characters
// whole.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

inline bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// The characters a trim of dwCount off the front of a Unicode box, dwLen
// long, takes so that it never splits a surrogate pair: dwCount, or one more
// where the last of them is the first half of a pair. Send: the sink's way
// to message the box (SendMessageW).
template <typename SendFn>
DWORD WholeCharacterTrim(SendFn& Send, DWORD dwCount, DWORD dwLen)
{
    if (dwCount == 0 || dwCount >= dwLen) return dwCount;
    std::vector<wchar_t> vecFront(static_cast<size_t>(dwCount) + 1, L'\0');
    LRESULT n = Send(WM_GETTEXT, vecFront.size(), reinterpret_cast<LPARAM>(vecFront.data()));
    return n == static_cast<LRESULT>(dwCount) && IsHighSurrogate(vecFront[dwCount - 1]) ? dwCount + 1 : dwCount;
}

// The box's whole text, in UTF-16.
inline std::wstring BoxText(HWND hBox)
{
    int nLength = GetWindowTextLengthW(hBox);
    if (nLength <= 0) return std::wstring();
    std::vector<wchar_t> vecText(static_cast<size_t>(nLength) + 1, L'\0');
    int n = GetWindowTextW(hBox, vecText.data(), nLength + 1);
    return n > 0 ? std::wstring(vecText.data(), static_cast<size_t>(n)) : std::wstring();
}
