// CommandRunner: runs one command under the system command processor with
// its standard input, output and error on anonymous pipes, and delivers the
// child's output, chunk by chunk, to OnOutput on a reader thread of its own.
#pragma once

#include <windows.h>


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

class RunState;

// One runner runs one child at a time. Every operation may be called from
// any thread and from any handler, also from handlers of the messages its
// own reader sends (the end announcement, the output box's notifications):
// Kill, Cleanup, Release and destruction never wait for a reader that waits
// on the calling thread, and a stop nested in another stop of the same
// runner does nothing. When one of them returns, nothing more of that run
// reaches a window or OnOutput, and the object may be destroyed at once.
//
// A derived runner whose OnOutput uses state of its own must stop the run
// first thing in its destructor (call Cleanup()): by the time the base
// destructor runs, the derived part is gone while a reader could still be
// calling OnOutput. An OnOutput that calls the base sink, SendRunMessage or
// anything else that lets another thread stop the run, must not touch the
// object after that call when it returns: a handler of that message may
// have stopped and destroyed the runner.
class CommandRunner
{
public:
    CommandRunner(BOOL bNT, HWND hOutputBox, DWORD dwFlags);
    virtual ~CommandRunner();
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // EXEC_OK, or EXEC_NOT_STARTED / EXEC_FAILED. When a system call made it
    // fail (the process could not be created, a pipe, an event or a thread
    // could not be made), GetLastError() holds that call's error when Execute
    // returns; read it on the next line. A command refused before any such
    // call (empty, too long, a run still open) leaves it undefined.
    int Execute(const char* pszCommand);
    // Queues the text for the child's standard input and returns at once;
    // the run's writer writes each text with one WriteFile, in order. Text
    // sent while no run is open is dropped.
    void SendInput(const char* pszText);
    void Cleanup();
    void Release();

    BOOL IsRunning();
    void SendBreak();
    void Kill();

    // TRUE while a reader is active and has not begun its end-of-run steps.
    BOOL IsReaderActive() const;

    // Receives each chunk, null once at the end of output, and the break
    // marker. The base form is the output-box sink. Chunks come from the
    // reader thread, the marker from the thread that called SendBreak.
    virtual void OnOutput(const char* pszChunk);

    // Views of the current run, kept for callers that read them: the run's
    // own state owns the handles, so they are valid only while it runs.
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
    friend class RunState;
    static DWORD WINAPI ReaderThread(LPVOID pParam);
    // The run whose output the calling thread gives this runner, with a
    // reference of its own, or null.
    RunState* AcquireOutputRun() const;

    // The attached run, with a reference of its own, or null.
    RunState* AcquireRun() const;
    void Attach(RunState* pRun);
    // Lets go of the attached run (only if it is pOnly, when given) and
    // returns it with the runner's reference, or null.
    RunState* Detach(RunState* pOnly = nullptr);
    bool DetachIf(RunState* pRun);
    // The one way a run is stopped by its owner (see command_runner.cpp).
    void StopRun(bool bKill);
    int Launch(const char* pszApplication, const char* pszCommandLine, const char* pszFirstInput);
    static DWORD WINAPI WriterThread(LPVOID pParam);

    RunState* m_pRun;              // guarded by the process-wide run lock
    DWORD m_dwStoppingThread;      // the thread inside a stop of this runner, or 0
};

// The front end's runner: reports the end of output to the output box's
// parent window with WM_RUNNER_DONE, synchronously.
class NotifyingRunner : public CommandRunner
{
public:
    using CommandRunner::CommandRunner;
    void OnOutput(const char* pszChunk) override;
};
