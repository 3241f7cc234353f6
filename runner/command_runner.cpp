#include "runner/command_runner.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runner/console_text.h"
#include "runner/process_lock.h"
#include "runner/run_state.h"
#include "runner/unicode_command.h"

// How a run ends, in one place.
//
// A launch makes a RunState: the child's handles, the reader and writer
// threads and the input queue of that one run. The runner holds it (m_pRun,
// with a reference of its own) while the run is attached; the reader and the
// writer hold a reference each, so the handles are closed by whichever of
// them lets go last, and nobody ever waits for another to finish with them.
//
// The reader and the owner (whoever calls Kill, Cleanup, Release, Execute or
// destroys the runner, on any thread) meet at the run's gate, changed only by
// compare-exchange:
//
//   OPEN -> BUSY -> OPEN       the reader delivers a chunk to OnOutput
//   OPEN -> ENDING -> ENDED    the pipe ended: the reader announces the end
//                              (OnOutput(null)), then detaches the run from the
//                              runner and, without RF_KEEP_OBJECT, destroys it
//   OPEN -> CLOSED             the owner stopped the run
//   BUSY/ENDING -> CLOSING     the owner stopped the run while the reader was
//                              inside OnOutput; the reader moves on to CLOSED
//                              and signals when it leaves OnOutput
//
// The owner always detaches the run from the runner first, under the
// process-wide run lock, and only then closes the gate: whichever side
// detaches first owns the end of the run, so a runner is released exactly
// once and the reader never touches a runner that no longer holds its run.
// Once the gate is closed no chunk, end announcement or window message of that
// run is delivered; Kill closes it before it terminates the child's job, whose
// end breaks the pipe, so that the broken pipe is never taken for the run's
// own end.
//
// The owner then waits for the reader to leave OnOutput and to end, unless
// the reader waits on the owner's thread: when the owner is the reader itself
// (a stop from inside OnOutput), or is handling a message the reader sent
// (the end announcement, the box's notifications), it does not wait at all;
// the reader comes back later, finds the gate closed and ends without
// touching the runner. While it waits it handles messages sent to its thread,
// so a reader blocked in SendMessage to it always gets on. A reader that
// still does not leave host code after a bound is terminated: the last resort.

