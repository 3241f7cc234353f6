// What a terminal would show of a child's output, for an edit control that
// can only hold text (RF_TERMINAL): escape sequences are removed, a carriage
// return takes the cursor back to the start of the line, which what follows
// overwrites, erase-in-line and backspace act on that line, BEL is dropped.
//
// The model knows the line the output is on (the last line of what it has
// shown) and turns each chunk into one edit of the box's end: so many units
// of the model's own text come off the end, then a text is appended. Text
// that only grows the line, the usual case, is an edit that erases nothing.
// Everything before the current line is never touched again.
//
// A sequence cut at the end of a chunk, or a character cut there, is held
// back until the rest comes; a sequence that has not ended within
// TERMINAL_MAX_SEQUENCE units is shown as text, so that no output vanishes.
//
// Made for char (text of one code page, whose characters it never splits)
// and wchar_t (UTF-16, whose surrogate pairs it never splits).
#pragma once

#include <windows.h>

#include <string>

// The longest escape sequence held back: anything longer is not one a
// terminal program writes (a window title of an OSC is the longest kind).
enum { TERMINAL_MAX_SEQUENCE = 256 };
// The most of one line the model keeps: output that never breaks its line
// does not grow it without end. Past this the line's first half is let go
// (the box keeps showing it; a carriage return then goes back to the start
// of what is kept), far more than any box shows of one line.
enum { TERMINAL_MAX_LINE = 1 << 20 };

template <typename Ch>
struct TerminalEdit
{
    size_t nErase = 0;  // units of what the model showed that come off the end of it
    size_t nEraseChars = 0;  // the same in the box's own characters (UTF-16 units)
    std::basic_string<Ch> strText;  // then appended
};

template <typename Ch>
class TerminalText
{
public:
    // strTag: prefix mode's tag, which starts every line of the box and is
    // never overwritten (a carriage return goes back to the end of it);
    // empty without prefix mode. bLfBreaks: the box breaks the line at a
    // lone line feed, so the line after one gets a tag too. bAtLineStart:
    // the box ends at the start of a line, so the first line gets its tag.
    // uCodePage: for char, the code page of the text.
    TerminalText(const std::basic_string<Ch>& strTag, bool bLfBreaks, bool bAtLineStart, UINT uCodePage);

    // The edit that shows these units of output.
    void Feed(const Ch* pText, size_t nUnits, TerminalEdit<Ch>& edit);
    // The end of the output: what is held back shows as text.
    void Finish(TerminalEdit<Ch>& edit);
    // True while a cut sequence or character waits for the rest of it.
    bool Holding() const { return !m_strHeld.empty(); }
    // Of the current line only its last nUnits are still known to be where
    // the model put them (the box was changed by someone else): the rest is
    // let go, as a line past TERMINAL_MAX_LINE is, and a carriage return
    // then goes back to the start of what is kept.
    void KeepLineEnd(size_t nUnits);

private:
    enum Scan { SCAN_END, SCAN_BAD, SCAN_CUT, SCAN_TEXT };
    void Run(const Ch* p, size_t n, bool bFinal, TerminalEdit<Ch>& edit);
    Scan ScanSequence(const Ch* p, size_t i, size_t n, size_t& nEnd) const;
    size_t CharUnits(const Ch* p, size_t i, size_t n) const;
    size_t WholeUnits(const Ch* p, size_t n) const;
    size_t CharStartBefore(size_t nCol) const;
    void Touch(size_t nCol);
    void EnsureTag();
    void Put(const Ch* p, size_t nUnits);
    void Break(bool bCrLf, TerminalEdit<Ch>& edit, const Ch* pTail = nullptr, size_t nTail = 0);
    void EraseInLine(const Ch* pParams, size_t nParams);
    void LetGoOfLineStart();

    const std::basic_string<Ch> m_strTag;
    const bool m_bLfBreaks;
    const UINT m_uCodePage;
    const bool m_bDoubleByte;         // char text of a code page with lead bytes
    std::basic_string<Ch> m_strLine;  // the current line as shown, its tag included
    size_t m_nMargin = 0;             // the tag's units at the start of the line
    size_t m_nCol = 0;                // the cursor, in units of the line
    bool m_bTagDue;                   // the line gets its tag with its first output
    bool m_bCr = false;               // a carriage return since the last character (a line feed: CR LF)
    std::basic_string<Ch> m_strHeld;  // a cut sequence or character
    std::basic_string<Ch> m_strWork;  // what is held plus the next chunk
    // While one chunk is run: what of the line as it stood stays, and
    // whether the line has ended since.
    size_t m_nKeep = 0;
    size_t m_nEraseChars = 0;  // what goes of it, in UTF-16 units
    bool m_bBroke = false;
};
