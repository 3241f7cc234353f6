// The helper child's "bytes" output, shared with the tests that check it:
// numbered lines ("line 000000" CR LF ...) cut at n bytes.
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
