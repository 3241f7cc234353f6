// The layer through which the runner reaches the operating system.
//
// Every operation defaults to the real Win32 function. A test may replace a
// single entry of the table (make CreatePipe fail, report the 9x family,
// capture what CreateProcessA or CreateProcessW was given) and restore it afterwards; whatever
// it does not replace stays real. Handles created and closed through the
// layer are counted so that a test can assert that nothing leaked.
#pragma once

#include <windows.h>
#include <objbase.h>

struct PlatformOps
{
    // Kernel: handles, pipes, processes, threads.
    BOOL (WINAPI* CreatePipe)(PHANDLE, PHANDLE, LPSECURITY_ATTRIBUTES, DWORD);
    BOOL (WINAPI* DuplicateHandle)(HANDLE, HANDLE, HANDLE, LPHANDLE, DWORD, BOOL, DWORD);
    BOOL (WINAPI* CloseHandle)(HANDLE);
    BOOL (WINAPI* CreateProcessA)(LPCSTR, LPSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                                  BOOL, DWORD, LPVOID, LPCSTR, LPSTARTUPINFOA, LPPROCESS_INFORMATION);
    // A UTF-16 command line, as typed, or a UTF-16 working directory: the NT
    // family.
    BOOL (WINAPI* CreateProcessW)(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                                  BOOL, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION);
    HANDLE (WINAPI* CreateThread)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID,
                                  DWORD, LPDWORD);
    HANDLE (WINAPI* CreateEventA)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR);
    DWORD (WINAPI* ResumeThread)(HANDLE);
    BOOL (WINAPI* GetExitCodeThread)(HANDLE, LPDWORD);
    BOOL (WINAPI* TerminateThread)(HANDLE, DWORD);
    BOOL (WINAPI* GetExitCodeProcess)(HANDLE, LPDWORD);
    BOOL (WINAPI* TerminateProcess)(HANDLE, UINT);
    BOOL (WINAPI* GenerateConsoleCtrlEvent)(DWORD, DWORD);
    BOOL (WINAPI* ReadFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL (WINAPI* WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    // How many bytes a pipe holds, without waiting for any.
    BOOL (WINAPI* PeekNamedPipe)(HANDLE, LPVOID, DWORD, LPDWORD, LPDWORD, LPDWORD);
    // This process's environment, the base of a child's own.
    LPWCH (WINAPI* GetEnvironmentStringsW)();
    BOOL (WINAPI* FreeEnvironmentStringsW)(LPWCH);
    // Absent before Vista: then null, and stopping a blocked thread falls back.
    BOOL (WINAPI* CancelSynchronousIo)(HANDLE);

    // Job objects: absent on the 9x family (then null), and a process that
    // already runs in a job may not be allowed to nest another.
    HANDLE (WINAPI* CreateJobObjectA)(LPSECURITY_ATTRIBUTES, LPCSTR);
    BOOL (WINAPI* SetInformationJobObject)(HANDLE, JOBOBJECTINFOCLASS, LPVOID, DWORD);
    BOOL (WINAPI* AssignProcessToJobObject)(HANDLE, HANDLE);
    BOOL (WINAPI* TerminateJobObject)(HANDLE, UINT);
    // The job this process runs in, if any (a null job handle asks about the
    // caller's own): whether it lets a child leave it.
    BOOL (WINAPI* IsProcessInJob)(HANDLE, HANDLE, PBOOL);
    BOOL (WINAPI* QueryInformationJobObject)(HANDLE, JOBOBJECTINFOCLASS, LPVOID, DWORD, LPDWORD);

    // The list of handles a child inherits: absent before Vista (then null).
    BOOL (WINAPI* InitializeProcThreadAttributeList)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, PSIZE_T);
    BOOL (WINAPI* UpdateProcThreadAttribute)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T,
                                             PVOID, PSIZE_T);
    void (WINAPI* DeleteProcThreadAttributeList)(LPPROC_THREAD_ATTRIBUTE_LIST);

    // Console and version.
    HANDLE (WINAPI* GetStdHandle)(DWORD);
    BOOL (WINAPI* AllocConsole)();
    BOOL (WINAPI* FreeConsole)();
    BOOL (WINAPI* SetConsoleTitleA)(LPCSTR);
    BOOL (WINAPI* GetVersionExA)(LPOSVERSIONINFOA);
    HMODULE (WINAPI* GetModuleHandleA)(LPCSTR);
    FARPROC (WINAPI* GetProcAddress)(HMODULE, LPCSTR);
    UINT (WINAPI* GetSystemDirectoryA)(LPSTR, UINT);
    UINT (WINAPI* GetWindowsDirectoryA)(LPSTR, UINT);
    void (WINAPI* Sleep)(DWORD);

    // Windows touched by the console provisioning.
    HWND (WINAPI* FindWindowA)(LPCSTR, LPCSTR);
    BOOL (WINAPI* ShowWindow)(HWND, int);
    BOOL (WINAPI* LockWindowUpdate)(HWND);
    HWND (WINAPI* GetDesktopWindow)();

    // Messages and timers by which the coalescing sink wakes the box's thread,
    // and the clock by which its batches keep their time.
    BOOL (WINAPI* PostMessageA)(HWND, UINT, WPARAM, LPARAM);
    UINT_PTR (WINAPI* SetTimer)(HWND, UINT_PTR, UINT, TIMERPROC);
    BOOL (WINAPI* QueryPerformanceCounter)(LARGE_INTEGER*);

    // COM base services and code pages.
    HRESULT (WINAPI* CoCreateGuid)(GUID*);
    HRESULT (WINAPI* StringFromIID)(REFIID, LPOLESTR*);
    void (WINAPI* CoTaskMemFree)(LPVOID);
    int (WINAPI* WideCharToMultiByte)(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL);
    BOOL (WINAPI* CharToOemA)(LPCSTR, LPSTR);
    BOOL (WINAPI* OemToCharA)(LPCSTR, LPSTR);
    UINT (WINAPI* GetOEMCP)();
    BOOL (WINAPI* IsDBCSLeadByteEx)(UINT, BYTE);
    // The console's code pages: 0 when the process has no console.
    UINT (WINAPI* GetConsoleOutputCP)();
    UINT (WINAPI* GetConsoleCP)();
};

