#include "runner/command_runner.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runner/process_lock.h"
#include "runner/run_state.h"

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
// Bytes the reader takes from the pipe at once; OnOutput still gets chunks
// of at most RUNNER_READ_SIZE bytes.
enum { READER_BUFFER_SIZE = 16384 };

const char RUNNER_BREAK_MARKER[] = "<CtrlBreak>";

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
      m_dwStoppingThread(0)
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

bool CommandRunner::DetachIf(RunState* pRun)
{
    if (Detach(pRun) == nullptr) return false;
    pRun->Release();  // the runner's reference
    return true;
}

BOOL CommandRunner::IsReaderActive() const
{
    RunState* pRun = AcquireRun();
    if (pRun == nullptr) return FALSE;
    BOOL bActive = pRun->IsOpen();
    pRun->Release();
    return bActive;
}

int CommandRunner::Execute(const char* pszCommand)
{
    RunState* pRun = AcquireRun();
    if (pRun != nullptr)
    {
        bool bOpen = pRun->IsOpen();
        pRun->Release();
        if (bOpen)
        {
            if (!(m_dwFlags & RF_PERSISTENT)) return EXEC_FAILED;
            std::string strLine = pszCommand ? pszCommand : "";
            strLine += "\r\n";
            SendInput(strLine.c_str());
            return EXEC_OK;
        }
        // The run has ended; its reader is announcing that or letting go of
        // it. The runner lets go of it now and may launch again at once, also
        // from a handler of that very announcement.
        if (m_dwStoppingThread == GetCurrentThreadId()) return EXEC_FAILED;
        StopRun(false);
        RunState* pLeft = AcquireRun();
        if (pLeft != nullptr)
        {
            pLeft->Release();
            return EXEC_FAILED;  // another thread launched meanwhile
        }
    }

    if (pszCommand == nullptr || pszCommand[0] == '\0') return EXEC_NOT_STARTED;

    // On the NT family the command goes between quotes after /S: cmd.exe then
    // takes exactly the text between the first and the last quote, so a line
    // that starts with a quoted program and ends with a quoted argument runs
    // as it would when typed at a prompt.
    std::string strCommandLine;
    std::string strFirstInput;
    bool bFits;
    if (!m_bNT && !(m_dwFlags & RF_PERSISTENT))
        bFits = FormatLine(strCommandLine, "command.com /C %s", pszCommand);
    else if (!m_bNT)
        bFits = FormatLine(strCommandLine, "command.com /K echo off") &&
                FormatLine(strFirstInput, "%s\r\n", pszCommand);
    else if (!(m_dwFlags & RF_PERSISTENT))
        bFits = FormatLine(strCommandLine, "cmd.exe /A /S /C \"%s\"", pszCommand);
    else
        bFits = FormatLine(strCommandLine, "cmd.exe /A /S /K \"@echo off & prompt $S$H & %s\"", pszCommand);
    // A command that does not fit is refused whole rather than run cut short.
    if (!bFits) return EXEC_NOT_STARTED;

    std::string strApplication;
    if (!ProcessorPath(m_bNT, strApplication)) return EXEC_NOT_STARTED;

    if (reinterpret_cast<LONG_PTR>(Platform::Ops().GetStdHandle(STD_ERROR_HANDLE)) <= 0)
    {
        if (!EnsureHiddenConsole()) return EXEC_FAILED;
    }
    return Launch(strApplication.c_str(), strCommandLine.c_str(), strFirstInput.c_str());
}

