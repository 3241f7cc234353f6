// The terminal model of one run for the per-chunk output-box sink
// (RF_TERMINAL): the reader's chunks and a break marker from another thread
// both go through it, one at a time; the edits it gives are applied to the
// box outside its lock.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "runner/terminal_text.h"

class RunTerminal
{
public:
    RunTerminal();
    ~RunTerminal();
    RunTerminal(const RunTerminal&) = delete;
    RunTerminal& operator=(const RunTerminal&) = delete;

    // False until the first text has gone through: the caller then finds out
    // whether the box ends at the start of a line (prefix mode) first.
    bool Started();
    // The edit that shows this text, in the box's character type (char:
    // the ANSI code page); pText null: the end of the output. The first
    // call makes the model, with the tag (empty without prefix mode) and
    // whether the box ends at the start of a line.
    template <typename Ch>
    void Edit(const Ch* pText, size_t nUnits, const std::basic_string<Ch>& strTag, bool bAtLineStart,
              TerminalEdit<Ch>& edit);

private:
    CRITICAL_SECTION m_cs;
    std::unique_ptr<TerminalText<char>> m_pAnsi;
    std::unique_ptr<TerminalText<wchar_t>> m_pWide;
};
