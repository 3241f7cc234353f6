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

// The usual id of an application's About command.
#define ID_APP_ABOUT 0xE140

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

#endif  // QUILLEX_RESOURCE_H