namespace {

// Bound on waiting for a stopped thread before falling back to TerminateThread.
enum { STOP_WAIT_STEP_MS = 20, STOP_WAIT_STEPS = 250 };
// The output pipe breaks as the child's handles close, a moment before the
// child counts as ended; its exit code is waited for this long at most.
enum { EXIT_CODE_WAIT_MS = 1000 };
// After Kill's termination, how long the child's end is waited for.
enum { KILL_EXIT_WAIT_MS = 5000 };
// Bytes the reader takes from the pipe at once; OnOutput still gets chunks
// of at most RUNNER_READ_SIZE bytes. A read returns what the pipe holds, so
// a small output comes at once; a flood comes in fewer reads (under Wine each
// read of a pipe costs about a tenth of a millisecond besides its bytes).
enum { READER_BUFFER_SIZE = 262144 };

const wchar_t RUNNER_BREAK_MARKER[] = L"<CtrlBreak>";

// Guards every runner's m_pRun and the views of its run.
ProcessLock g_runLock;
// Where a child cannot be given the list of handles it inherits, launches
// take turns while the child's inheritable pipe ends exist, so that no other
// launch of this process hands them to its child.
ProcessLock g_inheritLock;

// The run whose chunks the reader on this thread delivers.
thread_local RunState* t_pDelivering = nullptr;

// Waits for hObject while handling messages sent to this thread from other
// threads, so that a thread blocked in SendMessage to us is never deadlocked.
// Posted messages stay queued.
DWORD WaitDispatchingSent(HANDLE hObject, DWORD dwMilliseconds)
{
    const DWORD dwStart = GetTickCount();
    for (;;)
    {
        DWORD dwElapsed = GetTickCount() - dwStart;
        DWORD dwLeft = dwMilliseconds == INFINITE ? INFINITE
                       : dwElapsed >= dwMilliseconds ? 0
                                                     : dwMilliseconds - dwElapsed;
        DWORD dwWait = MsgWaitForMultipleObjects(1, &hObject, FALSE, dwLeft, QS_SENDMESSAGE);
        if (dwWait != WAIT_OBJECT_0 + 1) return dwWait;
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

// Makes a thread that was told to stop leave a blocked synchronous read or
// write and waits for it to end. False if it had to be terminated.
bool EndStoppedThread(HANDLE hThread)
{
    PlatformOps& ops = Platform::Ops();
    for (int i = 0; i < STOP_WAIT_STEPS; ++i)
    {
        if (ops.CancelSynchronousIo) ops.CancelSynchronousIo(hThread);
        if (WaitDispatchingSent(hThread, STOP_WAIT_STEP_MS) != WAIT_TIMEOUT) return true;
    }
    ops.TerminateThread(hThread, 0);
    WaitForSingleObject(hThread, STOP_WAIT_STEP_MS * STOP_WAIT_STEPS);
    return false;
}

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

}  // namespace

bool FormatProcessorLine(BOOL bNT, DWORD dwFlags, const char* pszCommand, ProcessorLine& line)
{
    // The limit is counted on the plain form of the line. On the NT family
    // the command really goes between quotes after /S: cmd.exe then takes
    // exactly the text between the first and the last quote, so a line that
    // starts with a quoted program and ends with a quoted argument runs as it
    // would when typed at a prompt.
    std::string strCounted;
    std::string& strCommandLine = line.strCommandLine;
    std::string& strFirstInput = line.strFirstInput;
    bool bFits;
    if (!bNT && !(dwFlags & RF_PERSISTENT))
    {
        bFits = FormatLine(strCommandLine, "command.com /C %s", pszCommand);
    }
    else if (!bNT)
    {
        bFits = FormatLine(strCommandLine, "command.com /K echo off") &&
                FormatLine(strFirstInput, "%s\r\n", pszCommand);
    }
    else if (!(dwFlags & RF_PERSISTENT))
    {
        bFits = FormatLine(strCounted, "cmd.exe /A /C %s", pszCommand);
        strCommandLine = std::string("cmd.exe /A /S /C \"") + pszCommand + "\"";
    }
    else
    {
        bFits = FormatLine(strCounted, "cmd.exe /A /K @echo off & prompt $S$H & %s", pszCommand);
        strCommandLine = std::string("cmd.exe /A /S /K \"@echo off & prompt $S$H & ") + pszCommand + "\"";
    }
    return bFits;
}

namespace {

// Full path of the command processor, so that a cmd.exe planted in the
// current or the application's folder is never the one that runs.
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


// The reader and the writer each end by letting go of their reference; a
// stopper that had to terminate one of them lets go in its place, once.
void ThreadLetsGo(RunState* pRun, volatile LONG& bDone)
{
    if (InterlockedExchange(&bDone, 1) == 0) pRun->Release();
}

void TellWriterToStop(RunState* pRun)
{
    InterlockedExchange(&pRun->m_bWriterStop, 1);
    SetEvent(pRun->m_hWriterWake.Get());
}

// The launcher's reference to a run being built, let go of unless handed on.
class RunRef
{
public:
    explicit RunRef(RunState* p) : m_p(p) {}
    ~RunRef()
    {
        if (m_p) m_p->Release();
    }
    RunRef(const RunRef&) = delete;
    RunRef& operator=(const RunRef&) = delete;
    RunState* operator->() const { return m_p; }
    RunState* Get() const { return m_p; }
    RunState* Detach()
    {
        RunState* p = m_p;
        m_p = nullptr;
        return p;
    }

private:
    RunState* m_p;
};

bool HasLineBreak(const char* psz) { return psz != nullptr && std::strpbrk(psz, "\r\n") != nullptr; }
bool HasLineBreak(const wchar_t* pwsz) { return pwsz != nullptr && std::wcspbrk(pwsz, L"\r\n") != nullptr; }

// The child's exit code now; STILL_ACTIVE also where it cannot be read.
DWORD ExitCodeOf(RunState* pRun)
{
    DWORD dwCode = STILL_ACTIVE;
    if (pRun->m_hProcess.Valid() && !Platform::Ops().GetExitCodeProcess(pRun->m_hProcess.Get(), &dwCode))
        dwCode = STILL_ACTIVE;
    return dwCode;
}

// Queues bytes for the run's writer.
// ANSI text as the child reads it: in the code page the console reads
// input in now (after a chcp in the shared console, the new one), or as it
// is with RF_NO_OEM.
std::string InputBytes(const char* pszText, DWORD dwFlags)
{
    if (dwFlags & RF_NO_OEM) return pszText;
    std::wstring strText = DecodeText(pszText, std::strlen(pszText), CP_ACP);
    return EncodeText(strText.data(), strText.size(), ConsoleInputCodePage());
}

void QueueInput(RunState* pRun, std::string strBytes)
{
    EnterCriticalSection(&pRun->m_cs);
    pRun->m_queInput.push_back(std::move(strBytes));
    LeaveCriticalSection(&pRun->m_cs);
    SetEvent(pRun->m_hWriterWake.Get());
}

// The error of the call that made a launch fail, put back once everything
// the launch made has been closed, so that the caller of Execute reads that
// error and not one of the cleanup's. Declared first, it goes last.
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

bool ChildRuns(RunState* pRun, BOOL bNT)
{
    if (!pRun->m_hProcess.Valid()) return false;
    if (!bNT) return true;
    DWORD dwExitCode = 0;
    return Platform::Ops().GetExitCodeProcess(pRun->m_hProcess.Get(), &dwExitCode) && dwExitCode == STILL_ACTIVE;
}

}  // namespace

// The launch turn of one runner: taken by one Execute at a time and given
// back when the launch fails, or by the attach of its run (from then on the
// runner may be gone: the turn forgets it without touching it).
class LaunchTurn
{
public:
    explicit LaunchTurn(volatile LONG& bTurn) : m_pbTurn(&bTurn)
    {
        if (InterlockedCompareExchange(m_pbTurn, 1, 0) != 0) m_pbTurn = nullptr;
    }
    ~LaunchTurn()
    {
        if (m_pbTurn) InterlockedExchange(m_pbTurn, 0);
    }
    LaunchTurn(const LaunchTurn&) = delete;
    LaunchTurn& operator=(const LaunchTurn&) = delete;
    bool Held() const { return m_pbTurn != nullptr; }
    void GivenBack() { m_pbTurn = nullptr; }

private:
    volatile LONG* m_pbTurn;
};

// --- Double-byte text -------------------------------------------------------

bool IsDoubleByteCodePage(UINT uCp)
{
    PlatformOps& ops = Platform::Ops();
    for (int b = 0x80; b <= 0xFF; ++b)
        if (ops.IsDBCSLeadByteEx(uCp, static_cast<BYTE>(b))) return true;
    return false;
}

// Length of the longest start of pBuf, at most dwMax bytes, that ends on a
// character boundary: a double-byte character is never split, so a lead
// byte whose trail byte lies beyond is left for later.
DWORD WholeCharacters(const char* pBuf, DWORD dwCount, DWORD dwMax, UINT uCp)
{
    PlatformOps& ops = Platform::Ops();
    DWORD dwLimit = dwCount < dwMax ? dwCount : dwMax;
    DWORD i = 0;
    while (i < dwLimit)
    {
        DWORD dwStep = ops.IsDBCSLeadByteEx(uCp, static_cast<BYTE>(pBuf[i])) ? 2 : 1;
        if (i + dwStep > dwLimit) break;
        i += dwStep;
    }
    return i;
}

// --- RunState -----------------------------------------------------------------

RunState::RunState(CommandRunner* pRunner, DWORD dwFlags, HWND hOutputBox)
    : m_pRunner(pRunner), m_dwFlags(dwFlags), m_hOutputBox(hOutputBox)
{
    InitializeCriticalSection(&m_cs);
}

// The handles go with their owning members. The job is closed without
// killing anything, so a program the command started on purpose runs on.
RunState::~RunState() { DeleteCriticalSection(&m_cs); }

bool RunState::ReaderWaitsOnThisThread() const
{
    DWORD dwSelf = GetCurrentThreadId();
    if (dwSelf == m_dwReaderId || RelayingHere()) return true;
    // A message sent straight to a window of this thread (no relay): if this
    // thread is handling a message sent from another thread, take it to be
    // the reader's and do not wait for a reader that cannot go on.
    return static_cast<DWORD>(InterlockedCompareExchange(const_cast<volatile LONG*>(&m_dwSendingTo), 0, 0)) ==
               dwSelf &&
           InSendMessage();
}

// --- Runner -------------------------------------------------------------------

CommandRunner::CommandRunner(BOOL bNT, HWND hOutputBox, DWORD dwFlags)
    : m_dwFlags(dwFlags),
      m_hOutputBox(hOutputBox),
      m_bNT(bNT),
      m_hThread(nullptr),
      m_hProcess(nullptr),
      m_hStdinWrite(INVALID_HANDLE_VALUE),
      m_hStdoutRead(INVALID_HANDLE_VALUE),
      m_dwProcessId(0),
      m_pRun(nullptr),
      m_dwStoppingThread(0),
      m_bLaunching(0),
      m_dwExitCode(0)
{
}

CommandRunner::~CommandRunner() { StopRun(false); }

RunState* CommandRunner::AcquireRun() const
{
    Locked lock(g_runLock);
    if (m_pRun) m_pRun->AddRef();
    return m_pRun;
}

void CommandRunner::Attach(RunState* pRun)
{
    Locked lock(g_runLock);
    m_pRun = pRun;
    m_dwExitCode = STILL_ACTIVE;
    InterlockedExchange(&m_bLaunching, 0);  // the launch turn ends with the attach
    m_hThread = pRun->m_hReader.Get();
    m_hProcess = pRun->m_hProcess.Get();
    m_hStdinWrite = pRun->m_hStdinWrite.Get();
    m_hStdoutRead = pRun->m_hStdoutRead.Get();
    m_dwProcessId = pRun->m_dwProcessId;
}

RunState* CommandRunner::Detach(RunState* pOnly)
{
    Locked lock(g_runLock);
    RunState* pRun = m_pRun;
    if (pOnly != nullptr && pRun != pOnly) return nullptr;
    m_pRun = nullptr;
    m_hThread = nullptr;
    m_hProcess = nullptr;
    m_hStdinWrite = INVALID_HANDLE_VALUE;
    m_hStdoutRead = INVALID_HANDLE_VALUE;
    return pRun;  // with the runner's reference
}

BOOL CommandRunner::IsReaderActive() const
{
    RunState* pRun = AcquireRun();
    if (pRun == nullptr) return FALSE;
    BOOL bActive = pRun->IsOpen();
    pRun->Release();
    return bActive;
}

template <typename Ch>
bool CommandRunner::ActOnOpenRun(const Ch* pszCommand, int& nResult)
{
    RunState* pRun = AcquireRun();
    if (pRun == nullptr) return false;
    bool bOpen = pRun->IsOpen();
    pRun->Release();
    if (!bOpen) return false;
    if (!(m_dwFlags & RF_PERSISTENT))
    {
        SetLastError(ERROR_BUSY);
        nResult = EXEC_FAILED;
    }
    else if (HasLineBreak(pszCommand))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        nResult = EXEC_FAILED;
    }
    else
    {
        nResult = SendCommandLine(pszCommand) ? EXEC_OK : EXEC_FAILED;
    }
    return true;
}

int CommandRunner::Execute(const char* pszCommand) { return ExecuteAs(pszCommand); }

template <typename Ch>
int CommandRunner::ExecuteAs(const Ch* pszCommand)
{
    int nResult = EXEC_OK;
    if (ActOnOpenRun(pszCommand, nResult)) return nResult;
    // One launch at a time: a second thread that comes while a launch is
    // under way finds its run open once it is attached, or is refused.
    LaunchTurn turn(m_bLaunching);
    if (!turn.Held())
    {
        if (ActOnOpenRun(pszCommand, nResult)) return nResult;
        SetLastError(ERROR_BUSY);
        return EXEC_FAILED;
    }
    // Launch gives the turn back when it attaches its run; from then on the
    // runner may be gone, and the turn's destructor touches nothing of it.
    return ExecuteInTurn(pszCommand, turn);
}

template int CommandRunner::ExecuteAs(const wchar_t* pwszCommand);

template <typename Ch>
int CommandRunner::ExecuteInTurn(const Ch* pszCommand, LaunchTurn& turn)
{
    int nResult = EXEC_OK;
    // A launch that finished just before this thread took the turn.
    if (ActOnOpenRun(pszCommand, nResult)) return nResult;
    RunState* pRun = AcquireRun();
    if (pRun != nullptr)
    {
        pRun->Release();
        // The run has ended; its reader is announcing that or letting go of
        // it. The runner lets go of it now and may launch again at once, also
        // from a handler of that very announcement.
        if (m_dwStoppingThread == GetCurrentThreadId())
        {
            SetLastError(ERROR_BUSY);
            return EXEC_FAILED;
        }
        StopRun(false);
    }

    if (pszCommand == nullptr || pszCommand[0] == '\0') return EXEC_NOT_STARTED;
    if (HasLineBreak(pszCommand))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return EXEC_FAILED;
    }

