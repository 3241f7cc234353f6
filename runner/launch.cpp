#include "runner/launch.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include "runner/command_runner.h"
#include "runner/console_text.h"
#include "runner/process_lock.h"

namespace {

// Where a child cannot be given the list of handles it inherits, launches
// take turns while the child's inheritable pipe ends exist, so that no other
// launch of this process hands them to its child.
ProcessLock g_inheritLock;

// printf-style formatting into at most RUNNER_MAX_COMMAND_LINE characters;
// false when the text would not fit (it is then not used at all).
template <typename... Args>
bool FormatLine(std::string& strOut, const char* pszFormat, Args... args)
{
    char szLine[RUNNER_MAX_COMMAND_LINE + 1];
    int n = std::snprintf(szLine, sizeof(szLine), pszFormat, args...);
    if (n < 0 || n > RUNNER_MAX_COMMAND_LINE) return false;
    strOut.assign(szLine, static_cast<size_t>(n));
    return true;
}

// Child ends and the list of handles the child may inherit.
class InheritList
{
public:
    InheritList() = default;
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
    ~InheritList()
    {
        if (m_bInitialised) Platform::Ops().DeleteProcThreadAttributeList(List());
    }

    // Makes room for one attribute; false where the system has no such list.
    bool Prepare()
    {
        PlatformOps& ops = Platform::Ops();
        if (!ops.InitializeProcThreadAttributeList || !ops.UpdateProcThreadAttribute ||
            !ops.DeleteProcThreadAttributeList)
            return false;
        SIZE_T nSize = 0;
        ops.InitializeProcThreadAttributeList(nullptr, 1, 0, &nSize);
        if (nSize == 0) return false;
        m_vecBuffer.assign(nSize, 0);
        if (!ops.InitializeProcThreadAttributeList(List(), 1, 0, &nSize)) return false;
        m_bInitialised = true;
        return true;
    }

    bool Set(HANDLE hIn, HANDLE hOut, HANDLE hErr)
    {
        m_ahHandles[0] = hIn;
        m_ahHandles[1] = hOut;
        m_ahHandles[2] = hErr;
        return Platform::Ops().UpdateProcThreadAttribute(List(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, m_ahHandles,
                                                         sizeof(m_ahHandles), nullptr, nullptr) != FALSE;
    }

    LPPROC_THREAD_ATTRIBUTE_LIST List()
    {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_vecBuffer.data());
    }

private:
    std::vector<char> m_vecBuffer;
    HANDLE m_ahHandles[3] = {};
    bool m_bInitialised = false;
};

// Whether this process runs in a job that lets a child leave it: then a
// child that cannot be put in a job of its own inside that job (no nested
// jobs before Windows 8) can be created outside it.
bool HostJobAllowsBreakaway()
{
    PlatformOps& ops = Platform::Ops();
    if (!ops.IsProcessInJob || !ops.QueryInformationJobObject) return false;
    BOOL bInJob = FALSE;
    if (!ops.IsProcessInJob(GetCurrentProcess(), nullptr, &bInJob) || !bInJob) return false;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info = {};
    if (!ops.QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, sizeof(info), nullptr))
        return false;
    return (info.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_BREAKAWAY_OK) != 0;
}

// A job of its own for the child, so that Kill ends everything the command
// started. A child may still leave it on purpose (breakaway).
HANDLE CreateRunJob()
{
    PlatformOps& ops = Platform::Ops();
    if (!ops.SetInformationJobObject || !ops.AssignProcessToJobObject || !ops.TerminateJobObject) return nullptr;
    ScopedHandle job(Platform::CreateJobObject());
    if (!job.Valid()) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info = {};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!ops.SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &info, sizeof(info)))
        return nullptr;
    return job.Detach();
}

// CreateProcessW with the start-up data CreateProcessA would get (si holds
// no strings), for a UTF-16 command line.
BOOL CreateProcessWide(const char* pszApplication, const wchar_t* pwszCommandLine, DWORD dwCreation,
                       STARTUPINFOEXA& si, PROCESS_INFORMATION& pi)
{
    // The processor's path is the system directory's, as the ANSI form has it.
    const std::wstring strApplication = DecodeText(pszApplication, std::strlen(pszApplication), CP_ACP);
    std::vector<wchar_t> vecCommandLine(pwszCommandLine, pwszCommandLine + std::wcslen(pwszCommandLine) + 1);
    STARTUPINFOEXW siWide = {};
    siWide.StartupInfo.cb = si.StartupInfo.cb;  // the two forms have the same size
    siWide.StartupInfo.dwFlags = si.StartupInfo.dwFlags;
    siWide.StartupInfo.hStdInput = si.StartupInfo.hStdInput;
    siWide.StartupInfo.hStdOutput = si.StartupInfo.hStdOutput;
    siWide.StartupInfo.hStdError = si.StartupInfo.hStdError;
    siWide.lpAttributeList = si.lpAttributeList;
    return Platform::CreateProcessW(strApplication.c_str(), vecCommandLine.data(), nullptr, nullptr, TRUE,
                                    dwCreation, nullptr, nullptr, &siWide.StartupInfo, &pi);
}

}  // namespace

