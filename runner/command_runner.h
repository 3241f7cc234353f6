// CommandRunner: runs one command under the system command processor with
// its standard input, output and error on anonymous pipes, and delivers the
// child's output, chunk by chunk, to OnOutput on a reader thread of its own.
#pragma once

#include <windows.h>

#include <deque>
#include <string>

// Option bits, fixed at construction.
enum : DWORD
{
    RF_PREFIX_LINES = 0x02,  // the output-box sink starts every line with "PIPE %x: "
    RF_PERSISTENT = 0x04,    // keep one command processor; later commands become input lines
    RF_KEEP_OBJECT = 0x08,   // the end of a run and Kill only release handles
    RF_NO_OEM = 0x10,        // no code-page conversion of input or output
    RF_COALESCE = 0x20,      // the output-box sink inserts pending output in batches on the box's thread
};

// Results of Execute.
enum
{
    EXEC_OK = 0,
    EXEC_NOT_STARTED = 1,
    EXEC_FAILED = 2,
};

// Longest command line (and first command line for command.com) a runner
// formats. A command that does not fit is refused, never cut.
enum { RUNNER_MAX_COMMAND_LINE = 1023 };
// Size of one read: the read buffer holds one more byte for the NUL.
enum { RUNNER_READ_SIZE = 255 };
// The sink drops the oldest text in steps of this many characters.
enum { RUNNER_TRIM_STEP = 255 };

// Private message sent by NotifyingRunner to the output box's parent at the
// end of output: wParam is the runner, lParam 0.
#define WM_RUNNER_DONE (WM_APP + 1)
// Sent by the output-box sink to the output box itself, on the box's thread,
// right after it removed the box's oldest text: wParam is the number of
// characters removed from the start of the box, lParam 0. A plain edit
// control ignores it; a host that keeps character indexes into the box (the
// start of what the user is typing) moves them back by that many.
#define WM_RUNNER_TRIMMED (WM_APP + 2)

// TRUE from a successful AllocConsole until the shutdown release.
extern BOOL g_bConsoleAllocated;

// Gives the process a console with its window hidden; returns g_bConsoleAllocated.
BOOL EnsureHiddenConsole();
// Shutdown release: frees the console if this process allocated it.
void ReleaseHiddenConsole();

class CommandRunner
{
public:
    CommandRunner(BOOL bNT, HWND hOutputBox, DWORD dwFlags);
    virtual ~CommandRunner();
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    int Execute(const char* pszCommand);
    // Queues the text for the child's standard input and returns at once;
    // the runner's writer writes each text with one WriteFile, in order.
    void SendInput(const char* pszText);
    void Cleanup();
    void Release();

    BOOL IsRunning();
    void SendBreak();
    void Kill();

    // TRUE while a reader is active and has not begun its end-of-run steps.
    BOOL IsReaderActive() const;

    // Receives each chunk, null once at the end of output, and the break
    // marker. The base form is the output-box sink.
    virtual void OnOutput(const char* pszChunk);

    static DWORD WINAPI ReaderThread(LPVOID pParam);

    DWORD m_dwFlags;
    HWND m_hOutputBox;
    BOOL m_bNT;
    HANDLE m_hThread;
    HANDLE m_hProcess;
    HANDLE m_hStdinWrite;
    HANDLE m_hStdoutRead;
    DWORD m_dwProcessId;

protected:
    // Sends a message for this run's output. Once the run has been stopped
    // (Kill, Cleanup) it sends nothing and returns 0, so that nothing of a
    // stopped run reaches a window.
    LRESULT SendRunMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

private:
    LONG Gate() const;
    // TRUE on any thread but the reader's while the reader releases the runner.
    BOOL ReaderIsReleasing() const;
    void CloseGate();
    void StopReader();
    void StopWriter();
    BOOL StartWriter();
    static DWORD WINAPI WriterThread(LPVOID pParam);
    BOOL Deliver(const char* pszChunk);

    // Hand-over between the reader and the runner's owner. The reader enters
    // the gate around every delivery and for its end-of-run steps; the owner
    // closes it to stop the run. See command_runner.cpp for the protocol.
    mutable volatile LONG m_nGate;
    HANDLE m_hGateEvent;       // set by a reader that leaves the gate while it is being closed
    HANDLE m_hReaderEnding;    // the reader's handle once it has begun its end-of-run steps
    DWORD m_dwReaderId;

    // Input queue and its writer thread.
    CRITICAL_SECTION m_csInput;
    std::deque<std::string> m_queInput;
    HANDLE m_hWriterThread;
    HANDLE m_hWriterWake;
    volatile LONG m_bWriterStop;
};

// The front end's runner: reports the end of output to the output box's
// parent window with WM_RUNNER_DONE, synchronously.
class NotifyingRunner : public CommandRunner
{
public:
    using CommandRunner::CommandRunner;
    void OnOutput(const char* pszChunk) override;
};
