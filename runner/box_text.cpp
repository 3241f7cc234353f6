#include "runner/box_text.h"

#include <cstdint>
#include <cstdio>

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

DWORD RedrawStart(const wchar_t* pwszBox, DWORD dwEnd, DWORD dwFrom)
{
    for (DWORD i = dwEnd; i > dwFrom; --i)
        if (pwszBox[i - 1] == L'\n' || pwszBox[i - 1] == L'\r') return i;
    return dwFrom;
}

void RunnerLineBreakRules(bool& bLfBreaks, bool& bCrBreaks)
{
    // Systems differ in whether a lone LF or CR ends a line of the edit
    // control; both sinks' tags depend on it. Asked once.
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
