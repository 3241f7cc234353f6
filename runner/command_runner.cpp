#include "runner/command_runner.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

// How a run ends, in one place.
//
// The reader thread and the runner's owner (the thread that calls Execute,
// Kill and Cleanup) hand the run over through m_nGate, changed only with
// interlocked compare-exchange:
//
//   GATE_IDLE       no run.
//   GATE_OPEN       a reader runs and is not delivering.
//   GATE_BUSY       the reader is inside OnOutput with a chunk.
//   GATE_ENDING     the reader has begun its end-of-run steps and is
//                   announcing the end (OnOutput(null)).
//   GATE_RELEASING  the reader has announced the end and releases the
//                   runner itself; the owner keeps its hands off.
//   GATE_CLOSING    the owner stopped the run while the reader was BUSY or
//                   ENDING and waits for it to leave OnOutput.
//   GATE_STOPPED    the owner stopped the run; the reader will deliver
//                   nothing more and ends without touching the runner.
//
// The reader ends a run by itself only by moving OPEN -> ENDING -> RELEASING.
// The owner stops a run (Kill, Cleanup, destruction) by moving OPEN ->
// STOPPED, or BUSY/ENDING -> CLOSING and waiting until the reader leaves
// OnOutput (it sets m_hGateEvent and ends instead of going back). Whichever
// side makes its move first owns the end, so the runner is released exactly
// once, and once the owner has closed the gate no chunk, end announcement or
// window message of that run is delivered again. Kill closes the gate before
// it terminates the child: the child's end breaks the output pipe, and the
// reader must not take that for the end of its run.
//
// The owner's waits for the reader dispatch sent messages, so a reader that
// is blocked in SendMessage to the owner's thread can always finish; the
// messages it sends after the gate closed are dropped (SendRunMessage).
// A reader blocked in its read is released with CancelSynchronousIo; only if
// it still has not ended after a bound is it terminated.

