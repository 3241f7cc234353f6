// The output box's text as the menu's commands see it: UTF-16, with indexes
// that convert to and from the box's own (characters in a Unicode box; in an
// ANSI box, which the 9x family has, bytes of the ANSI code page).
#pragma once

#include <windows.h>

#include <string>

std::wstring OutputBoxText(HWND hBox);

// nIndex in the text OutputBoxText gave, as the box counts it, and back.
int BoxIndexFromText(HWND hBox, const std::wstring& strText, int nIndex);
int TextIndexFromBox(HWND hBox, const std::wstring& strText, int nBoxIndex);