    ProcessorLine line;
    // A command that does not fit is refused whole rather than run cut short.
    if (!FormatProcessorLine(m_bNT, m_dwFlags, pszCommand, line))
    {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return EXEC_NOT_STARTED;
    }

    std::string strApplication;
    if (!ProcessorPath(m_bNT, strApplication)) return EXEC_NOT_STARTED;

    if (reinterpret_cast<LONG_PTR>(Platform::Ops().GetStdHandle(STD_ERROR_HANDLE)) <= 0)
    {
        if (!EnsureHiddenConsole()) return EXEC_FAILED;
    }
    return Launch(strApplication.c_str(), line.strCommandLine.c_str(), line.strFirstInput.c_str(), turn,
                  line.strWideCommandLine.empty() ? nullptr : line.strWideCommandLine.c_str());
}

int CommandRunner::Launch(const char* pszApplication, const char* pszCommandLine, const char* pszFirstInput,
                          LaunchTurn& turn, const wchar_t* pwszCommandLine)
{
    LaunchError error;
    PlatformOps& ops = Platform::Ops();
    RunRef run(new RunState(this, m_dwFlags, m_hOutputBox));
    run->m_hLeftOutput = ScopedHandle(Platform::CreateEventA(TRUE, FALSE));
    if (!run->m_hLeftOutput.Valid()) return error.Fail(EXEC_FAILED);
    run->m_hWriterWake = ScopedHandle(Platform::CreateEventA(FALSE, FALSE));
    if (!run->m_hWriterWake.Valid()) return error.Fail(EXEC_FAILED);

    // The child inherits its three standard handles and nothing else of this
    // process: through the list of handles to inherit, or, where the system
    // has none, by keeping other launches of this process out while the
    // child's inheritable ends exist.
    InheritList inherit;
    const bool bList = m_bNT && inherit.Prepare();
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
        !Platform::DuplicateHandle(hSelf, outputRead.Get(), hSelf, run->m_hStdoutRead.Out(), 0, FALSE,
                                   DUPLICATE_SAME_ACCESS) ||
        !Platform::DuplicateHandle(hSelf, inputWrite.Get(), hSelf, run->m_hStdinWrite.Out(), 0, FALSE,
                                   DUPLICATE_SAME_ACCESS))
        return error.Fail(EXEC_FAILED);  // the temporaries and the run close what was made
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
    ScopedHandle job(m_bNT ? CreateRunJob() : nullptr);
    ScopedHandle childThread;
    auto Create = [&](DWORD dwExtra) {
        DWORD dwCreation =
            CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED | (bList ? EXTENDED_STARTUPINFO_PRESENT : 0) | dwExtra;
        PROCESS_INFORMATION pi = {};
        std::vector<char> vecCommandLine(pszCommandLine, pszCommandLine + std::strlen(pszCommandLine) + 1);
        if (pwszCommandLine != nullptr
                ? !CreateProcessWide(pszApplication, pwszCommandLine, dwCreation, si, pi)
                : !Platform::CreateProcessA(pszApplication, vecCommandLine.data(), nullptr, nullptr, TRUE,
                                            dwCreation, nullptr, nullptr, &si.StartupInfo, &pi))
        {
            error.Fail(EXEC_NOT_STARTED);
            return false;
        }
        childThread = ScopedHandle(pi.hThread);
        run->m_hProcess = ScopedHandle(pi.hProcess);
        run->m_dwProcessId = pi.dwProcessId;
        return true;
    };
    // Ends a suspended child that never ran, and waits until it is gone.
    auto EndChild = [&]() {
        if (run->m_hJob.Valid())
            ops.TerminateJobObject(run->m_hJob.Get(), 10);
        else
            ops.TerminateProcess(run->m_hProcess.Get(), 10);
        WaitForSingleObject(run->m_hProcess.Get(), KILL_EXIT_WAIT_MS);
    };
    if (!Create(0)) return EXEC_NOT_STARTED;
    if (job.Valid() && !ops.AssignProcessToJobObject(job.Get(), run->m_hProcess.Get()))
    {
        bool bAssigned = false;
        if (HostJobAllowsBreakaway())
        {
            // This process's job allows no job inside it but lets a child
            // leave it: the child is made again, outside that job, before it
            // ran.
            EndChild();
            childThread.Close();
            run->m_hProcess.Close();
            if (!Create(CREATE_BREAKAWAY_FROM_JOB)) return EXEC_NOT_STARTED;
            bAssigned = ops.AssignProcessToJobObject(job.Get(), run->m_hProcess.Get()) != FALSE;
        }
        // Where the child still has no job, Kill falls back to terminating
        // the command processor alone.
        if (!bAssigned) job.Close();
    }
    if (job.Valid()) run->m_hJob = std::move(job);

    // The child holds its ends now; ours must go so that the output pipe
    // breaks when the child and its descendants have closed theirs.
    inputRead.Close();
    outputWrite.Close();
    errorWrite.Close();
    inheritTurn.Unlock();

    // The run's messages to windows of this thread go through a relay here
    // (see the per-chunk sink); a coalescing sink runs its batches on the
    // box's own thread, whichever thread this is.
    if (m_hOutputBox != nullptr && IsWindow(m_hOutputBox))
    {
        run->m_hRelay = RunnerRelayWindow();
        run->m_dwRelayThread = GetCurrentThreadId();
        if (m_dwFlags & RF_COALESCE)
            run->m_pSink.reset(CoalescingSink::Create(*run.Get(), m_hOutputBox, m_dwFlags,
                                                      (m_dwFlags & RF_PREFIX_LINES) ? RunnerTag(this) : ""));
    }

    // The run's threads start running at once: nothing of the child has run
    // yet, so the reader waits in its first read (only the child holds the
    // pipe's write ends) and the writer for input. If a later step fails, the
    // gate is closed before the child ends and breaks the pipe, so they end
    // without touching the runner, and none of them ever needs resuming.
    run->AddRef();  // the reader's
    DWORD dwReaderId = 0;
    run->m_hReader = ScopedHandle(Platform::CreateThread(ReaderThread, run.Get(), 0, &dwReaderId));
    if (!run->m_hReader.Valid())
    {
        error.Fail(EXEC_FAILED);
        run->Release();
        EndChild();
        return EXEC_FAILED;
    }
    run->m_dwReaderId = dwReaderId;
    run->AddRef();  // the writer's
    run->m_hWriter = ScopedHandle(Platform::CreateThread(WriterThread, run.Get(), 0, nullptr));
    if (!run->m_hWriter.Valid())
    {
        error.Fail(EXEC_FAILED);
        run->Release();
        run->MoveGate(RUN_OPEN, RUN_CLOSED);
        EndChild();
        if (!EndStoppedThread(run->m_hReader.Get())) ThreadLetsGo(run.Get(), run->m_bReaderDone);
        return EXEC_FAILED;
    }
    // The 9x family's first command, waiting in the pipe for the child.
    if (pszFirstInput[0] != '\0')
    {
        QueueInput(run.Get(), InputBytes(pszFirstInput, m_dwFlags));
    }

    const DWORD dwPreviousCode = GetExitCode();
    Attach(run.Get());
    turn.GivenBack();  // the attach ended the turn
    run.Detach();  // the launcher's reference is now the runner's
    if (ops.ResumeThread(childThread.Get()) == static_cast<DWORD>(-1))
    {
        // The child never ran, so nothing of the run has reached the runner.
        error.Fail(EXEC_FAILED);
        StopRun(true);
        {
            Locked lock(g_runLock);
            if (m_pRun == nullptr) m_dwExitCode = dwPreviousCode;
        }
        return EXEC_FAILED;
    }
    // From here the run may end at any moment and, without RF_KEEP_OBJECT,
    // take the runner with it: nothing of it is touched any more.
    return EXEC_OK;
}

