// The coalescing output-box sink (RF_COALESCE): the reader hands it every
// chunk at once; it keeps what the box will show and puts it into the box in
// batches that run on the thread that owns the box.
//
// The message-loop rule: the box's own thread must pump messages for the box
// to fill (the batches run there, from messages and timers of the box), and
// the run's end is announced only once its output is in the box, the run is
// stopped, or the box or its thread is gone. The thread that calls Execute
// needs no message loop of its own for this. Without a box, OnOutput is the
// only sink and no message loop is needed anywhere.
//
// What is pending is kept as the per-chunk sink would leave the box: a copy
// of that box's text, of which a start is in the real box already and the
// rest waits, and how much of the real box's front is still to go. Text that
// the per-chunk sink would trim away before the end never reaches the box:
// at most one box's worth is ever pending. The text is kept in UTF-16, which
// counts what the box counts (a double-byte character is one).
//
// A batch never makes the box shorter than the text it inserts makes up
// for, except when it puts in the last of what is pending, which leaves the
// box exactly as the per-chunk sink would. Each batch takes about 8 ms of
// the box's thread, up to 12 ms where what does not depend on the characters
// (a trim of a full box) takes more than half of that: how many characters
// fit is measured as batches go. While output flows, batches leave the box's
// thread free for twice what the last one and the box's painting took (at
// least a frame, at most 100 ms); once it has ended they follow each other
// while nothing else waits for the thread.
//
// The batches run in a window procedure that the sink gives the box the
// first time a coalescing run uses it, for the box's life; WM_RUNNER_BATCH
// and a timer of the box's carry them. The box's parent, where it is on the
// box's thread, gets a procedure of the sink's too, for the parent's life:
// it holds the box's EN_CHANGE back during a batch and passes everything
// else on unchanged. What a batch did reaches host code once the batch is
// done and the box back in sight: WM_RUNNER_TRIMMED for all it trimmed, then
// one EN_CHANGE (a parent on another thread, or whose host put a procedure
// of its own on top of the sink's, gets the edit control's own EN_CHANGE of
// each change instead).
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "runner/terminal_text.h"

class RunState;

class CoalescingSink
{
public:
    // On the thread that launches: takes the box's text, limit and line
    // rules, and fits the box with the procedure that runs the batches.
    // Null if the box cannot be reached (the run then goes chunk by chunk).
    static CoalescingSink* Create(RunState& run, HWND hBox, DWORD dwFlags, const std::string& strTag);
    ~CoalescingSink();
    CoalescingSink(const CoalescingSink&) = delete;
    CoalescingSink& operator=(const CoalescingSink&) = delete;

    // Any thread: a chunk (or the break marker) for the box; with
    // RF_TERMINAL, null at the end of the output (what the model holds back).
    void Coalesce(const char* pszText);
    // On the reader's thread, at the end of the output: returns once all of
    // it is in the box, the run is stopped, or the box or its thread is gone.
    void WaitDrained();
    // True while output waits for the box.
    bool Pending();
    // Characters waiting for the box right now, for checks.
    size_t PendingChars();
    // The run is stopped: on the box's thread what the reader had already
    // delivered goes into the box first; from then on nothing more does.
    // Safe to call more than once, from any thread.
    void Stop();
    // The output has ended: lets go of the box's procedure's hold on the run.
    void Close();
    // True on the box's thread.
    bool OnBoxThread() const { return GetCurrentThreadId() == m_dwBoxThread; }
    // On the box's thread: everything pending goes into the box now (before
    // a message of the run that must come after its output).
    void Flush();

    // On the box's thread: waits for hObject as WaitForSingleObject does,
    // putting the output into the box as it comes and handling messages
    // sent to this thread meanwhile.
    DWORD WaitFeeding(HANDLE hObject, DWORD dwMilliseconds);