bool FormatProcessorCommand(const char* pszCommand, BOOL bNT, bool bPersistent, std::string& strCommandLine,
                            std::string& strFirstInput)
{
    // The limit is counted on the plain form of the line. On the NT family
    // the command really goes between quotes after /S: cmd.exe then takes
    // exactly the text between the first and the last quote, so a line that
    // starts with a quoted program and ends with a quoted argument runs as it
    // would when typed at a prompt.
    std::string strCounted;
    bool bFits;
    if (!bNT && !bPersistent)
    {
        bFits = FormatLine(strCommandLine, "command.com /C %s", pszCommand);
    }
    else if (!bNT)
    {
        bFits = FormatLine(strCommandLine, "command.com /K echo off") &&
                FormatLine(strFirstInput, "%s\r\n", pszCommand);
    }
    else if (!bPersistent)
    {
        bFits = FormatLine(strCounted, "cmd.exe /A /C %s", pszCommand);
        strCommandLine = std::string("cmd.exe /A /S /C \"") + pszCommand + "\"";
    }
    else
    {
        bFits = FormatLine(strCounted, "cmd.exe /A /K @echo off & prompt $S$H & %s", pszCommand);
        strCommandLine = std::string("cmd.exe /A /S /K \"@echo off & prompt $S$H & ") + pszCommand + "\"";
    }
    // A command that does not fit is refused whole rather than run cut short.
    if (!bFits) SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return bFits;
}