namespace {

enum : LONG
{
    GATE_IDLE = 0,
    GATE_OPEN,
    GATE_BUSY,
    GATE_ENDING,
    GATE_RELEASING,
    GATE_CLOSING,
    GATE_STOPPED,
};

// Bound on waiting for a stopped thread before falling back to TerminateThread.
enum { STOP_WAIT_STEP_MS = 20, STOP_WAIT_STEPS = 250 };

const char RUNNER_BREAK_MARKER[] = "<CtrlBreak>";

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
// write and waits for it to end; terminates it only after the bound.
void EndStoppedThread(HANDLE hThread)
{
    PlatformOps& ops = Platform::Ops();
    for (int i = 0; i < STOP_WAIT_STEPS; ++i)
    {
        if (ops.CancelSynchronousIo) ops.CancelSynchronousIo(hThread);
        if (WaitDispatchingSent(hThread, STOP_WAIT_STEP_MS) != WAIT_TIMEOUT) return;
    }
    ops.TerminateThread(hThread, 0);
    WaitForSingleObject(hThread, STOP_WAIT_STEP_MS * STOP_WAIT_STEPS);
}

void CloseAndReset(HANDLE& h, HANDLE hNone)
{
    if (h != hNone)
    {
        Platform::CloseHandle(h);
        h = hNone;
    }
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

// True when the OEM code page is a double-byte one (lead bytes exist).
bool OemIsDoubleByte()
{
    PlatformOps& ops = Platform::Ops();
    UINT uCp = ops.GetOEMCP();
    for (int b = 0x80; b <= 0xFF; ++b)
        if (ops.IsDBCSLeadByteEx(uCp, static_cast<BYTE>(b))) return true;
    return false;
}

// Length of the data that can be converted now: a double-byte character is
// never split, so a trailing lone lead byte is held back for the next chunk.
DWORD WholeCharacters(const char* pBuf, DWORD dwCount, UINT uCp)
{
    PlatformOps& ops = Platform::Ops();
    DWORD i = 0;
    while (i < dwCount)
    {
        if (ops.IsDBCSLeadByteEx(uCp, static_cast<BYTE>(pBuf[i])))
        {
            if (i + 1 == dwCount) return i;
            i += 2;
        }
        else
        {
            ++i;
        }
    }
    return dwCount;
}

}  // namespace

CommandRunner::CommandRunner(BOOL bNT, HWND hOutputBox, DWORD dwFlags)
    : m_dwFlags(dwFlags),
      m_hOutputBox(hOutputBox),
      m_bNT(bNT),
      m_hThread(nullptr),
      m_hProcess(nullptr),
      m_hStdinWrite(INVALID_HANDLE_VALUE),
      m_hStdoutRead(INVALID_HANDLE_VALUE),
      m_nGate(GATE_IDLE),
      m_hGateEvent(nullptr),
      m_hReaderEnding(nullptr),
      m_dwReaderId(0),
      m_hWriterThread(nullptr),
      m_hWriterWake(nullptr),
      m_bWriterStop(0)
{
    InitializeCriticalSection(&m_csInput);
}

CommandRunner::~CommandRunner()
{
    Cleanup();
    CloseAndReset(m_hGateEvent, nullptr);
    DeleteCriticalSection(&m_csInput);
}

LONG CommandRunner::Gate() const
{
    return InterlockedCompareExchange(&m_nGate, 0, 0);
}

BOOL CommandRunner::IsReaderActive() const
{
    LONG nGate = Gate();
    return nGate == GATE_OPEN || nGate == GATE_BUSY;
}

int CommandRunner::Execute(const char* pszCommand)
{
    if (IsReaderActive())
    {
        if (!(m_dwFlags & RF_PERSISTENT)) return EXEC_FAILED;
        std::string strLine = pszCommand ? pszCommand : "";
        strLine += "\r\n";
        SendInput(strLine.c_str());
        return EXEC_OK;
    }
    // The previous reader is still ending its run: a launch now would be
    // undone by the release that follows its end announcement.
    if (Gate() != GATE_IDLE) return EXEC_FAILED;

    if (pszCommand == nullptr || pszCommand[0] == '\0') return EXEC_NOT_STARTED;

    const char* pszProcessor = m_bNT ? "cmd.exe /A" : "command.com";
    std::string strCommandLine;
    std::string strFirstInput;
    bool bFits;
    if (!(m_dwFlags & RF_PERSISTENT))
        bFits = FormatLine(strCommandLine, "%s /C %s", pszProcessor, pszCommand);
    else if (m_bNT)
        bFits = FormatLine(strCommandLine, "%s /K @echo off & prompt $S$H & %s", pszProcessor, pszCommand);
    else
        bFits = FormatLine(strCommandLine, "%s /K echo off", pszProcessor) &&
                FormatLine(strFirstInput, "%s\r\n", pszCommand);
    // A command that does not fit is refused whole rather than run cut short.
    if (!bFits) return EXEC_NOT_STARTED;

    std::string strApplication;
    if (!ProcessorPath(m_bNT, strApplication)) return EXEC_NOT_STARTED;

    if (reinterpret_cast<LONG_PTR>(Platform::Ops().GetStdHandle(STD_ERROR_HANDLE)) <= 0)
    {
        EnsureHiddenConsole();
        if (!g_bConsoleAllocated) return EXEC_FAILED;
    }

    if (m_hGateEvent == nullptr)
    {
        m_hGateEvent = Platform::CreateEventA(TRUE, FALSE);
        if (m_hGateEvent == nullptr) return EXEC_FAILED;
    }
    ResetEvent(m_hGateEvent);

    SECURITY_ATTRIBUTES sa = {};
    sa.nLength = sizeof(sa);
    sa.lpSecurityDescriptor = nullptr;
    sa.bInheritHandle = TRUE;

    ScopedPipe outputRead, outputWrite, inputWrite, inputRead, errorWrite;
    ScopedPipe stdoutRead, stdinWrite;  // the parent's ends, not inheritable
    HANDLE hSelf = GetCurrentProcess();
    if (!Platform::CreatePipe(outputRead.Out(), outputWrite.Out(), &sa, 0) ||
        !Platform::DuplicateHandle(hSelf, outputWrite.Get(), hSelf, errorWrite.Out(), 0, TRUE,
                                   DUPLICATE_SAME_ACCESS) ||
        !Platform::CreatePipe(inputRead.Out(), inputWrite.Out(), &sa, 0) ||
        !Platform::DuplicateHandle(hSelf, outputRead.Get(), hSelf, stdoutRead.Out(), 0, FALSE,
                                   DUPLICATE_SAME_ACCESS) ||
        !Platform::DuplicateHandle(hSelf, inputWrite.Get(), hSelf, stdinWrite.Out(), 0, FALSE,
                                   DUPLICATE_SAME_ACCESS))
        return EXEC_FAILED;  // the temporaries close what was made
    // From here the parent's ends exist only as non-inheritable
    // duplicates, so the child inherits none of them.
    outputRead.Close();
    inputWrite.Close();

    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inputRead.Get();
    si.hStdOutput = outputWrite.Get();
    si.hStdError = errorWrite.Get();
    PROCESS_INFORMATION pi = {};
    std::vector<char> vecCommandLine(strCommandLine.begin(), strCommandLine.end());
    vecCommandLine.push_back('\0');
    if (!Platform::CreateProcessA(strApplication.c_str(), vecCommandLine.data(), nullptr, nullptr, TRUE,
                                  CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi))
        return EXEC_NOT_STARTED;
    Platform::CloseHandle(pi.hThread);
    ScopedHandle process(pi.hProcess);

    // The child holds its ends now; ours must go so that the output pipe
    // breaks when the child and its descendants have closed theirs.
    inputRead.Close();
    outputWrite.Close();
    errorWrite.Close();

    // Suspended until m_hThread holds its handle: the reader may not
    // begin its end-of-run steps before that.
    DWORD dwReaderId = 0;
    HANDLE hThread = Platform::CreateThread(ReaderThread, this, CREATE_SUSPENDED, &dwReaderId);
    // Without a reader the child runs on; its handle goes with the temporaries.
    if (hThread == nullptr) return EXEC_FAILED;

    m_hProcess = process.Detach();
    m_dwProcessId = pi.dwProcessId;
    m_hStdoutRead = stdoutRead.Detach();
    m_hStdinWrite = stdinWrite.Detach();
    m_hThread = hThread;
    m_dwReaderId = dwReaderId;
    InterlockedExchange(&m_nGate, GATE_OPEN);
    if (!strFirstInput.empty()) SendInput(strFirstInput.c_str());
    Platform::Ops().ResumeThread(hThread);
    return EXEC_OK;
}

void CommandRunner::SendInput(const char* pszText)
{
    if (pszText == nullptr) return;
    int n = lstrlenA(pszText);
    if (n == 0) return;
    std::string strBytes(static_cast<size_t>(n) + 1, '\0');
    if (!(m_dwFlags & RF_NO_OEM))
        Platform::Ops().CharToOemA(pszText, &strBytes[0]);
    else
        memcpy(&strBytes[0], pszText, static_cast<size_t>(n));
    strBytes.resize(static_cast<size_t>(n));

    if (m_hStdinWrite == INVALID_HANDLE_VALUE) return;  // no child to write to
    if (m_hWriterThread == nullptr && !StartWriter())
    {
        // No writer could be started: write directly rather than lose the text.
        DWORD dwWritten = 0;
        Platform::Ops().WriteFile(m_hStdinWrite, strBytes.data(), static_cast<DWORD>(n), &dwWritten,
                                  nullptr);
        return;
    }
    EnterCriticalSection(&m_csInput);
    m_queInput.push_back(std::move(strBytes));
    LeaveCriticalSection(&m_csInput);
    SetEvent(m_hWriterWake);
}

BOOL CommandRunner::StartWriter()
{
    ScopedHandle wake(Platform::CreateEventA(FALSE, FALSE));
    if (!wake.Valid()) return FALSE;
    InterlockedExchange(&m_bWriterStop, 0);
    m_hWriterWake = wake.Get();
    HANDLE hThread = Platform::CreateThread(WriterThread, this, 0, nullptr);
    if (hThread == nullptr)
    {
        m_hWriterWake = nullptr;
        return FALSE;
    }
    m_hWriterWake = wake.Detach();
    m_hWriterThread = hThread;
    return TRUE;
}

// Writes queued input in order, one WriteFile per text. It may block on a
// full pipe while the child is busy writing; only this thread waits then.
DWORD WINAPI CommandRunner::WriterThread(LPVOID pParam)
{
    CommandRunner* pRunner = static_cast<CommandRunner*>(pParam);
    HANDLE hWake = pRunner->m_hWriterWake;
    HANDLE hPipe = pRunner->m_hStdinWrite;
    for (;;)
    {
        WaitForSingleObject(hWake, INFINITE);
        for (;;)
        {
            if (InterlockedCompareExchange(&pRunner->m_bWriterStop, 0, 0)) return 0;
            std::string strBytes;
            EnterCriticalSection(&pRunner->m_csInput);
            bool bEmpty = pRunner->m_queInput.empty();
            if (!bEmpty)
            {
                strBytes.swap(pRunner->m_queInput.front());
                pRunner->m_queInput.pop_front();
            }
            LeaveCriticalSection(&pRunner->m_csInput);
            if (bEmpty) break;
            DWORD dwWritten = 0;
            Platform::Ops().WriteFile(hPipe, strBytes.data(), static_cast<DWORD>(strBytes.size()),
                                      &dwWritten, nullptr);
        }
    }
}

void CommandRunner::StopWriter()
{
    if (m_hWriterThread != nullptr)
    {
        InterlockedExchange(&m_bWriterStop, 1);
        SetEvent(m_hWriterWake);
        EndStoppedThread(m_hWriterThread);
        CloseAndReset(m_hWriterThread, nullptr);
    }
    CloseAndReset(m_hWriterWake, nullptr);
    EnterCriticalSection(&m_csInput);
    m_queInput.clear();
    LeaveCriticalSection(&m_csInput);
}

BOOL CommandRunner::Deliver(const char* pszChunk)
{
    if (InterlockedCompareExchange(&m_nGate, GATE_BUSY, GATE_OPEN) != GATE_OPEN) return FALSE;
    OnOutput(pszChunk);
    if (InterlockedCompareExchange(&m_nGate, GATE_OPEN, GATE_BUSY) != GATE_BUSY)
    {
        // The owner is closing the gate and waits for us to leave OnOutput.
        SetEvent(m_hGateEvent);
        return FALSE;
    }
    return TRUE;
}

DWORD WINAPI CommandRunner::ReaderThread(LPVOID pParam)
{
    CommandRunner* pRunner = static_cast<CommandRunner*>(pParam);
    PlatformOps& ops = Platform::Ops();
    const bool bConvert = !(pRunner->m_dwFlags & RF_NO_OEM);
    const bool bDoubleByte = bConvert && OemIsDoubleByte();
    const UINT uOemCp = ops.GetOEMCP();
    const HANDLE hRead = pRunner->m_hStdoutRead;

    char szBuffer[RUNNER_READ_SIZE + 1];
    DWORD dwHeld = 0;  // a lead byte held back from the previous read
    for (;;)
    {
        DWORD dwCount = 0;
        if (!ops.ReadFile(hRead, szBuffer + dwHeld, RUNNER_READ_SIZE - dwHeld, &dwCount, nullptr) ||
            dwCount == 0)
            break;
        DWORD dwTotal = dwHeld + dwCount;
        DWORD dwWhole = bDoubleByte ? WholeCharacters(szBuffer, dwTotal, uOemCp) : dwTotal;
        dwHeld = dwTotal - dwWhole;
        if (dwWhole == 0) continue;  // only a lead byte so far
        char chHeld = dwHeld ? szBuffer[dwWhole] : '\0';
        szBuffer[dwWhole] = '\0';
        if (bConvert) ops.OemToCharA(szBuffer, szBuffer);
        if (!pRunner->Deliver(szBuffer)) return 1;
        szBuffer[0] = chHeld;
    }
    if (dwHeld != 0)
    {
        // The output ended inside a character: pass the lone byte on as it is.
        szBuffer[1] = '\0';
        if (!pRunner->Deliver(szBuffer)) return 1;
    }

    // End of run: only if the owner has not stopped the run first.
    if (InterlockedCompareExchange(&pRunner->m_nGate, GATE_ENDING, GATE_OPEN) != GATE_OPEN) return 1;
    pRunner->m_hReaderEnding = pRunner->m_hThread;  // closed by Cleanup
    pRunner->m_hThread = nullptr;
    pRunner->OnOutput(nullptr);
    if (InterlockedCompareExchange(&pRunner->m_nGate, GATE_RELEASING, GATE_ENDING) != GATE_ENDING)
    {
        SetEvent(pRunner->m_hGateEvent);
        return 1;
    }
    pRunner->Release();
    return 1;
}

void CommandRunner::CloseGate()
{
    for (;;)
    {
        LONG nGate = Gate();
        if (nGate == GATE_OPEN)
        {
            if (InterlockedCompareExchange(&m_nGate, GATE_STOPPED, GATE_OPEN) == GATE_OPEN) return;
        }
        else if (nGate == GATE_BUSY || nGate == GATE_ENDING)
        {
            if (InterlockedCompareExchange(&m_nGate, GATE_CLOSING, nGate) == nGate)
            {
                // Let the reader finish the OnOutput call it is in; whatever it
                // sends to a window from now on is dropped.
                if (WaitDispatchingSent(m_hGateEvent, STOP_WAIT_STEP_MS * STOP_WAIT_STEPS) == WAIT_TIMEOUT)
                {
                    HANDLE hStuck = m_hThread ? m_hThread : m_hReaderEnding;
                    if (hStuck) Platform::Ops().TerminateThread(hStuck, 0);
                }
                InterlockedExchange(&m_nGate, GATE_STOPPED);
                return;
            }
        }
        else
        {
            return;  // no reader, already stopped, or it is releasing the runner itself
        }
    }
}

void CommandRunner::StopReader()
{
    CloseGate();
    // The reader delivers nothing more; make it leave a blocked read and end.
    if (Gate() == GATE_STOPPED && m_hThread != nullptr) EndStoppedThread(m_hThread);
}

BOOL CommandRunner::ReaderIsReleasing() const
{
    return Gate() == GATE_RELEASING && GetCurrentThreadId() != m_dwReaderId;
}

void CommandRunner::Cleanup()
{
    // The reader's own release (end of run) finds the gate already left
    // behind; any other caller first stops a reader that is still running.
    if (GetCurrentThreadId() != m_dwReaderId)
    {
        StopReader();
        if (ReaderIsReleasing())
        {
            // The run ended by itself first: the reader is releasing the runner
            // and closes every handle itself. Wait until it is done, so that a
            // kept runner can be destroyed or launched again at once.
            HANDLE hReader = OpenThread(SYNCHRONIZE, FALSE, m_dwReaderId);
            if (hReader != nullptr)
            {
                if (ReaderIsReleasing()) WaitDispatchingSent(hReader, INFINITE);
                ::CloseHandle(hReader);
            }
            return;
        }
    }

    CloseAndReset(m_hThread, nullptr);
    CloseAndReset(m_hReaderEnding, nullptr);
    StopWriter();
    CloseAndReset(m_hProcess, nullptr);
    CloseAndReset(m_hStdinWrite, INVALID_HANDLE_VALUE);
    CloseAndReset(m_hStdoutRead, INVALID_HANDLE_VALUE);
    InterlockedExchange(&m_nGate, GATE_IDLE);
}

void CommandRunner::Release()
{
    if (m_dwFlags & RF_KEEP_OBJECT)
        Cleanup();
    else
        delete this;
}

BOOL CommandRunner::IsRunning()
{
    if (m_hProcess == nullptr) return FALSE;
    if (!m_bNT) return TRUE;
    DWORD dwExitCode = 0;
    return Platform::Ops().GetExitCodeProcess(m_hProcess, &dwExitCode) && dwExitCode == STILL_ACTIVE;
}

void CommandRunner::SendBreak()
{
    if (IsRunning() && Platform::Ops().GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, m_dwProcessId))
        OnOutput(RUNNER_BREAK_MARKER);
}

void CommandRunner::Kill()
{
    // A run that has already announced its end is being released by its
    // reader; there is nothing left to kill.
    if (ReaderIsReleasing()) return;
    // Stop delivery first: the child's end breaks the output pipe, and the
    // reader must not take that for the end of its run and announce it.
    CloseGate();
    if (IsRunning()) Platform::Ops().TerminateProcess(m_hProcess, 10);
    Release();
}

LRESULT CommandRunner::SendRunMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    LONG nGate = Gate();
    if (nGate == GATE_CLOSING || nGate == GATE_STOPPED) return 0;
    return SendMessageA(hWnd, uMsg, wParam, lParam);
}