    // On the box's thread, from its procedure: one batch of at most about
    // dwBudgetMs; true while more is pending, with bFinal when the output
    // has ended.
    bool RunBatch(DWORD dwBudgetMs, bool& bFinal);
    // The box is being destroyed: nothing more can get in.
    void BoxGone();
    // With g_sinkLock held, by the box's procedure as the box goes: it has
    // let go of its reference to the run.
    void LetGoOfBox();
    RunState& Run() const { return m_run; }
    HWND Box() const { return m_hBox; }

private:
    CoalescingSink(RunState& run, HWND hBox, DWORD dwFlags, const std::string& strTag);
    struct Piece;
    bool TakePiece(size_t nMaxChars, bool bAll, Piece& piece);
    // pdInsertMs, if given: how long the insertion of the text took.
    void InsertIntoBox(const Piece& piece, bool bIgnoreStop, double* pdInsertMs);
    // bFinal: the output has ended.
    void Wake(bool bFinal);
    // RF_TERMINAL, with m_cs held: the text (null: the end of the output)
    // through the terminal model, whose redrawn end of the line comes off
    // the pending box; the text to append then, and its length as the
    // per-chunk sink counts it.
    size_t ThroughTerminal(const char* pszText, const wchar_t*& pwszInsert, size_t& nChars);
    // True while a batch has something to do (m_cs held).
    bool Waiting() const { return m_dwDrop != 0 || m_bCutTail || m_strBox.size() - m_nBoxStart > m_nInBox; }

    RunState& m_run;
    const HWND m_hBox;
    const DWORD m_dwFlags;
    const std::string m_strTag;   // "PIPE %x: " in prefix mode
    const std::wstring m_strWideTag;
    DWORD m_dwBoxThread = 0;
    ScopedHandle m_hBoxThread;    // for a reader waiting on it
    ScopedHandle m_hDrained;      // set when nothing is pending at the end, on a stop, when the box goes

    CRITICAL_SECTION m_cs;        // everything below, except where marked
    // The per-chunk sink's box: m_strBox from m_nBoxStart. Its first
    // m_nInBox characters are in the real box, after m_dwDrop characters
    // that the real box still holds in front of them.
    std::wstring m_strBox;
    size_t m_nBoxStart = 0;
    size_t m_nInBox = 0;
    DWORD m_dwDrop = 0;
    size_t m_nBoxBytes = 0;       // that box's length in ANSI bytes, as the per-chunk sink counts it
    DWORD m_dwLimit = 0;
    std::wstring m_strWork;       // a chunk's text, when it is not appended as it came
    // RF_TERMINAL: the model of the box's last line, and its last edit. The
    // line was redrawn below what the real box holds: the real box's text
    // after its first m_dwDrop + m_nInBox characters goes (m_bCutTail).
    std::unique_ptr<TerminalText<wchar_t>> m_pTerminal;
    TerminalEdit<wchar_t> m_edit;
    bool m_bCutTail = false;
    size_t m_nCutOwn = 0;         // the sink's own text the real box holds past that
    bool m_bUnicode = false;      // RF_UNICODE_BOX with a Unicode box: decoded text, UTF-16 counts
    bool m_bDoubleByte = false;   // counted in ANSI bytes, of a code page with lead bytes
    bool m_bLfBreaks = false;     // the box takes a lone line feed for a line break
    bool m_bCrBreaks = false;     // ... a lone carriage return
    bool m_bWake = false;         // a batch is due on the box's thread
    bool m_bFinal = false;        // the output has ended
    bool m_bStopped = false;      // nothing more goes in
    bool m_bBoxGone = false;      // the box has been destroyed
    // Guarded by the process-wide sink lock: the box's procedure holds a
    // reference to the run; it is never given one again.
    bool m_bRegistered = false;
    bool m_bClosed = false;
    // Set once either of the two above is: from then on a chunk need not
    // take that lock to find the hold settled.
    std::atomic<bool> m_bHoldSettled{false};
    // The box's thread only: what a batch costs per character it inserts,
    // and besides them.
    double m_dMsPerChar;
    double m_dFixedMs;
};
