// One run's state: the child's handles, the reader and writer threads and
// the input queue; the coalescing sink, where there is one, holds the output
// waiting for the box. It is shared by the runner that started it and by the
// run's threads, and freed by whichever lets go of it last, so no side ever
// has to wait for the other to be done with it. Beside it: the lock that
// guards every runner's hold on its run, the references to a run, and what
// its threads and its owner share to let go of them.
#pragma once

#include <windows.h>

#include <deque>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "runner/coalescing_sink.h"
#include "runner/command_runner.h"
#include "runner/process_lock.h"
#include "runner/run_terminal.h"

// Where the reader stands in its run: the gate at which the reader and the
// owner (whoever calls Kill, Cleanup, Release, Execute or destroys the
// runner, on any thread) meet. Changed only by interlocked compare-exchange:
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
// The reader's moves are in run_threads.cpp, the owner's in CloseGate
// (command_runner.cpp), each beside the rule it follows.
enum : LONG
{
    RUN_OPEN = 1,  // the reader runs and is not delivering
    RUN_BUSY,      // the reader is inside OnOutput with a chunk
    RUN_ENDING,    // the reader is announcing the end (OnOutput(null))
    RUN_ENDED,     // the run ended by itself; the reader lets go of it
    RUN_CLOSING,   // stopped by the owner while the reader was inside OnOutput
    RUN_CLOSED,    // stopped by the owner; the reader delivers nothing more
};

class RunState;

// What the reader of a run that ends by itself asks of the runner it
// belongs to, both with g_runLock held. The runner gives them at the launch:
// the run's threads reach the runner through these and its sink (OnOutput)
// alone.
struct RunEndCalls
{
    // The run's exit code, kept by the runner while the run is still its own.
    void (*pfnKeepExitCode)(CommandRunner& runner, const RunState& run, DWORD dwExitCode);
    // The runner lets go of the run if it still holds it: true if it did,
    // and the runner's reference is then the caller's.
    bool (*pfnDetach)(CommandRunner& runner, RunState& run);
};

class RunState
{
public:
    RunState(CommandRunner* pRunner, const RunEndCalls& endCalls, DWORD dwFlags, HWND hOutputBox);
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;

    void AddRef() { InterlockedIncrement(&m_nRefs); }
    void Release()
    {
        if (InterlockedDecrement(&m_nRefs) == 0) delete this;
    }

    LONG Gate() const { return InterlockedCompareExchange(const_cast<volatile LONG*>(&m_nGate), 0, 0); }
    bool MoveGate(LONG nFrom, LONG nTo) { return InterlockedCompareExchange(&m_nGate, nTo, nFrom) == nFrom; }
    bool IsOpen() const
    {
        LONG n = Gate();
        return n == RUN_OPEN || n == RUN_BUSY;
    }
    bool IsStopped() const
    {
        LONG n = Gate();
        return n == RUN_CLOSING || n == RUN_CLOSED;
    }

    // Sends a message of this run: dropped once the run is stopped. A message
    // for a window of the relay's thread goes through the relay, which checks
    // the run again on that thread, right before the window gets it.
    // With bWide it goes by SendMessageW (UTF-16 text for a Unicode window).
    LRESULT Send(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, bool bWide = false);
    // True on the thread that is handling one of this run's relayed messages.
    bool RelayingHere() const;
    // The reader's own thread, or a thread the reader waits on right now.
    bool ReaderWaitsOnThisThread() const;

    // Characters a coalescing run of this runner holds for its box right now
    // (0 without one), for checks.
    static size_t PendingCharsOf(const CommandRunner& runner);

    // The reader calls OnOutput of this runner only while it is BUSY or ENDING.
    CommandRunner* const m_pRunner;
    const RunEndCalls& m_endCalls;
    const DWORD m_dwFlags;
    const HWND m_hOutputBox;

