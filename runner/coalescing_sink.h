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
// fit is measured as batches go. While output flows the box's thread shares
// the cores with the reader and the child, and a batch may find the box
// slower than measured: such a batch goes in in pieces, with a look at the
// clock after each, and ends after a piece that took well over what was
// expected of it, or before one that would take it past 12 ms (each piece
// trims only what makes room for it). While output flows, batches leave
// the box's thread free for twice what the last one and the box's painting
// took (at least a frame, at most 100 ms); once it has ended they follow
// each other while nothing else waits for the thread.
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
//
// Whatever host code and the platform do, a run ends:
// - A reader whose wake the box's thread has not answered for a quarter of
//   a second looks at the box: a box destroyed, or whose thread has ended
//   (the box then never gets WM_NCDESTROY), takes nothing more, and its
//   output is thrown away as it comes; a procedure that host code cut out
//   of the chain (it put back one it saved before the sink's; the sink's
//   alone answers the reader's probe) goes in front again; and the wake
//   goes once more, in case it was lost. A wake the queue refuses goes as
//   a sent notification; without a timer the batches follow the wakes.
// - Each batch is a turn at the box: every message of it goes only while
//   the run goes on, and a stop from another thread returns once the turn
//   has ended, so nothing of the batch reaches a window afterwards.
// - Before each batch the model is held against the box: a box whose
//   length is not the model's was changed by someone else, and becomes the
//   model's start again, what waited going on after it (a change that only
//   took text away in front of what the box shows of the model adds to
//   what goes); a new limit counts from the moment it is set. With
//   RF_TERMINAL the box found changed is kept whole: of the child's line
//   only what had not reached the box yet is still the child's, and a
//   redraw goes back no further than that; only text typed after the line,
//   the box otherwise untouched, goes with the line's redraw.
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
    // With g_sinkLock held, by the box's procedure: the box has a new limit.
    void LimitChanged(DWORD dwLimit);
    // With g_sinkLock held, by the box's procedure as the box goes: it has
    // let go of its reference to the run.
    void LetGoOfBox();
    RunState& Run() const { return m_run; }
    HWND Box() const { return m_hBox; }

private:
    CoalescingSink(RunState& run, HWND hBox, DWORD dwFlags, const std::string& strTag);
    struct Piece;
    struct Schedule;
    // The first output registers the run with the box's procedure; false if
    // the box has none any more (it is gone).
    bool HoldRunForBox();
    // A chunk's steps on the model, with m_cs held, as the per-chunk sink
    // takes them on its box: its text in UTF-16 (nChars) and as the
    // per-chunk sink counts it (nCounted), then the trims and the append.
    // bTagged: text that has its prefix tags already.
    const wchar_t* ChunkText(const char* pszText, bool bAfterCr, size_t& nChars, size_t& nCounted);
    // RF_TERMINAL, in place of ChunkText: the text (null: the end of the
    // output) through the terminal model, whose redrawn end of the line
    // comes off the model first; the text to append then.
    const wchar_t* TerminalChunk(const char* pszText, size_t& nChars, size_t& nCounted);
    void EraseModelEnd(size_t nErase);
    void ModelChunk(const wchar_t* pwszText, size_t nChars, size_t nCounted, bool bAfterCr, bool bTagged);
    size_t ModelLength() const { return m_strBox.size() - m_nBoxStart; }
    bool ModelEndsWith(const wchar_t* pwsz) const;
    // Text's length as the per-chunk sink counts it.
    size_t CountedLength(const wchar_t* pwsz, size_t nChars) const;
    // One trim step off the model's front: the step the per-chunk sink
    // takes off its length (RUNNER_TRIM_STEP, or one more for a whole pair).
    DWORD TrimModelFront();
    void AppendToModel(const wchar_t* pwsz, size_t nChars);
    // On the box's thread, before a batch takes its piece: a box that
    // someone else has changed (its length or limit are not the model's)
    // becomes the model's start again, and what waited goes on after it.
    void SyncWithBox();
    void RebaseModel(const std::wstring& strBox, DWORD dwLimit);
    // A batch's turn at the box, on its thread (nested turns count); false,
    // and no turn, once nothing more goes in, unless bIgnoreStop.
    bool BeginTurn(bool bIgnoreStop);
    void EndTurn();
    // On a stop from another thread: the box's thread is sending this one a
    // batch's notification right now.
    bool BatchWaitsOnThisThread() const;
    // The box is destroyed, or its thread has ended.
    bool BoxDead() const;
    // On the reader's thread, when the box's thread has run no batch for a
    // while: a box that cannot take more ends the sink's part; a procedure
    // cut out goes in front again; the wake goes once more.
    void LookAtBox(bool bFinal);
    // The run is stopped (m_cs not held).
    bool Halted();
    bool TakePiece(size_t nMaxChars, bool bAll, Piece& piece);
    // One batch's change of the box, told to host code once: the piece, and
    // with a schedule further pieces as it allows while more is pending
    // (bMore, TakePiece's answer). True while more is still pending.
    bool InsertIntoBox(Piece& piece, bool bMore, bool bIgnoreStop, Schedule* pSchedule);
    // After a batch: what it trimmed, where it redrew (DWORD(-1): nowhere),
    // and the EN_CHANGE held back, to host code.
    void TellHost(DWORD dwTrimmed, DWORD dwRedrawn, bool bHeldChange, bool bIgnoreStop);
    // bFinal: the output has ended.
    void Wake(bool bFinal);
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
    ScopedHandle m_hNoTurn;       // set while no batch is under way

    CRITICAL_SECTION m_cs;        // everything below, except where marked
    // The model: the per-chunk sink's box, m_strBox from m_nBoxStart. Its
    // first m_nInBox characters are in the real box, after m_dwDrop
    // characters that the real box still holds in front of them. These
    // three count UTF-16 units, which is what the box counts (a double-byte
    // character is one).
    std::wstring m_strBox;
    size_t m_nBoxStart = 0;
    size_t m_nInBox = 0;
    DWORD m_dwDrop = 0;
    // The model's length as the per-chunk sink reads it (WM_GETTEXTLENGTH):
    // ANSI bytes in a double-byte ANSI box, otherwise the same UTF-16 units.
    size_t m_nCountedLength = 0;
    DWORD m_dwLimit = 0;
    std::wstring m_strWork;       // a chunk's text, when it is not appended as it came
    // RF_TERMINAL: the model of the box's last line, and its last edit. The
    // line was redrawn below what the real box holds: the real box's text
    // after its first m_dwDrop + m_nInBox characters goes (m_bCutTail).
    std::unique_ptr<TerminalText<wchar_t>> m_pTerminal;
    TerminalEdit<wchar_t> m_edit;
    bool m_bCutTail = false;
    std::wstring m_strCut;        // the sink's own text the real box holds past that
    bool m_bUnicode = false;      // RF_UNICODE_BOX with a Unicode box: decoded text, UTF-16 counts
    bool m_bDoubleByte = false;   // counted in ANSI bytes, of a code page with lead bytes
    bool m_bLfBreaks = false;     // the box takes a lone line feed for a line break
    bool m_bCrBreaks = false;     // ... a lone carriage return
    bool m_bWake = false;         // a batch is due on the box's thread
    bool m_bFinal = false;        // the output has ended
    bool m_bStopped = false;      // nothing more goes in
    bool m_bBoxGone = false;      // the box has been destroyed, or can take nothing more
    int m_nTurns = 0;             // batches under way on the box's thread (nested)
    DWORD m_dwAnswered = 0;       // tick of the last batch, or of the wake it answers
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
