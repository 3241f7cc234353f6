/*
 * Passes Win32 calls through g_ops, a table of function pointers that starts with the system's
 * functions, can be changed entry by entry through Ops() and is put back by Reset(). The wrappers
 * that yield or close handles also add to two totals after a successful call, so the difference
 * between the totals tells how many counted handles are still open. Entries looked up by name can
 * be null and need a test before use, as CreateJobObject makes.
 */
#include "platform/platform.h"

#include <objbase.h>

namespace {

// Changed and read with interlocked functions, so that calls from several threads lose no count.
// Reset() leaves both totals as they are; compare readings taken before and after the work in
// question.
LONG g_nHandlesOpened = 0;
LONG g_nHandlesClosed = 0;

// n is the number of handles one successful call yields, such as 2 for a pipe.
void CountOpened(LONG n) { InterlockedExchangeAdd(&g_nHandlesOpened, n); }

PlatformOps RealOps()
{
    // Zeroed first, so that an entry not set below is null rather than a stray pointer.
    PlatformOps ops = {};
    ops.CreatePipe = ::CreatePipe;
    ops.DuplicateHandle = ::DuplicateHandle;
    ops.CloseHandle = ::CloseHandle;
    ops.CreateProcessA = ::CreateProcessA;
    ops.CreateProcessW = ::CreateProcessW;
    ops.CreateThread = ::CreateThread;
    ops.CreateEventA = ::CreateEventA;
    ops.ResumeThread = ::ResumeThread;
    ops.GetExitCodeThread = ::GetExitCodeThread;
    ops.TerminateThread = ::TerminateThread;
    ops.GetExitCodeProcess = ::GetExitCodeProcess;
    ops.TerminateProcess = ::TerminateProcess;
    ops.GenerateConsoleCtrlEvent = ::GenerateConsoleCtrlEvent;
    ops.ReadFile = ::ReadFile;
    ops.WriteFile = ::WriteFile;
    ops.PeekNamedPipe = ::PeekNamedPipe;
    ops.GetEnvironmentStringsW = ::GetEnvironmentStringsW;
    ops.FreeEnvironmentStringsW = ::FreeEnvironmentStringsW;
    // Looked up by name so that the exe still starts where it is missing.
    HMODULE hKernel = ::GetModuleHandleA("kernel32.dll");
    // GetProcAddress gives null for a name the system lacks, and that null ends up in the table as
    // the sign that the function is missing. The module handle is not freed, since
    // GetModuleHandleA adds no reference.
    auto Lookup = [hKernel](const char* pszName) {
        return reinterpret_cast<void*>(::GetProcAddress(hKernel, pszName));
    };
    // decltype takes the pointer type from the table's own field. The cast hides a wrong signature
    // from the compiler, so the field's declaration must match the system function exactly.
    ops.CancelSynchronousIo = reinterpret_cast<decltype(ops.CancelSynchronousIo)>(Lookup("CancelSynchronousIo"));
    ops.CreateJobObjectA = reinterpret_cast<decltype(ops.CreateJobObjectA)>(Lookup("CreateJobObjectA"));
    ops.SetInformationJobObject =
        reinterpret_cast<decltype(ops.SetInformationJobObject)>(Lookup("SetInformationJobObject"));
    ops.AssignProcessToJobObject =
        reinterpret_cast<decltype(ops.AssignProcessToJobObject)>(Lookup("AssignProcessToJobObject"));
    ops.TerminateJobObject = reinterpret_cast<decltype(ops.TerminateJobObject)>(Lookup("TerminateJobObject"));
    ops.IsProcessInJob = reinterpret_cast<decltype(ops.IsProcessInJob)>(Lookup("IsProcessInJob"));
    ops.QueryInformationJobObject =
        reinterpret_cast<decltype(ops.QueryInformationJobObject)>(Lookup("QueryInformationJobObject"));
    ops.InitializeProcThreadAttributeList = reinterpret_cast<decltype(ops.InitializeProcThreadAttributeList)>(
        Lookup("InitializeProcThreadAttributeList"));
    ops.UpdateProcThreadAttribute =
        reinterpret_cast<decltype(ops.UpdateProcThreadAttribute)>(Lookup("UpdateProcThreadAttribute"));
    ops.DeleteProcThreadAttributeList = reinterpret_cast<decltype(ops.DeleteProcThreadAttributeList)>(
        Lookup("DeleteProcThreadAttributeList"));
    ops.GetStdHandle = ::GetStdHandle;
    ops.AllocConsole = ::AllocConsole;
    ops.FreeConsole = ::FreeConsole;
    ops.SetConsoleTitleA = ::SetConsoleTitleA;
#ifdef _MSC_VER
#pragma warning(suppress : 4996)  // deprecated, but the only way to tell the 9x family
#endif
    ops.GetVersionExA = ::GetVersionExA;
    ops.GetModuleHandleA = ::GetModuleHandleA;
    ops.GetProcAddress = ::GetProcAddress;
    ops.GetSystemDirectoryA = ::GetSystemDirectoryA;
    ops.GetWindowsDirectoryA = ::GetWindowsDirectoryA;
    ops.Sleep = ::Sleep;
    ops.FindWindowA = ::FindWindowA;
    ops.ShowWindow = ::ShowWindow;
    ops.LockWindowUpdate = ::LockWindowUpdate;
    ops.GetDesktopWindow = ::GetDesktopWindow;
    ops.PostMessageA = ::PostMessageA;
    ops.SetTimer = ::SetTimer;
    ops.QueryPerformanceCounter = ::QueryPerformanceCounter;
    ops.CoCreateGuid = ::CoCreateGuid;
    ops.StringFromIID = ::StringFromIID;
    ops.CoTaskMemFree = ::CoTaskMemFree;
    ops.WideCharToMultiByte = ::WideCharToMultiByte;
    ops.CharToOemA = ::CharToOemA;
    ops.OemToCharA = ::OemToCharA;
    ops.GetOEMCP = ::GetOEMCP;
    ops.IsDBCSLeadByteEx = ::IsDBCSLeadByteEx;
    ops.GetConsoleOutputCP = ::GetConsoleOutputCP;
    ops.GetConsoleCP = ::GetConsoleCP;
    return ops;
}

// Filled by a call at start-up, not at compile time: a static initialiser that runs before this
// one would find null entries.
PlatformOps g_ops = RealOps();

}  // namespace

