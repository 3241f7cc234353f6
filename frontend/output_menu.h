// The output box's context menu: the edit control's own commands a user
// expects (Cut, Copy, Paste, Delete, Select All) and the box's own (Clear
// output, Save output as..., Find...), each enabled only where it has
// something to act on.
#pragma once

#include <windows.h>

// The menu for the box as it is now; the caller destroys it.
HMENU CreateOutputMenu(HWND hBox);

// Shows the menu for hBox owned by hOwner and returns the chosen command id,
// 0 when none was chosen. lParamPoint is WM_CONTEXTMENU's: the screen point
// of a click, or -1, -1 from the keyboard, which opens the menu at the caret.
UINT TrackOutputMenu(HWND hOwner, HWND hBox, LPARAM lParamPoint);