    ScopedHandle m_hProcess;
    ScopedHandle m_hJob;          // the child's job; none where jobs cannot be used
    ScopedHandle m_hReader;
    ScopedHandle m_hWriter;
    ScopedHandle m_hWriterWake;
    ScopedHandle m_hLeftOutput;   // set by a reader leaving OnOutput of a run being stopped
    ScopedPipe m_hStdoutRead;
    ScopedPipe m_hStdinWrite;
    DWORD m_dwProcessId = 0;
    DWORD m_dwReaderId = 0;
    volatile LONG m_bWriterStop = 0;
    volatile LONG m_bReaderDone = 0;  // the reader has let go of its reference
    volatile LONG m_bWriterDone = 0;  // the writer has let go of its reference
    volatile LONG m_dwSendingTo = 0;  // thread the reader is sending to right now, or 0
    // A runner whose Kill or Release met the end announcement: the reader
    // destroys it as it leaves OnOutput(null).
    CommandRunner* volatile m_pDestroyOnLeave = nullptr;

    HWND m_hRelay = nullptr;          // relay window on the thread that called Execute
    DWORD m_dwRelayThread = 0;
    // The coalescing sink, where the box is fed in batches; null otherwise.
    std::unique_ptr<CoalescingSink> m_pSink;
    // RF_TERMINAL: the model of the box's last line for the per-chunk sink.
    const std::unique_ptr<RunTerminal> m_pTerminal{(m_dwFlags & RF_TERMINAL) ? new RunTerminal : nullptr};

    CRITICAL_SECTION m_cs;            // the input queue and its end
    std::deque<std::string> m_queInput;
    DWORD m_dwInputError = ERROR_SUCCESS;  // the failed write that ended the input
    bool m_bInputEnds = false;        // CloseInput: the writer closes the pipe once the queue is empty

    // RF_END_WITH_PROCESSOR: the watcher ends the reader's run once the
    // command processor has ended and the pipe stays quiet.
    ScopedHandle m_hWatcher;
    ScopedHandle m_hOutputCame;       // set by the reader at each read (auto-reset)
    ScopedHandle m_hWatchStop;        // set once the run needs no watching (manual)
    volatile LONG m_bProcessorEnded = 0;  // the watcher found the processor ended and the pipe quiet
    volatile LONG m_bWatcherDone = 0;
    // Held only to mark the reader's read of the pipe and, by the watcher,
    // to cancel that read: a cancel never reaches the host's own I/O.
    CRITICAL_SECTION m_csRead;
    bool m_bInRead = false;

private:
    ~RunState();
    volatile LONG m_nRefs = 1;
    volatile LONG m_nGate = RUN_OPEN;
};

// Guards every runner's m_pRun, its exit code and the views of its run.
extern ProcessLock g_runLock;

// A reference to a run, let go of unless handed on (the launcher's, while
// it builds the run).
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

// The reader and the writer each end by letting go of their reference; a
// stopper that had to terminate one of them lets go in its place, once.
void ThreadLetsGo(RunState* pRun, volatile LONG& bDone);

// The child's exit code now; STILL_ACTIVE also where it cannot be read.
DWORD ExitCodeOf(RunState* pRun);

// Bound on waiting for a stopped thread before falling back to TerminateThread.
enum { STOP_WAIT_STEP_MS = 20, STOP_WAIT_STEPS = 250 };

// Waits for hObject while handling messages sent to this thread from other
// threads, so that a thread blocked in SendMessage to us is never deadlocked.
// Posted messages stay queued.
DWORD WaitDispatchingSent(HANDLE hObject, DWORD dwMilliseconds);
// Makes a thread that was told to stop leave a blocked synchronous read or
// write and waits for it to end. False if it had to be terminated.
bool EndStoppedThread(HANDLE hThread);

// SendMessageW with bWide (UTF-16 text parameters), SendMessageA otherwise.
LRESULT SendToWindow(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, bool bWide);
// The relay window of the calling thread, created on first use; null if it
// cannot be created.
HWND RunnerRelayWindow();