void CommandRunner::SendInput(const char* pszText)
{
    if (pszText == nullptr || pszText[0] == '\0') return;
    SendToOpenRun(InputBytes(pszText, m_dwFlags));
}

void CommandRunner::SendInput(const wchar_t* pwszText)
{
    if (pwszText == nullptr || pwszText[0] == L'\0') return;
    SendToOpenRun(EncodeText(pwszText, std::wcslen(pwszText),
                             (m_dwFlags & RF_NO_OEM) ? CP_ACP : ConsoleInputCodePage()));
}

bool CommandRunner::SendToOpenRun(std::string strBytes)
{
    RunState* pRun = AcquireRun();
    if (pRun == nullptr) return false;
    // Input belongs to the run that is open now and to no later one.
    const bool bOpen = pRun->IsOpen();
    if (bOpen && !strBytes.empty()) QueueInput(pRun, std::move(strBytes));
    pRun->Release();
    return bOpen;
}

// Writes queued input in order, one WriteFile per text. It may block on a
// full pipe while the child is busy writing; only this thread waits then.
DWORD WINAPI CommandRunner::WriterThread(LPVOID pParam)
{
    RunState* pRun = static_cast<RunState*>(pParam);
    HANDLE hPipe = pRun->m_hStdinWrite.Get();
    for (;;)
    {
        WaitForSingleObject(pRun->m_hWriterWake.Get(), INFINITE);
        for (;;)
        {
            if (InterlockedCompareExchange(&pRun->m_bWriterStop, 0, 0))
            {
                ThreadLetsGo(pRun, pRun->m_bWriterDone);
                return 0;
            }
            std::string strBytes;
            EnterCriticalSection(&pRun->m_cs);
            bool bEmpty = pRun->m_queInput.empty();
            if (!bEmpty)
            {
                strBytes.swap(pRun->m_queInput.front());
                pRun->m_queInput.pop_front();
            }
            LeaveCriticalSection(&pRun->m_cs);
            if (bEmpty) break;
            DWORD dwWritten = 0;
            Platform::Ops().WriteFile(hPipe, strBytes.data(), static_cast<DWORD>(strBytes.size()), &dwWritten,
                                      nullptr);
        }
    }
}

