/*
 * Reads the box's whole text as UTF-16 and converts positions between that string and the box's
 * own count. In a Unicode box the two agree; in an ANSI box a position is the number of CP_ACP
 * bytes before it. The index functions measure the string they are given, so it must be the box's
 * current text.
 */
#include "output_text.h"

#include <vector>

std::wstring OutputBoxText(HWND hBox)
{
    if (IsWindowUnicode(hBox))
    {
        const LRESULT nLength = SendMessageW(hBox, WM_GETTEXTLENGTH, 0, 0);
        // One more than the length, for the null that WM_GETTEXT writes; the resize to the copied
        // count drops it again.
        std::wstring strText(static_cast<size_t>(nLength > 0 ? nLength : 0) + 1, L'\0');
        const LRESULT nCopied =
            SendMessageW(hBox, WM_GETTEXT, strText.size(), reinterpret_cast<LPARAM>(&strText[0]));
        strText.resize(static_cast<size_t>(nCopied > 0 ? nCopied : 0));
        return strText;
    }
    const LRESULT nLength = SendMessageA(hBox, WM_GETTEXTLENGTH, 0, 0);
    std::vector<char> vecAnsi(static_cast<size_t>(nLength > 0 ? nLength : 0) + 1, '\0');
    const LRESULT nCopied = SendMessageA(hBox, WM_GETTEXT, vecAnsi.size(), reinterpret_cast<LPARAM>(vecAnsi.data()));
    if (nCopied <= 0) return std::wstring();
    const int nChars = MultiByteToWideChar(CP_ACP, 0, vecAnsi.data(), static_cast<int>(nCopied), nullptr, 0);
    if (nChars <= 0) return std::wstring();
    std::wstring strText(static_cast<size_t>(nChars), L'\0');
    MultiByteToWideChar(CP_ACP, 0, vecAnsi.data(), static_cast<int>(nCopied), &strText[0], nChars);
    return strText;
}

int BoxIndexFromText(HWND hBox, const std::wstring& strText, int nIndex)
{
    if (IsWindowUnicode(hBox) || nIndex <= 0) return nIndex;
    // The bytes of the first nIndex characters: after one two-byte character, index 1 becomes 2.
    return WideCharToMultiByte(CP_ACP, 0, strText.data(), nIndex, nullptr, 0, nullptr, nullptr);
}

int TextIndexFromBox(HWND hBox, const std::wstring& strText, int nBoxIndex)
{
    if (IsWindowUnicode(hBox)) return nBoxIndex;
    // The first character whose ANSI form ends past the box's index.
    int nBytes = 0;
    for (int i = 0; i < static_cast<int>(strText.size()); ++i)
    {
        // With a two-byte character first, box index 2 gives 1, and so does 1, which falls inside
        // that character.
        if (nBytes >= nBoxIndex) return i;
        nBytes += WideCharToMultiByte(CP_ACP, 0, strText.data() + i, 1, nullptr, 0, nullptr, nullptr);
    }
    return static_cast<int>(strText.size());
}
