// How output text is laid out for the output box, the same for the per-chunk
// and the coalescing sink: the prefix-mode tag, the tag after each line
// break, and which lone characters the edit control takes for line breaks.
#pragma once

#include <windows.h>

#include <string>

// The prefix-mode tag of a runner, "PIPE %x: ".
std::string RunnerTag(const void* pRunner);
// Prefix mode: the chunk with the tag after each of its line breaks; with
// bAfterCr, a line feed it starts with ends the line the box ends with.
// Made for char and wchar_t.
template <typename Ch>
std::basic_string<Ch> TagLines(const Ch* pszChunk, const std::basic_string<Ch>& strTag, bool bAfterCr);
// RF_TERMINAL: where a redraw that would replace the box's text from dwFrom
// to its end starts, given that text (UTF-16, the box's from its start to at
// least its end): past the last line break in it, which the user typed
// there, since the terminal model's line holds none; a terminal's echo of
// it would have put the cursor on a new line too.
DWORD RedrawStart(const wchar_t* pwszBox, DWORD dwEnd, DWORD dwFrom);
// How the edit control breaks lines (a lone LF, a lone CR), asked once.
void RunnerLineBreakRules(bool& bLfBreaks, bool& bCrBreaks);