bool FormatProcessorCommand(const wchar_t* pwszCommand, bool bPersistent, std::wstring& strCommandLine)
{
    // The same plain forms as for an ANSI command, counted in UTF-16 units.
    const wchar_t* pwszCounted = bPersistent ? L"cmd.exe /A /K @echo off & prompt $S$H & " : L"cmd.exe /A /C ";
    if (std::wcslen(pwszCounted) + std::wcslen(pwszCommand) > size_t(RUNNER_MAX_COMMAND_LINE))
    {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    strCommandLine = std::wstring(bPersistent ? L"cmd.exe /A /S /K \"@echo off & prompt $S$H & " : L"cmd.exe /A /S /C \"") +
                     pwszCommand + L"\"";
    return true;
}

bool ProcessorPath(BOOL bNT, std::string& strPath)
{
    char szDir[MAX_PATH];
    PlatformOps& ops = Platform::Ops();
    UINT n = bNT ? ops.GetSystemDirectoryA(szDir, MAX_PATH) : ops.GetWindowsDirectoryA(szDir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    strPath.assign(szDir, n);
    if (strPath.back() != '\\') strPath += '\\';
    strPath += bNT ? "cmd.exe" : "command.com";
    return true;
}

int LaunchChild(const ChildLaunch& launch, LaunchedChild& child)
{
    LaunchError error;
    PlatformOps& ops = Platform::Ops();
    LaunchedChild made;

    // The child inherits its three standard handles and nothing else of this
    // process: through the list of handles to inherit, or, where the system
    // has none, by keeping other launches of this process out while the
    // child's inheritable ends exist.
    InheritList inherit;
    const bool bList = launch.bNT && inherit.Prepare();
    Locked inheritTurn(g_inheritLock);
    if (bList) inheritTurn.Unlock();

    SECURITY_ATTRIBUTES sa = {};
    sa.nLength = sizeof(sa);
    sa.lpSecurityDescriptor = nullptr;
    sa.bInheritHandle = TRUE;

    ScopedPipe outputRead, outputWrite, inputWrite, inputRead, errorWrite;
    HANDLE hSelf = GetCurrentProcess();
    if (!Platform::CreatePipe(outputRead.Out(), outputWrite.Out(), &sa, 0) ||
        !Platform::DuplicateHandle(hSelf, outputWrite.Get(), hSelf, errorWrite.Out(), 0, TRUE,
                                   DUPLICATE_SAME_ACCESS) ||
        !Platform::CreatePipe(inputRead.Out(), inputWrite.Out(), &sa, 0) ||
        !Platform::DuplicateHandle(hSelf, outputRead.Get(), hSelf, made.hStdoutRead.Out(), 0, FALSE,
                                   DUPLICATE_SAME_ACCESS) ||
        !Platform::DuplicateHandle(hSelf, inputWrite.Get(), hSelf, made.hStdinWrite.Out(), 0, FALSE,
                                   DUPLICATE_SAME_ACCESS))
        return error.Fail(EXEC_FAILED);  // the temporaries close what was made
    // From here the parent's ends exist only as non-inheritable duplicates.
    outputRead.Close();
    inputWrite.Close();

    STARTUPINFOEXA si = {};
    si.StartupInfo.cb = bList ? sizeof(STARTUPINFOEXA) : sizeof(STARTUPINFOA);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = inputRead.Get();
    si.StartupInfo.hStdOutput = outputWrite.Get();
    si.StartupInfo.hStdError = errorWrite.Get();
    if (bList)
    {
        if (!inherit.Set(inputRead.Get(), outputWrite.Get(), errorWrite.Get())) return error.Fail(EXEC_FAILED);
        si.lpAttributeList = inherit.List();
    }

    // Suspended until it is in its job and the run's threads exist, so that a
    // launch that fails from here leaves no child behind: it is ended before
    // it ran.
    ScopedHandle job(launch.bNT ? CreateRunJob() : nullptr);
    auto Create = [&](DWORD dwExtra) {
        DWORD dwCreation =
            CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED | (bList ? EXTENDED_STARTUPINFO_PRESENT : 0) | dwExtra;
        PROCESS_INFORMATION pi = {};
        std::vector<char> vecCommandLine(launch.pszCommandLine,
                                         launch.pszCommandLine + std::strlen(launch.pszCommandLine) + 1);
        if (launch.pwszCommandLine != nullptr
                ? !CreateProcessWide(launch.pszApplication, launch.pwszCommandLine, dwCreation, si, pi)
                : !Platform::CreateProcessA(launch.pszApplication, vecCommandLine.data(), nullptr, nullptr, TRUE,
                                            dwCreation, nullptr, nullptr, &si.StartupInfo, &pi))
        {
            error.Fail(EXEC_NOT_STARTED);
            return false;
        }
        made.hThread = ScopedHandle(pi.hThread);
        made.hProcess = ScopedHandle(pi.hProcess);
        made.dwProcessId = pi.dwProcessId;
        return true;
    };
    if (!Create(0)) return EXEC_NOT_STARTED;
    if (job.Valid() && !ops.AssignProcessToJobObject(job.Get(), made.hProcess.Get()))
    {
        bool bAssigned = false;
        if (HostJobAllowsBreakaway())
        {
            // This process's job allows no job inside it but lets a child
            // leave it: the child is made again, outside that job, before it
            // ran.
            EndUnstartedChild(made.hProcess, ScopedHandle());
            made.hThread.Close();
            made.hProcess.Close();
            if (!Create(CREATE_BREAKAWAY_FROM_JOB)) return EXEC_NOT_STARTED;
            bAssigned = ops.AssignProcessToJobObject(job.Get(), made.hProcess.Get()) != FALSE;
        }
        // Where the child still has no job, Kill falls back to terminating
        // the command processor alone.
        if (!bAssigned) job.Close();
    }
    made.hJob = std::move(job);

    // The child holds its ends now; ours must go so that the output pipe
    // breaks when the child and its descendants have closed theirs.
    inputRead.Close();
    outputWrite.Close();
    errorWrite.Close();
    inheritTurn.Unlock();
    child = std::move(made);
    return EXEC_OK;
}

bool ResumeChild(const LaunchedChild& child)
{
    return Platform::Ops().ResumeThread(child.hThread.Get()) != static_cast<DWORD>(-1);
}

void EndUnstartedChild(const ScopedHandle& hProcess, const ScopedHandle& hJob)
{
    // Where its job cannot be ended, the child alone; a child that could
    // not be ended at all is not waited for.
    PlatformOps& ops = Platform::Ops();
    if ((hJob.Valid() && ops.TerminateJobObject(hJob.Get(), 10)) || ops.TerminateProcess(hProcess.Get(), 10))
        WaitForSingleObject(hProcess.Get(), KILL_EXIT_WAIT_MS);
}