namespace {

// One chunk to OnOutputW (which passes its ANSI chunk on to OnOutput), only
// while the run is open.
bool Deliver(RunState* pRun, const wchar_t* pwszChunk)
{
    if (!pRun->MoveGate(RUN_OPEN, RUN_BUSY)) return false;
    pRun->m_pRunner->OnOutputW(pwszChunk);
    if (pRun->MoveGate(RUN_BUSY, RUN_OPEN)) return true;
    // Stopped meanwhile: the stopper may wait for us to leave OnOutput.
    pRun->MoveGate(RUN_CLOSING, RUN_CLOSED);
    SetEvent(pRun->m_hLeftOutput.Get());
    return false;
}

// Decoded output to OnOutput as ANSI chunks of at most RUNNER_READ_SIZE
// bytes, each ending on a character boundary; a Unicode box's sink finds
// the UTF-16 text of each chunk beside it. pBytes, when given, is the read
// that strText was decoded from byte for byte (plain ASCII): its bytes are
// the chunks as they are.
bool DeliverText(RunState* pRun, const std::wstring& strText, const char* pBytes, char* pszChunk)
{
    std::string strAnsi;
    std::wstring strPiece;
    size_t nPos = 0;
    bool bOpen = true;
    while (bOpen && nPos < strText.size())
    {
        size_t nChars = 0;
        if (pBytes != nullptr)
        {
            nChars = strText.size() - nPos < size_t(RUNNER_READ_SIZE) ? strText.size() - nPos
                                                                      : size_t(RUNNER_READ_SIZE);
            memcpy(pszChunk, pBytes + nPos, nChars);
            pszChunk[nChars] = '\0';
            strPiece.assign(strText, nPos, nChars);
            SetDeliveredText(pszChunk, pBytes + nPos, nChars, strPiece.c_str(), nChars);
        }
        else
        {
            nChars = AnsiPiece(strText.data() + nPos, strText.size() - nPos, RUNNER_READ_SIZE, strAnsi);
            memcpy(pszChunk, strAnsi.data(), strAnsi.size());
            pszChunk[strAnsi.size()] = '\0';
            // A NUL the child wrote ends the chunk's text, in both its forms.
            strPiece.assign(strText, nPos, nChars);
            SetDeliveredText(pszChunk, strAnsi.c_str(), std::strlen(strAnsi.c_str()), strPiece.c_str(),
                             std::wcslen(strPiece.c_str()));
        }
        bOpen = Deliver(pRun, strPiece.c_str());
        SetDeliveredText(nullptr, nullptr, 0, nullptr, 0);
        nPos += nChars;
    }
    return bOpen;
}

}  // namespace