int CommandRunner::Launch(const char* pszApplication, const char* pszCommandLine, const char* pszFirstInput)
{
    LaunchError error;
    PlatformOps& ops = Platform::Ops();
    RunRef run(new RunState(this, m_dwFlags, m_hOutputBox));
    run->m_hLeftOutput = ScopedHandle(Platform::CreateEventA(TRUE, FALSE));
    run->m_hWriterWake = ScopedHandle(Platform::CreateEventA(FALSE, FALSE));
    if (!run->m_hLeftOutput.Valid() || !run->m_hWriterWake.Valid()) return error.Fail(EXEC_FAILED);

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
    // launch that fails from here leaves no child behind.
    ScopedHandle job(m_bNT ? CreateRunJob() : nullptr);
    DWORD dwCreation = CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED | (bList ? EXTENDED_STARTUPINFO_PRESENT : 0);
    PROCESS_INFORMATION pi = {};
    std::vector<char> vecCommandLine(pszCommandLine, pszCommandLine + std::strlen(pszCommandLine) + 1);
    if (!Platform::CreateProcessA(pszApplication, vecCommandLine.data(), nullptr, nullptr, TRUE, dwCreation,
                                  nullptr, nullptr, &si.StartupInfo, &pi))
        return error.Fail(EXEC_NOT_STARTED);
    ScopedHandle childThread(pi.hThread);
    run->m_hProcess = ScopedHandle(pi.hProcess);
    run->m_dwProcessId = pi.dwProcessId;

    // The child holds its ends now; ours must go so that the output pipe
    // breaks when the child and its descendants have closed theirs.
    inputRead.Close();
    outputWrite.Close();
    errorWrite.Close();
    inheritTurn.Unlock();

    // Where the child cannot have a job (this process runs in one that does
    // not allow another), Kill falls back to terminating the child alone.
    if (job.Valid() && ops.AssignProcessToJobObject(job.Get(), pi.hProcess)) run->m_hJob = std::move(job);
    job.Close();

    // Output through a relay on this thread (see the sink): created here,
    // where the runner's owner pumps messages.
    if (m_hOutputBox != nullptr && IsWindow(m_hOutputBox))
    {
        run->m_hRelay = RunnerRelayWindow();
        run->m_dwRelayThread = GetCurrentThreadId();
        if (run->m_hRelay && (m_dwFlags & RF_COALESCE)) PrepareCoalescing(run.Get());
    }

    auto Abandon = [&]() {
        // Nothing of the child has run yet.
        ops.TerminateProcess(pi.hProcess, 10);
        return EXEC_FAILED;
    };
    run->AddRef();  // the reader's
    DWORD dwReaderId = 0;
    run->m_hReader = ScopedHandle(Platform::CreateThread(ReaderThread, run.Get(), CREATE_SUSPENDED, &dwReaderId));
    if (!run->m_hReader.Valid())
    {
        error.Fail(EXEC_FAILED);
        run->Release();
        return Abandon();
    }
    run->m_dwReaderId = dwReaderId;
    run->AddRef();  // the writer's
    run->m_hWriter = ScopedHandle(Platform::CreateThread(WriterThread, run.Get(), 0, nullptr));
    if (!run->m_hWriter.Valid())
    {
        error.Fail(EXEC_FAILED);
        run->Release();
        // The reader never ran: let it find its run stopped and end at once.
        run->MoveGate(RUN_OPEN, RUN_CLOSED);
        ops.ResumeThread(run->m_hReader.Get());
        WaitForSingleObject(run->m_hReader.Get(), INFINITE);
        return Abandon();
    }

    Attach(run.Get());
    RunState* pRun = run.Detach();  // the launcher's reference is now the runner's
    if (pszFirstInput[0] != '\0') SendInput(pszFirstInput);
    ops.ResumeThread(pRun->m_hReader.Get());
    ops.ResumeThread(childThread.Get());
    return EXEC_OK;
}

void CommandRunner::SendInput(const char* pszText)
{
    if (pszText == nullptr) return;
    int n = lstrlenA(pszText);
    if (n == 0) return;
    RunState* pRun = AcquireRun();
    if (pRun == nullptr) return;
    // Input belongs to the run that is open now and to no later one.
    if (pRun->IsOpen())
    {
        std::string strBytes(static_cast<size_t>(n) + 1, '\0');
        if (!(m_dwFlags & RF_NO_OEM))
            Platform::Ops().CharToOemA(pszText, &strBytes[0]);
        else
            memcpy(&strBytes[0], pszText, static_cast<size_t>(n));
        strBytes.resize(static_cast<size_t>(n));
        EnterCriticalSection(&pRun->m_cs);
        pRun->m_queInput.push_back(std::move(strBytes));
        LeaveCriticalSection(&pRun->m_cs);
        SetEvent(pRun->m_hWriterWake.Get());
    }
    pRun->Release();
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

// One chunk to OnOutput, only while the run is open.
bool Deliver(RunState* pRun, const char* pszChunk)
{
    if (!pRun->MoveGate(RUN_OPEN, RUN_BUSY)) return false;
    pRun->m_pRunner->OnOutput(pszChunk);
    if (pRun->MoveGate(RUN_BUSY, RUN_OPEN)) return true;
    // Stopped meanwhile: the stopper may wait for us to leave OnOutput.
    pRun->MoveGate(RUN_CLOSING, RUN_CLOSED);
    SetEvent(pRun->m_hLeftOutput.Get());
    return false;
}

}  // namespace

