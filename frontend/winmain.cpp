// Entry of the Quillex application: runs the main dialog as the process's
// only message loop, then releases the hidden console the runner may have
// allocated and ends with the dialog's result (2 after every orderly quit).
#include <windows.h>

#include "main_dialog.h"
#include "runner/command_runner.h"
#include "window_kit.h"

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int)
{
    KitInitModule(hInstance);
    INT_PTR nResult;
    {
        MainDialog dlgMain;
        nResult = dlgMain.DoModal(GetActiveWindow());
    }
    ReleaseHiddenConsole();
    KitInitModule(nullptr);
    return static_cast<int>(nResult);
}
