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

// The helper child's "progress" output: a count redrawn in place on one
// line, "NN%" CR (with bErase "NN%" ESC [K CR, erasing what a longer text
// left), repeated for at least n bytes, then "done" CR LF.
inline std::string ProgressLines(size_t n, bool bErase)
{
    std::string strOut;
    for (int i = 0; strOut.size() < n; ++i)
    {
        char szStep[16];
        std::snprintf(szStep, sizeof(szStep), bErase ? "%02d%%\x1b[K\r" : "%02d%%\r", i % 100);
        strOut += szStep;
    }
    return strOut + "done\r\n";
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
