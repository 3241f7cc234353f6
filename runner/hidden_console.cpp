#include "runner/hidden_console.h"

#include <objbase.h>

#include "platform/platform.h"
#include "runner/process_lock.h"

BOOL g_bConsoleAllocated = FALSE;

namespace {

// Before GetConsoleWindow existed the console window could only be found by
// giving it a title nobody else uses and searching for that title.
HWND FindConsoleByUniqueTitle()
{
    PlatformOps& ops = Platform::Ops();
    GUID guid;
    if (FAILED(ops.CoCreateGuid(&guid))) return nullptr;
    LPOLESTR pwszGuid = nullptr;
    if (FAILED(ops.StringFromIID(guid, &pwszGuid)) || pwszGuid == nullptr) return nullptr;
    char szTitle[64] = {};
    int n = ops.WideCharToMultiByte(CP_ACP, 0, pwszGuid, -1, szTitle, sizeof(szTitle), nullptr, nullptr);
    ops.CoTaskMemFree(pwszGuid);
    if (n == 0) return nullptr;
    ops.SetConsoleTitleA(szTitle);
    // The console host needs a moment to show the new title.
    ops.Sleep(40);
    return ops.FindWindowA(nullptr, szTitle);
}

// Launches on several threads at once provision the console once.
ProcessLock g_consoleLock;

BOOL AllocateHiddenConsole()
{
    PlatformOps& ops = Platform::Ops();
    typedef HWND(WINAPI * GetConsoleWindowFn)();
    GetConsoleWindowFn pfnGetConsoleWindow = reinterpret_cast<GetConsoleWindowFn>(reinterpret_cast<void*>(
        ops.GetProcAddress(ops.GetModuleHandleA("kernel32.dll"), "GetConsoleWindow")));

    // Keep the desktop from painting the console before it is hidden.
    ops.LockWindowUpdate(ops.GetDesktopWindow());
    if (ops.AllocConsole())
    {
        g_bConsoleAllocated = TRUE;
        HWND hConsole = pfnGetConsoleWindow ? pfnGetConsoleWindow() : FindConsoleByUniqueTitle();
        if (hConsole != nullptr) ops.ShowWindow(hConsole, SW_HIDE);
    }
    ops.LockWindowUpdate(nullptr);
    return g_bConsoleAllocated;
}

}  // namespace

BOOL EnsureHiddenConsole()
{
    Locked lock(g_consoleLock);
    return g_bConsoleAllocated ? TRUE : AllocateHiddenConsole();
}

void ReleaseHiddenConsole()
{
    if (g_bConsoleAllocated)
    {
        Platform::Ops().FreeConsole();
        g_bConsoleAllocated = FALSE;
    }
}
