// Launching a child under the command processor, knowing nothing of the
// runner: its command line, the processor's path, the pipes of its standard
// streams, the list of handles it inherits, its job (with the fallback to
// leave this process's job) and its creation, suspended, then its resume;
// and the error of the call that made a launch fail.
#pragma once

#include <windows.h>

#include <string>

#include "platform/platform.h"

// After a child's termination, how long its end is waited for.
enum { KILL_EXIT_WAIT_MS = 5000 };

// The command processor's command line for pszCommand (one line, not
// empty): "cmd.exe /A /S /C "<command>"" or, with bPersistent, the /K form
// that keeps the processor; on the 9x family command.com, whose persistent
// form gets the command as the first input line, strFirstInput. False, with
// ERROR_FILENAME_EXCED_RANGE, where the plain form of the line does not fit
// in RUNNER_MAX_COMMAND_LINE: the command is then refused whole.
bool FormatProcessorCommand(const char* pszCommand, BOOL bNT, bool bPersistent, std::string& strCommandLine,
                            std::string& strFirstInput);
// The same for a UTF-16 command on the NT family, the limit counted in
// UTF-16 units.
bool FormatProcessorCommand(const wchar_t* pwszCommand, bool bPersistent, std::wstring& strCommandLine);
// Full path of the command processor, so that a cmd.exe planted in the
// current or the application's folder is never the one that runs.
bool ProcessorPath(BOOL bNT, std::string& strPath);

// What a launch needs.
struct ChildLaunch
{
    const char* pszApplication;
    const char* pszCommandLine;
    // The NT family: the child gets the list of the handles it inherits and
    // a job of its own, where the system has them.
    BOOL bNT;
    // Where given (the NT family), the child is created with this UTF-16
    // command line (CreateProcessW) instead of pszCommandLine.
    const wchar_t* pwszCommandLine = nullptr;
};

// What a launch gives back: a child that has not run yet.
struct LaunchedChild
{
    ScopedHandle hProcess;
    ScopedHandle hThread;    // the child's first thread, suspended
    ScopedHandle hJob;       // none where the child could not be put in a job
    ScopedPipe hStdoutRead;  // this process's ends of the pipes, not inheritable
    ScopedPipe hStdinWrite;
    DWORD dwProcessId = 0;
};

// Creates the child suspended, its standard error on its output's pipe, in
// a job of its own where one can be had (where this process's job allows no
// job inside it but lets a child leave, the child is made again outside
// it). EXEC_OK with child filled in, or EXEC_NOT_STARTED (the process could
// not be created) or EXEC_FAILED (a pipe or the list of handles could not be
// made), with GetLastError() that call's error and nothing left open.
int LaunchChild(const ChildLaunch& launch, LaunchedChild& child);
// Lets the child run. False, with GetLastError(), where it cannot be resumed.
bool ResumeChild(const LaunchedChild& child);
// Ends a suspended child that never ran, its job where it has one, and
// waits until it is gone.
void EndUnstartedChild(const ScopedHandle& hProcess, const ScopedHandle& hJob);

// The error of the call that made a launch fail, put back once everything
// the launch made has been closed, so that the caller reads that error and
// not one of the cleanup's. Declared first, it goes last.
class LaunchError
{
public:
    LaunchError() = default;
    LaunchError(const LaunchError&) = delete;
    LaunchError& operator=(const LaunchError&) = delete;
    ~LaunchError()
    {
        if (m_bFailed) SetLastError(m_dwError);
    }
    // Called right after the failing call: keeps its error, returns nResult.
    int Fail(int nResult)
    {
        m_dwError = GetLastError();
        m_bFailed = true;
        return nResult;
    }

private:
    DWORD m_dwError = ERROR_SUCCESS;
    bool m_bFailed = false;
};