class Platform
{
public:
    // The live table. Tests assign single entries; Reset() puts the real
    // functions back.
    static PlatformOps& Ops();
    static void Reset();

    // Handles opened (pipes, duplicates, processes, threads, events) and
    // closed through the layer since the process started.
    static LONG HandlesOpened();
    static LONG HandlesClosed();
    static LONG HandlesOutstanding() { return HandlesOpened() - HandlesClosed(); }

    // Counting wrappers: the runner calls these, never the table directly.
    static BOOL CreatePipe(PHANDLE phRead, PHANDLE phWrite, LPSECURITY_ATTRIBUTES pSa, DWORD dwSize);
    static BOOL DuplicateHandle(HANDLE hSourceProcess, HANDLE hSource, HANDLE hTargetProcess,
                                LPHANDLE phTarget, DWORD dwAccess, BOOL bInherit, DWORD dwOptions);
    static BOOL CloseHandle(HANDLE h);
    static BOOL CreateProcessA(LPCSTR pszApp, LPSTR pszCmdLine, LPSECURITY_ATTRIBUTES pProcSa,
                               LPSECURITY_ATTRIBUTES pThreadSa, BOOL bInherit, DWORD dwFlags,
                               LPVOID pEnv, LPCSTR pszDir, LPSTARTUPINFOA pSi,
                               LPPROCESS_INFORMATION pPi);
    static BOOL CreateProcessW(LPCWSTR pwszApp, LPWSTR pwszCmdLine, LPSECURITY_ATTRIBUTES pProcSa,
                               LPSECURITY_ATTRIBUTES pThreadSa, BOOL bInherit, DWORD dwFlags,
                               LPVOID pEnv, LPCWSTR pwszDir, LPSTARTUPINFOW pSi,
                               LPPROCESS_INFORMATION pPi);
    static HANDLE CreateThread(LPTHREAD_START_ROUTINE pfn, LPVOID pParam, DWORD dwFlags, LPDWORD pdwId);
    static HANDLE CreateEventA(BOOL bManualReset, BOOL bInitialState);
    // A thread of this process by its id, to wait for its end.
    static HANDLE OpenThread(DWORD dwAccess, DWORD dwThreadId);
    // Null when job objects are missing or creation failed.
    static HANDLE CreateJobObject();
};

// Closes its handle through the platform layer when it goes out of scope.
// "None" is a policy: null for threads, processes and events,
// INVALID_HANDLE_VALUE for pipe ends.
template <bool kInvalidIsNone>
class ScopedHandleT
{
public:
    static HANDLE None() { return kInvalidIsNone ? INVALID_HANDLE_VALUE : nullptr; }

    ScopedHandleT() : m_h(None()) {}
    explicit ScopedHandleT(HANDLE h) : m_h(h) {}
    ~ScopedHandleT() { Close(); }
    ScopedHandleT(ScopedHandleT&& other) noexcept : m_h(other.Detach()) {}
    ScopedHandleT& operator=(ScopedHandleT&& other) noexcept
    {
        if (this != &other) { Close(); m_h = other.Detach(); }
        return *this;
    }
    ScopedHandleT(const ScopedHandleT&) = delete;
    ScopedHandleT& operator=(const ScopedHandleT&) = delete;

    HANDLE Get() const { return m_h; }
    HANDLE* Out() { Close(); return &m_h; }
    bool Valid() const { return m_h != None() && m_h != nullptr; }
    HANDLE Detach() { HANDLE h = m_h; m_h = None(); return h; }
    void Close()
    {
        if (Valid()) Platform::CloseHandle(m_h);
        m_h = None();
    }

private:
    HANDLE m_h;
};

using ScopedPipe = ScopedHandleT<true>;     // pipe ends: INVALID_HANDLE_VALUE is none
using ScopedHandle = ScopedHandleT<false>;  // threads, processes, events: null is none