DWORD WINAPI CommandRunner::ReaderThread(LPVOID pParam)
{
    RunState* pRun = static_cast<RunState*>(pParam);
    t_pDelivering = pRun;
    PlatformOps& ops = Platform::Ops();
    const bool bConvert = !(pRun->m_dwFlags & RF_NO_OEM);
    const UINT uOemCp = ops.GetOEMCP();
    const bool bDoubleByte = bConvert && IsDoubleByteCodePage(uOemCp);
    const HANDLE hRead = pRun->m_hStdoutRead.Get();

    std::vector<char> vecBuffer(READER_BUFFER_SIZE);
    char szChunk[RUNNER_READ_SIZE + 1];
    DWORD dwHeld = 0;  // a lead byte held back from the previous read
    bool bOpen = !pRun->IsStopped();
    while (bOpen)
    {
        DWORD dwCount = 0;
        if (!ops.ReadFile(hRead, vecBuffer.data() + dwHeld, READER_BUFFER_SIZE - dwHeld, &dwCount, nullptr) ||
            dwCount == 0)
            break;
        DWORD dwTotal = dwHeld + dwCount;
        DWORD dwPos = 0;
        // Chunks of at most RUNNER_READ_SIZE bytes, never splitting a character.
        while (bOpen && dwPos < dwTotal)
        {
            DWORD dwLeft = dwTotal - dwPos;
            DWORD dwTake = dwLeft < DWORD(RUNNER_READ_SIZE) ? dwLeft : DWORD(RUNNER_READ_SIZE);
            if (bDoubleByte) dwTake = WholeCharacters(vecBuffer.data() + dwPos, dwLeft, RUNNER_READ_SIZE, uOemCp);
            if (dwTake == 0) break;  // only a lead byte so far
            memcpy(szChunk, vecBuffer.data() + dwPos, dwTake);
            szChunk[dwTake] = '\0';
            if (bConvert) ops.OemToCharA(szChunk, szChunk);
            bOpen = Deliver(pRun, szChunk);
            dwPos += dwTake;
        }
        dwHeld = dwTotal - dwPos;
        if (dwHeld) memmove(vecBuffer.data(), vecBuffer.data() + dwPos, dwHeld);
    }
    if (bOpen && dwHeld != 0)
    {
        // The output ended inside a character: pass the lone byte on as it is.
        szChunk[0] = vecBuffer[0];
        szChunk[1] = '\0';
        bOpen = Deliver(pRun, szChunk);
    }

    // End of run, unless the owner stopped it first.
    if (bOpen && pRun->MoveGate(RUN_OPEN, RUN_ENDING))
    {
        CommandRunner* pRunner = pRun->m_pRunner;
        {
            Locked lock(g_runLock);
            if (pRunner->m_pRun == pRun) pRunner->m_hThread = nullptr;
        }
        pRunner->OnOutput(nullptr);
        if (pRun->MoveGate(RUN_ENDING, RUN_ENDED))
        {
            // The run ended by itself: the runner lets go of it, and without
            // RF_KEEP_OBJECT goes with it, unless its owner has let go first.
            if (pRunner->DetachIf(pRun) && !(pRun->m_dwFlags & RF_KEEP_OBJECT)) delete pRunner;
        }
        else
        {
            pRun->MoveGate(RUN_CLOSING, RUN_CLOSED);
            SetEvent(pRun->m_hLeftOutput.Get());
        }
    }
    // The writer has nothing left to do either.
    TellWriterToStop(pRun);
    if (ops.CancelSynchronousIo) ops.CancelSynchronousIo(pRun->m_hWriter.Get());
    t_pDelivering = nullptr;
    ThreadLetsGo(pRun, pRun->m_bReaderDone);
    return 1;
}

void CommandRunner::StopRun(bool bKill)
{
    RunState* pRun = Detach();
    if (pRun == nullptr) return;

    bool bInside = false;  // the reader is inside OnOutput
    for (;;)
    {
        LONG nGate = pRun->Gate();
        if (nGate == RUN_OPEN)
        {
            if (pRun->MoveGate(RUN_OPEN, RUN_CLOSED)) break;
        }
        else if (nGate == RUN_BUSY || nGate == RUN_ENDING)
        {
            if (pRun->MoveGate(nGate, RUN_CLOSING))
            {
                bInside = true;
                break;
            }
        }
        else
        {
            break;  // the run has ended by itself, or was stopped when its launch failed
        }
    }

    // A reader waiting for the last batch of its output waits no more.
    if (pRun->m_hDrained.Valid()) SetEvent(pRun->m_hDrained.Get());

    PlatformOps& ops = Platform::Ops();
    if (bKill)
    {
        // The whole tree the command started; the child alone where it has no job.
        if (pRun->m_hJob.Valid())
            ops.TerminateJobObject(pRun->m_hJob.Get(), 10);
        else if (ChildRuns(pRun, m_bNT))
            ops.TerminateProcess(pRun->m_hProcess.Get(), 10);
    }

    TellWriterToStop(pRun);
    if (!EndStoppedThread(pRun->m_hWriter.Get())) ThreadLetsGo(pRun, pRun->m_bWriterDone);

    if (!pRun->ReaderWaitsOnThisThread())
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
        Cleanup();
    else
        delete this;
}

BOOL CommandRunner::IsRunning()
{
    RunState* pRun = AcquireRun();
    if (pRun == nullptr) return FALSE;
    BOOL bRuns = ChildRuns(pRun, m_bNT);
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
    if (bDelivered) OnOutput(RUNNER_BREAK_MARKER);
}

void CommandRunner::Kill()
{
    if (m_dwStoppingThread == GetCurrentThreadId()) return;  // nested in a stop of this runner
    m_dwStoppingThread = GetCurrentThreadId();
    StopRun(true);
    m_dwStoppingThread = 0;
    Release();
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