// Gives the table itself, not a copy: an assignment to an entry holds for the next call made
// through it. Nothing here locks the table, so change it while no other thread is using it.
PlatformOps& Platform::Ops() { return g_ops; }
// Builds the table anew, lookups by name included, so every replaced entry is undone at once.
void Platform::Reset() { g_ops = RealOps(); }
// Exchanging 0 for 0 changes nothing and returns the current value, which makes it an atomic read.
LONG Platform::HandlesOpened() { return InterlockedCompareExchange(&g_nHandlesOpened, 0, 0); }
LONG Platform::HandlesClosed() { return InterlockedCompareExchange(&g_nHandlesClosed, 0, 0); }

BOOL Platform::CreatePipe(PHANDLE phRead, PHANDLE phWrite, LPSECURITY_ATTRIBUTES pSa, DWORD dwSize)
{
    BOOL bOk = g_ops.CreatePipe(phRead, phWrite, pSa, dwSize);
    // The read end and the write end, each to be closed on its own.
    if (bOk) CountOpened(2);
    return bOk;
}

BOOL Platform::DuplicateHandle(HANDLE hSourceProcess, HANDLE hSource, HANDLE hTargetProcess,
                               LPHANDLE phTarget, DWORD dwAccess, BOOL bInherit, DWORD dwOptions)
{
    BOOL bOk = g_ops.DuplicateHandle(hSourceProcess, hSource, hTargetProcess, phTarget, dwAccess,
                                     bInherit, dwOptions);
    // A duplicate is a handle of its own and needs its own close, even though it refers to the
    // same object.
    if (bOk) CountOpened(1);
    return bOk;
}