DWORD WINAPI CommandRunner::ReaderThread(LPVOID pParam)
{
    RunState* pRun = static_cast<RunState*>(pParam);
    t_pDelivering = pRun;
    PlatformOps& ops = Platform::Ops();
    const bool bConvert = !(pRun->m_dwFlags & RF_NO_OEM);
    const HANDLE hRead = pRun->m_hStdoutRead.Get();

    std::vector<char> vecBuffer(READER_BUFFER_SIZE);
    char szChunk[RUNNER_READ_SIZE + 1];
    ConsoleDecoder decoder;
    std::wstring strText;
    UINT uCp = 0;
    bool bOpen = !pRun->IsStopped();
    while (bOpen)
    {
        DWORD dwCount = 0;
        if (!ops.ReadFile(hRead, vecBuffer.data(), READER_BUFFER_SIZE, &dwCount, nullptr) || dwCount == 0) break;
        if (!bConvert)
        {
            // The bytes as they came, in chunks of at most RUNNER_READ_SIZE.
            for (DWORD dwPos = 0; bOpen && dwPos < dwCount; dwPos += RUNNER_READ_SIZE)
            {
                DWORD dwTake = dwCount - dwPos < DWORD(RUNNER_READ_SIZE) ? dwCount - dwPos : DWORD(RUNNER_READ_SIZE);
                memcpy(szChunk, vecBuffer.data() + dwPos, dwTake);
                szChunk[dwTake] = '\0';
                // Its UTF-16 form: what it shows, read as ANSI text.
                const size_t nShown = std::strlen(szChunk);
                DecodeTextInto(szChunk, nShown, CP_ACP, strText);
                SetDeliveredText(szChunk, vecBuffer.data() + dwPos, nShown, strText.c_str(), strText.size());
                bOpen = Deliver(pRun, strText.c_str());
                SetDeliveredText(nullptr, nullptr, 0, nullptr, 0);
            }
            continue;
        }
        // The code page the console writes in now, asked once the bytes are
        // here: whatever the child wrote after a switch is read after it.
        // Plain ASCII reads the same in every code page a console is set to,
        // so a read of nothing else, with no character held back, keeps the
        // page asked last: asking is a trip to the console, which a flood of
        // such text would otherwise pay on every read.
        if (uCp == 0 || decoder.Holding() || !IsPlainAscii(vecBuffer.data(), dwCount))
            uCp = ConsoleOutputCodePage();
        strText.clear();
        decoder.Decode(vecBuffer.data(), dwCount, uCp, strText);
        bOpen = DeliverText(pRun, strText, decoder.DecodedAsBytes() ? vecBuffer.data() : nullptr, szChunk);
    }
    if (bOpen && bConvert)
    {
        // The output ended inside a character: what came of it is shown.
        strText.clear();
        decoder.Flush(uCp, strText);
        bOpen = DeliverText(pRun, strText, nullptr, szChunk);
    }

    // A coalescing sink's output goes into the box before the end is told,
    // also by IsReaderActive.
    if (bOpen && pRun->m_pSink) pRun->m_pSink->WaitDrained();
    // The pipe broke as the child's handles closed; the child counts as
    // ended a moment later, and its exit code is known then.
    if (bOpen && ExitCodeOf(pRun) == STILL_ACTIVE)
        WaitForSingleObject(pRun->m_hProcess.Get(), EXIT_CODE_WAIT_MS);
    const DWORD dwExitCode = ExitCodeOf(pRun);

    // End of run, unless the owner stopped it first.
    if (bOpen && pRun->MoveGate(RUN_OPEN, RUN_ENDING))
    {
        CommandRunner* pRunner = pRun->m_pRunner;
        {
            Locked lock(g_runLock);
            if (pRunner->m_pRun == pRun)
            {
                pRunner->m_hThread = nullptr;
                pRunner->m_dwExitCode = dwExitCode;
            }
        }
        pRunner->OnOutputW(nullptr);
        // Whoever detaches the run owns its end. The gate moves and the run
        // is detached in one step, so an owner that stops the run meanwhile
        // finds it either still attached or ended and detached.
        bool bEnded = false;
        bool bOwnsEnd = false;
        {
            Locked lock(g_runLock);
            bEnded = pRun->MoveGate(RUN_ENDING, RUN_ENDED);
            if (bEnded) bOwnsEnd = pRunner->Detach(pRun) != nullptr;
        }
        if (bEnded)
        {
            // The run ended by itself: the runner lets go of it, and without
            // RF_KEEP_OBJECT goes with it, unless its owner has let go first.
            if (bOwnsEnd)
            {
                pRun->Release();  // the runner's reference
                if (!(pRun->m_dwFlags & RF_KEEP_OBJECT)) delete pRunner;
            }
        }
        else
        {
            // Stopped during the announcement. A Kill or Release that met it
            // left the runner's destruction to this thread.
            CommandRunner* pDestroy = pRun->m_pDestroyOnLeave;
            pRun->MoveGate(RUN_CLOSING, RUN_CLOSED);
            SetEvent(pRun->m_hLeftOutput.Get());
            delete pDestroy;
        }
    }
    // No more output: the box lets go of the run.
    if (pRun->m_pSink) pRun->m_pSink->Close();
    // The writer has nothing left to do either.
    TellWriterToStop(pRun);
    if (ops.CancelSynchronousIo) ops.CancelSynchronousIo(pRun->m_hWriter.Get());
    t_pDelivering = nullptr;
    ThreadLetsGo(pRun, pRun->m_bReaderDone);
    return 1;
}

