// The runner's own operations: Execute and its launch, the input, the
// stops and the queries, and the base sink. The child's launch is in
// launch.cpp, the run's threads in run_threads.cpp, the run's state in
// run_state.cpp, and the box's sinks in output_sink.cpp and
// coalescing_sink.cpp.
#include "runner/command_runner.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "platform/platform.h"
#include "runner/box_text.h"
#include "runner/child_environment.h"
#include "runner/console_text.h"
#include "runner/launch.h"
#include "runner/output_sink.h"
#include "runner/process_lock.h"
#include "runner/run_state.h"
#include "runner/run_threads.h"

namespace {

const wchar_t RUNNER_BREAK_MARKER[] = L"<CtrlBreak>";

bool HasLineBreak(const char* psz) { return psz != nullptr && std::strpbrk(psz, "\r\n") != nullptr; }
bool HasLineBreak(const wchar_t* pwsz) { return pwsz != nullptr && std::wcspbrk(pwsz, L"\r\n") != nullptr; }

// The processor's command line for a command in either form: ANSI for
// CreateProcessA, and for CreateProcessW (the NT family) UTF-16 in
// strWideCommandLine.
struct ProcessorCommand
{
    std::string strCommandLine;
    std::string strFirstInput;  // command.com's first command, as an input line
    std::wstring strWideCommandLine;
};
bool FormatCommand(const char* pszCommand, BOOL bNT, bool bPersistent, ProcessorCommand& command)
{
    return FormatProcessorCommand(pszCommand, bNT, bPersistent, command.strCommandLine, command.strFirstInput);
}
bool FormatCommand(const wchar_t* pwszCommand, BOOL, bool bPersistent, ProcessorCommand& command)
{
    return FormatProcessorCommand(pwszCommand, bPersistent, command.strWideCommandLine);
}

// ANSI text as the child reads it: in the code page the console reads
// input in now (after a chcp in the shared console, the new one), or as it
// is with RF_NO_OEM.
std::string InputBytes(const char* pszText, DWORD dwFlags)
{
    if (dwFlags & RF_NO_OEM) return pszText;
    std::wstring strText = DecodeText(pszText, std::strlen(pszText), CP_ACP);
    return EncodeText(strText.data(), strText.size(), ConsoleInputCodePage());
}

bool ChildRuns(RunState* pRun, BOOL bNT)
{
    if (!pRun->m_hProcess.Valid()) return false;
    if (!bNT) return true;
    DWORD dwExitCode = 0;
    return Platform::Ops().GetExitCodeProcess(pRun->m_hProcess.Get(), &dwExitCode) && dwExitCode == STILL_ACTIVE;
}

// --- The steps of a stop -----------------------------------------------------

// Where a stop found the reader as it closed the run's gate.
struct ClosedGate
{
    bool bInside = false;      // the reader is inside OnOutput; it signals m_hLeftOutput as it leaves
    bool bEndedHere = false;   // this stop ended a run that was still open
    bool bHandedOver = false;  // the reader destroys the runner as it leaves OnOutput(null)
};

// Closes the gate of a run its owner has detached; from then on no chunk, no
// end announcement and no window message of the run is delivered. The
// reader moves the gate meanwhile, so each move is a compare-exchange, tried
// again from the state it finds until one holds. pHandOver, when given, is
// the runner that a reader announcing the end may destroy instead.
ClosedGate CloseGate(RunState* pRun, CommandRunner* pHandOver)
{
    ClosedGate closed;
    for (;;)
    {
        const LONG nGate = pRun->Gate();
        if (nGate == RUN_OPEN)
        {
            // OPEN -> CLOSED: the reader is not in OnOutput; it finds the
            // gate closed at its next chunk or as its read returns, and ends
            // without touching the runner.
            if (pRun->MoveGate(RUN_OPEN, RUN_CLOSED))
            {
                closed.bEndedHere = true;
                return closed;
            }
        }
        else if (nGate == RUN_ENDING && pHandOver != nullptr && !pRun->ReaderWaitsOnThisThread())
        {
            // ENDING -> CLOSING, handed over (Kill, Release): the reader is
            // announcing the end, maybe waiting for a lock the caller holds.
            // Instead of waiting for it, let it destroy the runner as it
            // leaves OnOutput(null). From the exchange on, the runner may be
            // gone.
            pRun->m_pDestroyOnLeave = pHandOver;
            if (pRun->MoveGate(RUN_ENDING, RUN_CLOSING))
            {
                closed.bHandedOver = true;
                return closed;
            }
            pRun->m_pDestroyOnLeave = nullptr;
        }
        else if (nGate == RUN_BUSY || nGate == RUN_ENDING)
        {
            // BUSY/ENDING -> CLOSING: the reader is inside OnOutput, with a
            // chunk of a run still open or with the end announcement; it
            // moves on to CLOSED and signals as it leaves.
            if (pRun->MoveGate(nGate, RUN_CLOSING))
            {
                closed.bInside = true;
                closed.bEndedHere = nGate == RUN_BUSY;
                return closed;
            }
        }
        else
        {
            // ENDED: the run has ended by itself (its reader found it
            // detached already and left it to this stop); CLOSED: it was
            // stopped when its launch failed.
            return closed;
        }
    }
}

// Kill: the whole tree the command started; the child alone where it has no
// job or its job cannot be ended. The gate is closed already, so the broken
// pipe that follows is never taken for the run's own end. A child whose run
// this stop ended is waited for, so that its exit code reads 10, unless
// nothing could be ended: the run is stopped all the same.
void TerminateChild(RunState* pRun, BOOL bNT, bool bEndedHere)
{
    PlatformOps& ops = Platform::Ops();
    const bool bEnded = (pRun->m_hJob.Valid() && ops.TerminateJobObject(pRun->m_hJob.Get(), 10)) ||
                        (ChildRuns(pRun, bNT) && ops.TerminateProcess(pRun->m_hProcess.Get(), 10));
    if (bEnded && bEndedHere) WaitForSingleObject(pRun->m_hProcess.Get(), KILL_EXIT_WAIT_MS);
}

// The writer has nothing left to write: told to stop, it is made to leave a
// blocked write and waited for, or terminated and let go of in its place.
void EndWriter(RunState* pRun)
{
    TellWriterToStop(pRun);
    if (!EndStoppedThread(pRun->m_hWriter.Get())) ThreadLetsGo(pRun, pRun->m_bWriterDone);
}

// The watcher of a run that ends with its command processor, with a
// reference of its own; false, with GetLastError(), where it cannot be had
// (the run then holds no reference for it).
bool StartRunWatcher(RunState& run)
{
    run.AddRef();  // the watcher's
    if (StartWatcher(run)) return true;
    const DWORD dwError = GetLastError();
    run.Release();
    SetLastError(dwError);
    return false;
}

// Waits for the reader to leave OnOutput (bInside) and to end, handling
// messages sent to this thread meanwhile, so a reader blocked in
// SendMessage to it always gets on. A reader that still does not leave host
// code after the bound is terminated, the last resort, and let go of in its
// place.
void EndReader(RunState* pRun, bool bInside)
{
    if (bInside &&
        WaitDispatchingSent(pRun->m_hLeftOutput.Get(), STOP_WAIT_STEP_MS * STOP_WAIT_STEPS) == WAIT_TIMEOUT)
    {
        // Stuck in the host's own OnOutput.
        Platform::Ops().TerminateThread(pRun->m_hReader.Get(), 0);
        WaitForSingleObject(pRun->m_hReader.Get(), STOP_WAIT_STEP_MS * STOP_WAIT_STEPS);
        ThreadLetsGo(pRun, pRun->m_bReaderDone);
    }
    else if (!EndStoppedThread(pRun->m_hReader.Get()))
    {
        ThreadLetsGo(pRun, pRun->m_bReaderDone);
    }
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
      m_dwExitCode(0),
      m_nEndReason(END_NONE),
      m_pEnvironment(new ChildEnvironment)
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
    m_nEndReason = END_RUNNING;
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

int CommandRunner::Execute(const wchar_t* pwszCommand)
{
    if (m_bNT) return ExecuteAs(pwszCommand);
    // command.com takes ANSI text: the command goes only if it converts
    // exactly, and, as a persistent processor's input line, on to the code
    // page the console reads input in.
    std::string strAnsi;
    std::string strInput;
    const size_t nChars = pwszCommand ? std::wcslen(pwszCommand) : 0;
    if (pwszCommand != nullptr &&
        (!EncodeTextExactly(pwszCommand, nChars, CP_ACP, strAnsi) ||
         ((m_dwFlags & RF_PERSISTENT) && !EncodeInputExactly(pwszCommand, strInput, nullptr))))
    {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return EXEC_FAILED;
    }
    return Execute(pwszCommand ? strAnsi.c_str() : nullptr);
}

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

    ProcessorCommand command;
    if (!FormatCommand(pszCommand, m_bNT, (m_dwFlags & RF_PERSISTENT) != 0, command)) return EXEC_NOT_STARTED;

    std::string strApplication;
    if (!ProcessorPath(m_bNT, strApplication)) return EXEC_NOT_STARTED;

    std::wstring strDirectory;
    std::vector<wchar_t> vecEnvironment;
    if (!TakeLaunchSettings(strDirectory, vecEnvironment)) return EXEC_NOT_STARTED;

    if (reinterpret_cast<LONG_PTR>(Platform::Ops().GetStdHandle(STD_ERROR_HANDLE)) <= 0)
    {
        if (!EnsureHiddenConsole()) return EXEC_FAILED;
    }
    return Launch(strApplication.c_str(), command.strCommandLine.c_str(), command.strFirstInput.c_str(), turn,
                  command.strWideCommandLine.empty() ? nullptr : command.strWideCommandLine.c_str(),
                  strDirectory.empty() ? nullptr : strDirectory.c_str(),
                  vecEnvironment.empty() ? nullptr : vecEnvironment.data());
}

void CommandRunner::SetWorkingDirectory(const wchar_t* pwszDirectory)
{
    Locked lock(g_runLock);
    m_strDirectory = pwszDirectory ? pwszDirectory : L"";
}

BOOL CommandRunner::SetEnvironmentValue(const wchar_t* pwszName, const wchar_t* pwszValue)
{
    Locked lock(g_runLock);
    return m_pEnvironment->Change(pwszName, pwszValue);
}

bool CommandRunner::TakeLaunchSettings(std::wstring& strDirectory, std::vector<wchar_t>& vecEnvironment) const
{
    ChildEnvironment environment;
    {
        Locked lock(g_runLock);
        strDirectory = m_strDirectory;
        environment = *m_pEnvironment;
    }
    if (!m_bNT && (!strDirectory.empty() || !environment.Empty()))
    {
        // The 9x family takes neither a UTF-16 directory nor a UTF-16
        // environment.
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return false;
    }
    vecEnvironment.clear();
    return environment.Empty() || environment.Build(vecEnvironment);
}

int CommandRunner::Launch(const char* pszApplication, const char* pszCommandLine, const char* pszFirstInput,
                          LaunchTurn& turn, const wchar_t* pwszCommandLine, const wchar_t* pwszDirectory,
                          const wchar_t* pwszEnvironment)
{
    // What the run's reader, as the run ends by itself, does to this runner.
    static const RunEndCalls s_endCalls = {
        [](CommandRunner& runner, const RunState& run, DWORD dwExitCode) {
            if (runner.m_pRun != &run) return;
            runner.m_hThread = nullptr;
            runner.m_dwExitCode = dwExitCode;
            runner.m_nEndReason = END_EXITED;
        },
        [](CommandRunner& runner, RunState& run) { return runner.Detach(&run) != nullptr; },
    };

    LaunchError error;
    RunRef run(new RunState(this, s_endCalls, m_dwFlags, m_hOutputBox));
    run->m_hLeftOutput = ScopedHandle(Platform::CreateEventA(TRUE, FALSE));
    if (!run->m_hLeftOutput.Valid()) return error.Fail(EXEC_FAILED);
    run->m_hWriterWake = ScopedHandle(Platform::CreateEventA(FALSE, FALSE));
    if (!run->m_hWriterWake.Valid()) return error.Fail(EXEC_FAILED);
    if ((m_dwFlags & RF_END_WITH_PROCESSOR) && !PrepareWatcher(*run.Get())) return error.Fail(EXEC_FAILED);

    LaunchedChild child;
    const int nLaunched = LaunchChild(
        {pszApplication, pszCommandLine, m_bNT, pwszCommandLine, pwszDirectory, pwszEnvironment}, child);
    if (nLaunched != EXEC_OK) return error.Fail(nLaunched);
    run->m_hProcess = std::move(child.hProcess);
    run->m_hJob = std::move(child.hJob);
    run->m_hStdoutRead = std::move(child.hStdoutRead);
    run->m_hStdinWrite = std::move(child.hStdinWrite);
    run->m_dwProcessId = child.dwProcessId;

    // The run's messages to windows of this thread go through a relay here
    // (see RunState::Send); a coalescing sink runs its batches on the box's
    // own thread, whichever thread this is.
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
    if (!StartReader(*run.Get()))
    {
        error.Fail(EXEC_FAILED);
        run->Release();
        EndUnstartedChild(run->m_hProcess, run->m_hJob);
        return EXEC_FAILED;
    }
    run->AddRef();  // the writer's
    if (!StartWriter(*run.Get()))
    {
        error.Fail(EXEC_FAILED);
        run->Release();
        run->MoveGate(RUN_OPEN, RUN_CLOSED);
        EndUnstartedChild(run->m_hProcess, run->m_hJob);
        if (!EndStoppedThread(run->m_hReader.Get())) ThreadLetsGo(run.Get(), run->m_bReaderDone);
        return EXEC_FAILED;
    }
    if ((m_dwFlags & RF_END_WITH_PROCESSOR) && !StartRunWatcher(*run.Get()))
    {
        error.Fail(EXEC_FAILED);
        run->MoveGate(RUN_OPEN, RUN_CLOSED);
        EndUnstartedChild(run->m_hProcess, run->m_hJob);
        EndWriter(run.Get());
        if (!EndStoppedThread(run->m_hReader.Get())) ThreadLetsGo(run.Get(), run->m_bReaderDone);
        return EXEC_FAILED;
    }
    // The 9x family's first command, waiting in the pipe for the child.
    if (pszFirstInput[0] != '\0')
    {
        QueueInput(run.Get(), InputBytes(pszFirstInput, m_dwFlags));
    }

    DWORD dwPreviousCode;
    int nPreviousReason;
    {
        Locked lock(g_runLock);
        dwPreviousCode = m_dwExitCode;
        nPreviousReason = m_nEndReason;
    }
    Attach(run.Get());
    turn.GivenBack();  // the attach ended the turn
    run.Detach();  // the launcher's reference is now the runner's
    if (!ResumeChild(child))
    {
        // The child never ran, so nothing of the run has reached the runner.
        error.Fail(EXEC_FAILED);
        StopRun(true);
        {
            Locked lock(g_runLock);
            if (m_pRun == nullptr)
            {
                m_dwExitCode = dwPreviousCode;
                m_nEndReason = nPreviousReason;
            }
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

BOOL CommandRunner::SendInputExact(const wchar_t* pwszText, UINT* puCodePage)
{
    std::string strBytes;
    if (!EncodeInputExactly(pwszText ? pwszText : L"", strBytes, puCodePage))
    {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return FALSE;
    }
    if (strBytes.empty()) return TRUE;
    return SendToOpenRun(std::move(strBytes)) ? TRUE : FALSE;
}

bool CommandRunner::EncodeInputExactly(const std::wstring& strText, std::string& strBytes, UINT* puCodePage) const
{
    const UINT uCp = (m_dwFlags & RF_NO_OEM) ? CP_ACP : ConsoleInputCodePage();
    if (puCodePage != nullptr) *puCodePage = uCp;
    return EncodeTextExactly(strText.data(), strText.size(), uCp, strBytes);
}

bool CommandRunner::SendCommandLine(const char* pszCommand)
{
    const std::string strCommand = pszCommand ? pszCommand : "";
    if (m_dwFlags & RF_NO_OEM) return SendLineToOpenRun(strCommand + "\r\n");  // the bytes as they are: nothing to lose
    return SendCommandLine(DecodeText(strCommand.data(), strCommand.size(), CP_ACP).c_str());
}

bool CommandRunner::SendCommandLine(const wchar_t* pwszCommand)
{
    const std::wstring strLine = std::wstring(pwszCommand ? pwszCommand : L"") + L"\r\n";
    std::string strBytes;
    if (!EncodeInputExactly(strLine, strBytes, nullptr))
    {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    return SendLineToOpenRun(std::move(strBytes));
}

bool CommandRunner::SendLineToOpenRun(std::string strBytes)
{
    if (SendToOpenRun(std::move(strBytes))) return true;
    // No open run, or the processor's input has been closed: it reads no
    // more commands. A write's error stays: it tells why.
    if (GetLastError() == ERROR_PIPE_NOT_CONNECTED) SetLastError(ERROR_NO_DATA);
    return false;
}

bool CommandRunner::SendToOpenRun(std::string strBytes)
{
    RunState* pRun = AcquireRun();
    // Input belongs to the run that is open now and to no later one.
    const bool bOpen = pRun != nullptr && pRun->IsOpen();
    const DWORD dwError = !bOpen                ? DWORD(ERROR_PIPE_NOT_CONNECTED)
                          : !strBytes.empty() ? QueueInput(pRun, std::move(strBytes))
                                                : DWORD(ERROR_SUCCESS);
    if (pRun != nullptr) pRun->Release();
    SetLastError(dwError);
    return dwError == ERROR_SUCCESS;
}

void CommandRunner::CloseInput()
{
    RunState* pRun = AcquireRun();
    if (pRun == nullptr) return;
    if (pRun->IsOpen()) QueueEndOfInput(pRun);
    pRun->Release();
}

bool CommandRunner::StopRun(bool bKill, bool bHandOver)
{
    // The owner detaches the run first, under the run lock, and only then
    // closes the gate; the reader, as the run ends by itself, moves the gate
    // and detaches in one step under that lock. Whichever side detaches
    // first owns the end of the run, so a runner is released exactly once,
    // and the reader never touches a runner that no longer holds its run.
    RunState* pRun = Detach();
    if (pRun == nullptr) return false;  // no run, or its reader owns its end
    const BOOL bNT = m_bNT;  // the runner may be gone once the gate is closed
    // A stop ends the run as Kill or Cleanup only where the command
    // processor still runs; one that has ended closed the run by itself.
    const bool bProcessorRan = ChildRuns(pRun, bNT);

    const ClosedGate gate = CloseGate(pRun, bHandOver ? this : nullptr);

    // On the box's thread what the reader has delivered goes into the box
    // first; from then on nothing of the run does, and a reader waiting for
    // the last batch waits no more.
    if (pRun->m_pSink) pRun->m_pSink->Stop();

    if (bKill) TerminateChild(pRun, bNT, gate.bEndedHere);
    if (gate.bEndedHere)
    {
        // How the stopped child ended (10 when killed), unless a new run has
        // been attached meanwhile.
        DWORD dwCode = ExitCodeOf(pRun);
        Locked lock(g_runLock);
        if (m_pRun == nullptr)
        {
            m_dwExitCode = dwCode;
            m_nEndReason = !bProcessorRan ? END_EXITED : bKill ? END_KILLED : END_STOPPED;
        }
    }

    EndWriter(pRun);
    TellWatcherToStop(pRun);

    // The reader is not waited for where it waits on this thread: a stop from
    // inside OnOutput, or from a handler of a message the reader sent (the
    // end announcement, the box's notifications). It comes back later,
    // finds the gate closed and ends without touching the runner. Handed
    // over, it is the reader that ends the runner.
    if (!gate.bHandedOver && !pRun->ReaderWaitsOnThisThread()) EndReader(pRun, gate.bInside);
    pRun->Release();  // the runner's
    return gate.bHandedOver;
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

BOOL CommandRunner::SendBreak()
{
    RunState* pRun = AcquireRun();
    bool bRuns = pRun != nullptr && ChildRuns(pRun, m_bNT);
    bool bDelivered = bRuns && Platform::Ops().GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pRun->m_dwProcessId);
    const DWORD dwError = bRuns ? GetLastError() : ERROR_INVALID_HANDLE;
    if (pRun != nullptr) pRun->Release();
    if (!bDelivered)
    {
        SetLastError(dwError);
        return FALSE;
    }
    OnOutputW(RUNNER_BREAK_MARKER);
    return TRUE;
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

int CommandRunner::GetEndReason() const
{
    Locked lock(g_runLock);
    return m_nEndReason;
}

DWORD CommandRunner::GetRunningProcessCount() const
{
    RunState* pRun = AcquireOutputRun();
    if (pRun == nullptr) return 0;
    DWORD dwCount = JobProcessCount(pRun->m_hJob);
    pRun->Release();
    return dwCount;
}

BOOL CommandRunner::WaitForEnd(DWORD dwMilliseconds)
{
    if (!(m_dwFlags & RF_KEEP_OBJECT))
    {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    RunState* pRun = AcquireRun();
    if (pRun == nullptr) return TRUE;
    DWORD dwWait = WAIT_FAILED;
    // On the box's thread a coalescing run's end waits for its last batch,
    // which this wait puts into the box itself.
    if (pRun->ReaderWaitsOnThisThread())
        SetLastError(ERROR_POSSIBLE_DEADLOCK);
    else if (pRun->m_pSink && pRun->m_pSink->OnBoxThread())
        dwWait = pRun->m_pSink->WaitFeeding(pRun->m_hReader.Get(), dwMilliseconds);
    else
        dwWait = WaitDispatchingSent(pRun->m_hReader.Get(), dwMilliseconds);
    // A failed wait keeps its own error.
    if (dwWait == WAIT_TIMEOUT) SetLastError(ERROR_TIMEOUT);
    const DWORD dwError = GetLastError();
    pRun->Release();
    SetLastError(dwError);
    return dwWait == WAIT_OBJECT_0;
}

RunState* CommandRunner::AcquireOutputRun() const
{
    // On the reader's thread: the run it delivers, even once the runner has
    // let go of it. Elsewhere (the break marker, a sink driven directly):
    // the attached run, if any.
    RunState* pDelivering = DeliveringRun();
    if (pDelivering != nullptr && pDelivering->m_pRunner == this)
    {
        pDelivering->AddRef();
        return pDelivering;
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


void CommandRunner::OnOutput(const char* pszChunk)
{
    RunState* pRun = AcquireOutputRun();
    CoalescingSink* pSink = (m_dwFlags & RF_COALESCE) && pRun != nullptr ? pRun->m_pSink.get() : nullptr;
    if (pszChunk == nullptr || pSink != nullptr)
    {
        // Coalescing: the chunk waits for the box's thread. The end changes
        // nothing in the box; the reader announces it only once all output
        // before it is in the box.
        if (pSink != nullptr && pszChunk != nullptr) pSink->Coalesce(pszChunk);
        // Per chunk, what the terminal model holds back shows at the end.
        if (pszChunk == nullptr && pSink == nullptr && pRun != nullptr && pRun->m_pTerminal && IsWindow(m_hOutputBox))
            InsertChunkIntoBox(pRun, m_hOutputBox, m_dwFlags,
                               (m_dwFlags & RF_PREFIX_LINES) ? RunnerTag(this) : std::string(), nullptr);
        if (pRun != nullptr) pRun->Release();
        return;
    }
    if (!IsWindow(m_hOutputBox))
    {
        if (pRun != nullptr) pRun->Release();
        return;
    }

    // Per chunk. Everything is taken from the object before the first
    // message: a handler of any of them may stop the run and destroy it.
    InsertChunkIntoBox(pRun, m_hOutputBox, m_dwFlags,
                       (m_dwFlags & RF_PREFIX_LINES) ? RunnerTag(this) : std::string(), pszChunk);
    if (pRun != nullptr) pRun->Release();
}

void CommandRunner::OnOutputW(const wchar_t* pwszChunk)
{
    if (pwszChunk == nullptr)
    {
        OnOutput(nullptr);
        return;
    }
    // The reader's own chunk goes on as its ANSI chunk, with the UTF-16
    // text beside it for a Unicode box.
    const char* pszChunk = DeliveredChunkOf(pwszChunk);
    if (pszChunk != nullptr)
    {
        OnOutput(pszChunk);
        return;
    }
    // Text of another origin (the break marker, a host's own): its ANSI
    // form, and this text beside it, for that one call.
    const size_t nChars = std::wcslen(pwszChunk);
    const std::string strAnsi = EncodeText(pwszChunk, nChars, CP_ACP);
    DeliveredTextScope scope(strAnsi.c_str(), strAnsi.size(), pwszChunk, nChars);
    OnOutput(strAnsi.c_str());
}

void NotifyingRunner::OnOutput(const char* pszChunk)
{
    if (pszChunk == nullptr)
    {
        // All output is in the box by now (coalescing: the reader waited for
        // the last batch); nothing of the object is used once the message is
        // out: its handler may destroy the runner.
        CommandRunner::OnOutput(nullptr);
        SendRunMessage(GetParent(m_hOutputBox), WM_RUNNER_DONE, reinterpret_cast<WPARAM>(this), 0);
        return;
    }
    CommandRunner::OnOutput(pszChunk);
}
