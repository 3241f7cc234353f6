// The helper child's "bytes" and "kana" output, shared with the tests that
// check it: numbered lines ("line 000000" CR LF ...) cut at n bytes.
#pragma once

#include <cstdio>
#include <string>

inline std::string NumberedLines(size_t n)
{
    std::string strOut;
    for (int i = 0; strOut.size() < n; ++i)
    {
        char szLine[32];
        std::snprintf(szLine, sizeof(szLine), "line %06d\r\n", i);
        strOut += szLine;
    }
    strOut.resize(n);
    return strOut;
}

// Whole numbered lines, at least n bytes, each with three double-byte
// characters of code page 932 (HIRAGANA A, I, U: "kana 000000 " then
// 82 A0 82 A2 82 A4, CR LF). Other code pages read the bytes as six
// characters of their own.
inline std::string DoubleByteLines(size_t n)
{
    std::string strOut;
    for (int i = 0; strOut.size() < n; ++i)
    {
        char szLine[40];
        std::snprintf(szLine, sizeof(szLine), "kana %06d \x82\xa0\x82\xa2\x82\xa4\r\n", i);
        strOut += szLine;
    }
    return strOut;
}