bool CommandRunner::StopRun(bool bKill, bool bHandOver)
{
    RunState* pRun = Detach();
    if (pRun == nullptr) return false;
    const BOOL bNT = m_bNT;

    bool bInside = false;     // the reader is inside OnOutput
    bool bEndedHere = false;  // this stop ended a run that was still open
    bool bHandedOver = false;
    for (;;)
    {
        LONG nGate = pRun->Gate();
        if (nGate == RUN_OPEN)
        {
            if (pRun->MoveGate(RUN_OPEN, RUN_CLOSED))
            {
                bEndedHere = true;
                break;
            }
        }
        else if (nGate == RUN_ENDING && bHandOver && !pRun->ReaderWaitsOnThisThread())
        {
            // The reader is announcing the end, maybe waiting for a lock the
            // caller holds: instead of waiting for it, let it destroy the
            // runner as it leaves OnOutput(null). From the exchange on, this
            // runner may be gone.
            pRun->m_pDestroyOnLeave = this;
            if (pRun->MoveGate(RUN_ENDING, RUN_CLOSING))
            {
                bHandedOver = true;
                break;
            }
            pRun->m_pDestroyOnLeave = nullptr;
        }
        else if (nGate == RUN_BUSY || nGate == RUN_ENDING)
        {
            if (pRun->MoveGate(nGate, RUN_CLOSING))
            {
                bInside = true;
                bEndedHere = nGate == RUN_BUSY;
                break;
            }
        }
        else
        {
            break;  // the run has ended by itself, or was stopped when its launch failed
        }
    }

    // On the box's thread what the reader has delivered goes into the box
    // first; from then on nothing of the run does, and a reader waiting for
    // the last batch waits no more.
    if (pRun->m_pSink) pRun->m_pSink->Stop();

    PlatformOps& ops = Platform::Ops();
    if (bKill)
    {
        // The whole tree the command started; the child alone where it has no job.
        if (pRun->m_hJob.Valid())
            ops.TerminateJobObject(pRun->m_hJob.Get(), 10);
        else if (ChildRuns(pRun, bNT))
            ops.TerminateProcess(pRun->m_hProcess.Get(), 10);
        if (bEndedHere && !bHandedOver) WaitForSingleObject(pRun->m_hProcess.Get(), KILL_EXIT_WAIT_MS);
    }
    if (bEndedHere && !bHandedOver)
    {
        // How the stopped child ended (10 when killed), unless a new run has
        // been attached meanwhile.
        DWORD dwCode = ExitCodeOf(pRun);
        Locked lock(g_runLock);
        if (m_pRun == nullptr) m_dwExitCode = dwCode;
    }

    TellWriterToStop(pRun);
    if (!EndStoppedThread(pRun->m_hWriter.Get())) ThreadLetsGo(pRun, pRun->m_bWriterDone);

    if (!bHandedOver && !pRun->ReaderWaitsOnThisThread())
    {
        if (bInside &&
            WaitDispatchingSent(pRun->m_hLeftOutput.Get(), STOP_WAIT_STEP_MS * STOP_WAIT_STEPS) == WAIT_TIMEOUT)
        {
            // Stuck in the host's own OnOutput: the last resort.
            ops.TerminateThread(pRun->m_hReader.Get(), 0);
            WaitForSingleObject(pRun->m_hReader.Get(), STOP_WAIT_STEP_MS * STOP_WAIT_STEPS);
            ThreadLetsGo(pRun, pRun->m_bReaderDone);
        }
        else if (!EndStoppedThread(pRun->m_hReader.Get()))
        {
            ThreadLetsGo(pRun, pRun->m_bReaderDone);
        }
    }
    pRun->Release();  // the runner's
    return bHandedOver;
}

