// UTF-16 text as the lower-case hex of its UTF-16LE bytes: how the helper
// child prints a folder or a variable, so that a test compares it exactly
// whatever the code pages.
#pragma once

#include <string>

inline std::string WideHex(const wchar_t* pwsz, size_t nChars)
{
    static const char HEX[] = "0123456789abcdef";
    std::string strHex;
    for (size_t i = 0; i < nChars; ++i)
    {
        unsigned u = static_cast<unsigned>(pwsz[i]);
        for (unsigned b : {u & 0xFF, u >> 8})
        {
            strHex += HEX[b >> 4];
            strHex += HEX[b & 0xF];
        }
    }
    return strHex;
}

inline std::string WideHex(const std::wstring& str) { return WideHex(str.data(), str.size()); }
