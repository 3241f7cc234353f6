// Running cases of this test program under the ANSI code page 932
// (Shift-JIS), where the box counts characters and the ANSI text counts
// bytes.
//
// Under Wine a process takes its ANSI code page from the locale of its Unix
// environment, which a Windows parent cannot hand to a Windows child: the
// child shares the parent's Unix environment, whatever its environment
// block says. A Unix program started from Wine gets the block as its Unix
// environment, though, so this program starts Wine's loader, itself a Unix
// program, with a Japanese locale and lets it run the cases. The glibc
// locale itself need not be installed: Wine reads the locale's name from
// the environment.
#pragma once

#include <string>

struct CodePageRun
{
    bool bRan = false;     // false: not Wine (then only a system set to Japanese has code page 932)
    std::string strError;  // why it did not run or report, if it did not
    // One line per finished case, "<suite>.<name> passed", "failed" or
    // "skipped", after the failure messages of a failed one.
    std::string strReport;
    size_t Count(const char* pszOutcome) const;
};

// Runs the cases that strFilter (a --gtest_filter) names in a copy of this
// program under code page 932 and waits for it to end.
CodePageRun RunUnderCodePage932(const std::string& strFilter);
