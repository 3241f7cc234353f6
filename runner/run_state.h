// One run's state: the child's handles, the reader and writer threads and
// the input queue; the coalescing sink, where there is one, holds the output
// waiting for the box. It is shared by the runner that started it and by the
// run's threads, and freed by whichever lets go of it last, so no side ever
// has to wait for the other to be done with it.
#pragma once

#include <windows.h>

#include <deque>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "runner/coalescing_sink.h"
#include "runner/command_runner.h"
#include "runner/run_terminal.h"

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

    // Characters a coalescing run of this runner holds for its box right now
    // (0 without one), for checks.
    static size_t PendingCharsOf(const CommandRunner& runner);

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
    // A runner whose Kill or Release met the end announcement: the reader
    // destroys it as it leaves OnOutput(null).
    CommandRunner* volatile m_pDestroyOnLeave = nullptr;

    HWND m_hRelay = nullptr;          // relay window on the thread that called Execute
    DWORD m_dwRelayThread = 0;
    // The coalescing sink, where the box is fed in batches; null otherwise.
    std::unique_ptr<CoalescingSink> m_pSink;
    // RF_TERMINAL: the model of the box's last line for the per-chunk sink.
    const std::unique_ptr<RunTerminal> m_pTerminal{(m_dwFlags & RF_TERMINAL) ? new RunTerminal : nullptr};

    CRITICAL_SECTION m_cs;            // the input queue
    std::deque<std::string> m_queInput;

private:
    ~RunState();
    volatile LONG m_nRefs = 1;
    volatile LONG m_nGate = RUN_OPEN;
};

// The relay window of the calling thread, created on first use; null if it
// cannot be created.
HWND RunnerRelayWindow();
// The prefix-mode tag of a runner, "PIPE %x: ".
std::string RunnerTag(const void* pRunner);
// Prefix mode: the chunk with the tag after each of its line breaks; with
// bAfterCr, a line feed it starts with ends the line the box ends with.
// Made for char and wchar_t.
template <typename Ch>
std::basic_string<Ch> TagLines(const Ch* pszChunk, const std::basic_string<Ch>& strTag, bool bAfterCr);
// True when uCp has lead bytes (a double-byte code page).
bool IsDoubleByteCodePage(UINT uCp);
// Length of the longest start of pBuf, at most dwMax of its dwCount bytes,
// that ends on a character boundary of code page uCp.
DWORD WholeCharacters(const char* pBuf, DWORD dwCount, DWORD dwMax, UINT uCp);
// RF_TERMINAL: where a redraw that would replace the box's text from dwFrom
// to its end starts, given that text (UTF-16, the box's from its start to at
// least its end): past the last line break in it, which the user typed
// there, since the terminal model's line holds none; a terminal's echo of
// it would have put the cursor on a new line too.
DWORD RedrawStart(const wchar_t* pwszBox, DWORD dwEnd, DWORD dwFrom);
// How the edit control breaks lines (a lone LF, a lone CR), asked once.
void RunnerLineBreakRules(bool& bLfBreaks, bool& bCrBreaks);