void CommandRunner::Cleanup()
{
    if (m_dwStoppingThread == GetCurrentThreadId()) return;  // nested in a stop of this runner
    m_dwStoppingThread = GetCurrentThreadId();
    StopRun(false);
    m_dwStoppingThread = 0;
}

void CommandRunner::Release()
{
    if (m_dwStoppingThread == GetCurrentThreadId()) return;
    if (m_dwFlags & RF_KEEP_OBJECT)
    {
        Cleanup();
        return;
    }
    m_dwStoppingThread = GetCurrentThreadId();
    if (StopRun(false, true)) return;  // the reader destroys the runner
    delete this;
}

BOOL CommandRunner::IsRunning()
{
    RunState* pRun = AcquireRun();
    if (pRun == nullptr) return FALSE;
    // A coalescing run runs on while its output still waits for the box.
    BOOL bRuns = ChildRuns(pRun, m_bNT) || (pRun->m_pSink && pRun->IsOpen() && pRun->m_pSink->Pending());
    pRun->Release();
    return bRuns;
}

void CommandRunner::SendBreak()
{
    RunState* pRun = AcquireRun();
    if (pRun == nullptr) return;
    bool bDelivered =
        ChildRuns(pRun, m_bNT) && Platform::Ops().GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pRun->m_dwProcessId);
    pRun->Release();
    if (bDelivered) OnOutputW(RUNNER_BREAK_MARKER);
}

void CommandRunner::Kill()
{
    if (m_dwStoppingThread == GetCurrentThreadId()) return;  // nested in a stop of this runner
    m_dwStoppingThread = GetCurrentThreadId();
    if (StopRun(true, !(m_dwFlags & RF_KEEP_OBJECT))) return;  // the reader destroys the runner
    m_dwStoppingThread = 0;
    Release();
}

DWORD CommandRunner::GetExitCode() const
{
    Locked lock(g_runLock);
    return m_dwExitCode;
}

BOOL CommandRunner::WaitForEnd(DWORD dwMilliseconds)
{
    if (!(m_dwFlags & RF_KEEP_OBJECT)) return FALSE;
    RunState* pRun = AcquireRun();
    if (pRun == nullptr) return TRUE;
    BOOL bEnded = FALSE;
    // On the box's thread a coalescing run's end waits for its last batch,
    // which this wait puts into the box itself.
    if (pRun->ReaderWaitsOnThisThread())
        bEnded = FALSE;
    else if (pRun->m_pSink && pRun->m_pSink->OnBoxThread())
        bEnded = pRun->m_pSink->WaitFeeding(pRun->m_hReader.Get(), dwMilliseconds) == WAIT_OBJECT_0;
    else
        bEnded = WaitDispatchingSent(pRun->m_hReader.Get(), dwMilliseconds) == WAIT_OBJECT_0;
    pRun->Release();
    return bEnded;
}

RunState* CommandRunner::AcquireOutputRun() const
{
    // On the reader's thread: the run it delivers, even once the runner has
    // let go of it. Elsewhere (the break marker, a sink driven directly):
    // the attached run, if any.
    if (t_pDelivering != nullptr && t_pDelivering->m_pRunner == this)
    {
        t_pDelivering->AddRef();
        return t_pDelivering;
    }
    return AcquireRun();
}

LRESULT CommandRunner::SendRunMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    RunState* pRun = AcquireOutputRun();
    if (pRun == nullptr) return SendMessageA(hWnd, uMsg, wParam, lParam);
    LRESULT nResult = pRun->Send(hWnd, uMsg, wParam, lParam);
    pRun->Release();
    return nResult;
}

