// Resource ids shared by quillex.rc and the front end. Include guards rather
// than #pragma once: resource compilers do not all know the pragma.
#ifndef QUILLEX_RESOURCE_H
#define QUILLEX_RESOURCE_H

#define IDD_ABOUT 100
#define IDI_APP 128
#define IDD_MAIN 129

#define IDC_BREAK 1000
#define IDC_COMMAND 1001
#define IDC_OUTPUT 1002
#define IDC_KILL 1003
#define IDC_REUSE 1004

// The find box of the output box.
#define IDD_FIND 130
#define IDC_FIND_TEXT 1100
#define IDC_FIND_MATCH_CASE 1101
#define IDC_FIND_UP 1102
#define IDC_FIND_DOWN 1103

// The output box's menu and keys. The edit commands have the usual ids of
// an application's Edit menu; Clear output is its Clear All.
#define ID_FILE_SAVE_AS 0xE103
#define ID_EDIT_CLEAR 0xE120
#define ID_EDIT_CLEAR_ALL 0xE121
#define ID_EDIT_COPY 0xE122
#define ID_EDIT_CUT 0xE123
#define ID_EDIT_FIND 0xE124
#define ID_EDIT_PASTE 0xE125
#define ID_EDIT_REPEAT 0xE128
#define ID_EDIT_SELECT_ALL 0xE12A
// Shift+F3: the match before, against the find box's direction.
#define ID_EDIT_REPEAT_BACK 0xE12F

// The usual id of an application's About command.
#define ID_APP_ABOUT 0xE140

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

#endif  // QUILLEX_RESOURCE_H
