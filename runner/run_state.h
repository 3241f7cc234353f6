// One run's state: the child's handles, the reader and writer threads, the
// input queue and the output waiting for the box. It is shared by the runner
// that started it and by the run's threads, and freed by whichever lets go
// of it last, so no side ever has to wait for the other to be done with it.
#pragma once

#include <windows.h>

#include <deque>
#include <string>

#include "platform/platform.h"
#include "runner/command_runner.h"

// Where the reader stands in its run. Changed only by interlocked
// compare-exchange; see command_runner.cpp for who moves it when.
enum : LONG
{
    RUN_OPEN = 1,  // the reader runs and is not delivering
    RUN_BUSY,      // the reader is inside OnOutput with a chunk
    RUN_ENDING,    // the reader is announcing the end (OnOutput(null))
    RUN_ENDED,     // the run ended by itself; the reader lets go of it
    RUN_CLOSING,   // stopped by the owner while the reader was inside OnOutput
    RUN_CLOSED,    // stopped by the owner; the reader delivers nothing more
};

// Output of a coalescing sink that is not in the box yet, kept as the
// per-chunk sink would leave the box: only what its trim would keep.
struct PendingOutput
{
    DWORD dwLimit = 0;        // the box's text limit
    DWORD dwBaseLen = 0;      // box length after the last batch
    DWORD dwTrimBase = 0;     // characters to drop from the front of that box
    std::string strText;      // text to append after it, from nTextStart
    size_t nTextStart = 0;
    char szTail[2] = {0, 0};  // the box's last two characters, once all is in
    bool bWake = false;       // a batch is due on the box's thread
    bool bFinal = false;      // the output has ended: batches follow each other at once
    bool bLfBreaks = false;   // the box takes a lone line feed for a line break
    bool bCrBreaks = false;   // ... a lone carriage return

    DWORD Length() const { return dwBaseLen - dwTrimBase + static_cast<DWORD>(strText.size() - nTextStart); }
    bool Empty() const { return dwTrimBase == 0 && strText.size() == nTextStart; }
};

class RunState
{
public:
    RunState(CommandRunner* pRunner, DWORD dwFlags, HWND hOutputBox);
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

    // Coalescing sink: takes a chunk (or the break marker) for the box.
    void Coalesce(const char* pszText);
    // On the box's thread: puts the next piece of what is pending into the
    // box; true while more is pending (a batch stays due).
    bool InsertPiece();
    // On the box's thread: puts everything pending into the box.
    void InsertPending();
    // Bytes a coalescing run of this runner holds for its box right now (0
    // without a run): what memory the pending output takes, for checks.
    static size_t PendingBytesOf(const CommandRunner& runner);
    // On the reader's thread, at the end of the output: returns once all of
    // it is in the box, the run is stopped, or the box's thread has ended.
    void WaitDrained();

    // The reader calls OnOutput of this runner only while it is BUSY or ENDING.
    CommandRunner* const m_pRunner;
    const DWORD m_dwFlags;
    const HWND m_hOutputBox;
    std::string m_strTag;  // "PIPE %x: " of the runner, for prefix mode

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

    bool m_bCoalescing = false;       // the sink puts output in the box in batches
    HWND m_hRelay = nullptr;          // relay window on the thread that called Execute
    DWORD m_dwRelayThread = 0;
    ScopedHandle m_hRelayThread;      // that thread, for a reader waiting on it
    ScopedHandle m_hDrained;          // set when nothing is pending any more, and on a stop
    bool m_bBatchTimer = false;       // a batch timer is set (the box's thread only)

    CRITICAL_SECTION m_cs;            // the input queue and the pending output
    std::deque<std::string> m_queInput;
    PendingOutput m_pending;
    DWORD m_dwLastBatch = 0;          // tick count when the last batch ended
    DWORD m_dwBatchCost = 0;          // how long it took

private:
    ~RunState();
    volatile LONG m_nRefs = 1;
    volatile LONG m_nGate = RUN_OPEN;
};

// The relay window of the calling thread, created on first use; null if it
// cannot be created.
HWND RunnerRelayWindow();
// Takes the box's state for a coalescing sink; on the thread that launches.
void PrepareCoalescing(RunState* pRun);
// True when uCp has lead bytes (a double-byte code page).
bool IsDoubleByteCodePage(UINT uCp);
// Length of the longest start of pBuf, at most dwMax of its dwCount bytes,
// that ends on a character boundary of code page uCp.
DWORD WholeCharacters(const char* pBuf, DWORD dwCount, DWORD dwMax, UINT uCp);
// How the edit control breaks lines (a lone LF, a lone CR), asked once.
void RunnerLineBreakRules(bool& bLfBreaks, bool& bCrBreaks);
