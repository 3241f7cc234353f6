// Finding text in the output box: from its selection on, in either
// direction, wrapping around at the end (or the start), with or without
// matching case. A match is selected and scrolled into view.
#pragma once

#include <windows.h>

#include "find_box.h"

// TRUE when the text was found (and is now selected); FALSE when the box
// holds it nowhere, and the selection stays as it was.
BOOL FindInOutput(HWND hBox, const FindRequest& request, BOOL bDown);

// Where the text is in strIn, searching from nFrom toward the end (bDown)
// or from before nFrom toward the start, wrapping around; -1 when nowhere.
int FindWrapping(const std::wstring& strIn, const FindRequest& request, int nFrom, BOOL bDown);