// A failed close is not counted, so closing a handle twice does not make up for another left open
// as long as the second close fails. A handle counted when opened has to be closed through here,
// or the totals drift apart.
BOOL Platform::CloseHandle(HANDLE h)
{
    BOOL bOk = g_ops.CloseHandle(h);
    if (bOk) InterlockedIncrement(&g_nHandlesClosed);
    return bOk;
}

// On success the caller owns both handles in pPi and closes both, even when it has no use for the
// thread's.
BOOL Platform::CreateProcessA(LPCSTR pszApp, LPSTR pszCmdLine, LPSECURITY_ATTRIBUTES pProcSa,
                              LPSECURITY_ATTRIBUTES pThreadSa, BOOL bInherit, DWORD dwFlags,
                              LPVOID pEnv, LPCSTR pszDir, LPSTARTUPINFOA pSi,
                              LPPROCESS_INFORMATION pPi)
{
    BOOL bOk = g_ops.CreateProcessA(pszApp, pszCmdLine, pProcSa, pThreadSa, bInherit, dwFlags, pEnv,
                                    pszDir, pSi, pPi);
    if (bOk) CountOpened(2);  // process and thread handle
    return bOk;
}

// pwszCmdLine must point to writable memory, because the system function may change the string in
// place.
BOOL Platform::CreateProcessW(LPCWSTR pwszApp, LPWSTR pwszCmdLine, LPSECURITY_ATTRIBUTES pProcSa,
                              LPSECURITY_ATTRIBUTES pThreadSa, BOOL bInherit, DWORD dwFlags,
                              LPVOID pEnv, LPCWSTR pwszDir, LPSTARTUPINFOW pSi,
                              LPPROCESS_INFORMATION pPi)
{
    BOOL bOk = g_ops.CreateProcessW(pwszApp, pwszCmdLine, pProcSa, pThreadSa, bInherit, dwFlags, pEnv,
                                    pwszDir, pSi, pPi);
    if (bOk) CountOpened(2);  // process and thread handle
    return bOk;
}

HANDLE Platform::CreateThread(LPTHREAD_START_ROUTINE pfn, LPVOID pParam, DWORD dwFlags, LPDWORD pdwId)
{
    // Default security and stack size; the handle is not inheritable. Closing it does not end the
    // thread.
    HANDLE h = g_ops.CreateThread(nullptr, 0, pfn, pParam, dwFlags, pdwId);
    if (h) CountOpened(1);
    return h;
}

HANDLE Platform::CreateEventA(BOOL bManualReset, BOOL bInitialState)
{
    // Without a name each call makes a new event instead of opening an existing one, and without
    // security attributes child processes do not inherit it.
    HANDLE h = g_ops.CreateEventA(nullptr, bManualReset, bInitialState, nullptr);
    if (h) CountOpened(1);
    return h;
}

HANDLE Platform::OpenThread(DWORD dwAccess, DWORD dwThreadId)
{
    // Calls the system directly, so entries replaced in g_ops have no effect here; the handle is
    // counted like the others.
    HANDLE h = ::OpenThread(dwAccess, FALSE, dwThreadId);
    if (h) CountOpened(1);
    return h;
}

HANDLE Platform::CreateJobObject()
{
    // Where job objects do not exist the result is null, as for a failed creation, so one test by
    // the caller covers both. GetLastError is not set on this path.
    if (g_ops.CreateJobObjectA == nullptr) return nullptr;
    HANDLE h = g_ops.CreateJobObjectA(nullptr, nullptr);
    if (h) CountOpened(1);
    return h;
}
