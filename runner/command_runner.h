// CommandRunner: runs one command under the system command processor with
// its standard input, output and error on anonymous pipes, and delivers the
// child's output, chunk by chunk, to OnOutput on a reader thread of its own.
#pragma once

#include <windows.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "runner/hidden_console.h"

// Option bits, fixed at construction.
enum : DWORD
{
    RF_PREFIX_LINES = 0x02,  // the output-box sink starts every line with "PIPE %x: "
    RF_PERSISTENT = 0x04,    // keep one command processor; later commands become input lines
    RF_KEEP_OBJECT = 0x08,   // the end of a run and Kill only release handles
    RF_NO_OEM = 0x10,        // no code-page conversion of input or output
    RF_COALESCE = 0x20,      // the output-box sink inserts pending output in batches on the box's thread
    RF_UNICODE_BOX = 0x40,   // the output-box sink gives a Unicode box every character (see OnOutput)
    RF_END_WITH_PROCESSOR = 0x80,  // the run ends with the command processor (see below)
    RF_TERMINAL = 0x100,     // the output-box sink shows the text as a terminal would (see OnOutput)
};

// With RF_END_WITH_PROCESSOR a run also ends once the command processor has
// ended and no output has come for RUNNER_QUIET_MS, even though programs it
// started (start /b, a build server) still hold the output pipe: the reader
// takes what the pipe holds, stops, and the end is announced as usual;
// those programs run on, and output they write later reaches no one. Kill
// before that end still ends them. Without it a run ends when the last
// program holding the pipe has let go of it.
enum { RUNNER_QUIET_MS = 250 };

// How the last run of a runner ended (GetEndReason).
enum
{
    END_NONE = 0,     // no run launched yet
    END_RUNNING = 1,  // the run is open
    END_EXITED = 2,   // the command ended by itself: GetExitCode is its code
    END_KILLED = 3,   // Kill ended it while the command processor still ran
    END_STOPPED = 4,  // Cleanup, Release or destruction stopped it while the command processor still ran
};

// With RF_COALESCE the box's own thread must pump messages for the box to
// fill, and a run's end (IsRunning and IsReaderActive FALSE, OnOutput(null))
// comes only once its output is in the box, the run is stopped, or the box
// or its thread is gone; the thread that calls Execute needs no message loop
// for it. Kill and Cleanup on the box's thread first put into the box what
// the reader has received; from another thread they stop at once, once a
// batch under way has ended (they handle messages sent to their thread
// meanwhile). Without a box, OnOutput is the only sink and no message loop
// is needed anywhere.
//
// The coalescing sink's batches run in a window procedure it puts in front
// of the box's the first time a coalescing run uses the box, for the box's
// life. A host that subclasses the box passes on every message it does not
// handle itself, WM_RUNNER_BATCH and timers it did not set included, and
// takes its own procedure off only while it is in front (the procedure it
// would put back is then the one it replaced); a host that does it with
// SetWindowSubclass and RemoveWindowSubclass does all of that. A host that
// puts back a procedure it saved before the sink fitted its own cuts the
// sink's out of the chain: the sink notices within about a quarter of a
// second of output waiting and fits its procedure in front again, and a run
// that cannot be fed any more (the procedure cannot be fitted, the box is
// destroyed, its thread has ended) throws its output away as fast as it
// comes and ends as usual. The sink also follows a box that the user or the
// host changes during a run (its text cleared, partly deleted or typed
// into, its limit set anew): the box ends with the newest output that fits
// its limit as it is then, as the per-chunk sink leaves it.

// Standard output and standard error of the command are one pipe, so one
// stream: what OnOutput gets is both, in the order the child wrote them.

// Results of Execute.
enum
{
    EXEC_OK = 0,
    EXEC_NOT_STARTED = 1,
    EXEC_FAILED = 2,
};

// Longest command line (and first command line for command.com) a runner
// formats. A command that does not fit is refused with EXEC_NOT_STARTED,
// never cut. The line is counted in its plain form, "cmd.exe /A /C <command>"
// or "cmd.exe /A /K @echo off & prompt $S$H & <command>" (on the 9x family
// "command.com /C <command>", or the first input line "<command>\r\n"),
// even though cmd.exe really gets the command quoted after /S, 5 characters
// longer.
enum { RUNNER_MAX_COMMAND_LINE = 1023 };
// Size of one read: the read buffer holds one more byte for the NUL.
enum { RUNNER_READ_SIZE = 255 };
// The sink drops the oldest text in steps of this many characters.
enum { RUNNER_TRIM_STEP = 255 };

// Private message sent by NotifyingRunner to the output box's parent at the
// end of output: wParam is the runner, lParam 0.
#define WM_RUNNER_DONE (WM_APP + 1)
// Sent by the output-box sink to the output box itself, on the box's thread,
// right after it removed the box's oldest text (the coalescing sink: once a
// batch is done, for all it removed): wParam is the number of
// characters removed from the start of the box (UTF-16 characters in a
// Unicode box, where a trim never splits a surrogate pair: a step that
// would end inside one takes one more), lParam 0. A plain edit
// control ignores it; a host that keeps character indexes into the box (the
// start of what the user is typing) moves them back by that many.
#define WM_RUNNER_TRIMMED (WM_APP + 2)
// Posted by the coalescing sink (RF_COALESCE) to the output box itself: a
// batch of output is due; the sink's batches then follow by the box's own
// timer. It carries nothing. A host that subclasses the box passes it, and
// timers it did not set, on to the procedure it replaced.
#define WM_RUNNER_BATCH (WM_APP + 3)
// Sent by the output-box sink (RF_TERMINAL) to the output box itself, on
// the box's thread, right after the child redrew the line it writes on:
// the box's text from character wParam (UTF-16 characters in a Unicode box)
// to its end was replaced, text typed after that line included, as a
// terminal overwrites it too; lParam 0. A plain edit control ignores it; a
// host that keeps character indexes into the box past wParam lets go of
// them (the coalescing sink sends it once a batch is done, with the lowest
// such character of the batch, after its WM_RUNNER_TRIMMED).
#define WM_RUNNER_REDRAWN (WM_APP + 4)

class RunState;
class LaunchTurn;
class ChildEnvironment;

// One runner runs one child at a time, whatever the threads: of several
// Execute calls made at once on one runner exactly one launches; each of the
// others acts as Execute on a running runner does (a persistent processor
// gets the command as an input line; a one-shot runner refuses it) or,
// while the launch has not finished yet, fails with EXEC_FAILED and
// GetLastError() ERROR_BUSY. A one-shot runner that refuses a command
// because its run is active also leaves ERROR_BUSY.
//
// A command holds one line: a command containing a carriage return or a
// line feed is refused whole, EXEC_FAILED with ERROR_INVALID_PARAMETER, in
// both modes (a persistent processor would take it for several commands).
//
// A launch succeeds whole or not at all: when any step after the child's
// creation fails (a run thread cannot be created, the child cannot be
// resumed) Execute returns EXEC_FAILED, the child has been ended before it
// ran, and every handle of the launch is closed. The child runs in a job of
// its own, so that Kill ends everything the command started; where this
// process's job allows no other job, the child is created again asking to
// leave that job (CREATE_BREAKAWAY_FROM_JOB) if the job allows that; where
// nothing allows a job, Kill ends the command processor alone.
//
// Every operation may be called from any thread and from any handler, also
// from handlers of the messages its own reader sends (the end announcement,
// the output box's notifications): Kill, Cleanup, Release and destruction
// never wait for a reader that waits on the calling thread, and a stop
// nested in another stop of the same runner does nothing. When one of them
// returns, nothing more of that run reaches a window or OnOutput, and the
// object may be destroyed at once. Only two things of a coalescing run may
// still come: WM_RUNNER_BATCH and the sink's timer, which carry nothing, may
// pass host procedures on the box on their way to the sink's; and a parent
// on another thread than the box's that stops the run from its handler of a
// notification of the box gets what the edit control still sends it for
// that same change (its EN_CHANGE after its EN_UPDATE, say).
//
// Without RF_KEEP_OBJECT the reader destroys the runner right after
// OnOutput(null) returns, so a pointer to it is valid only until then. A
// host that may call Kill or Release on it from another thread than the one
// that handles the end announcement makes both meet under a lock of its own:
// OnOutput(null) takes the lock and clears the host's pointer; the other
// thread takes the lock, calls Kill or Release only if the pointer is still
// set, and clears it. A Kill or Release from another thread that finds the
// end announcement under way does not wait for it (it may be waiting for
// that very lock): it returns at once and leaves the runner's destruction to
// the reader, which destroys it as OnOutput(null) returns. OnOutput must not
// take that lock for chunks. Any other call on such a runner from another
// thread, and any call once OnOutput(null) has returned, is not allowed.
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
    // fail (the process could not be created or resumed, a pipe, an event or
    // a thread could not be made), GetLastError() holds that call's error when
    // Execute returns; read it on the next line. A refused command leaves the
    // errors given above (ERROR_BUSY, ERROR_INVALID_PARAMETER) or, too long,
    // ERROR_FILENAME_EXCED_RANGE; an empty one leaves it undefined. A
    // persistent processor whose input has ended refuses the line:
    // EXEC_FAILED with ERROR_NO_DATA after CloseInput, or with the error of
    // the write that ended it (see SendInput).
    // The command is ANSI text (this process's ANSI code page), as
    // CreateProcessA takes it (the UTF-16 form below: any character); a
    // persistent processor's later commands are input lines and go in the
    // console's input code page, as SendInput's.
    // A working directory that does not exist fails the launch with
    // EXEC_NOT_STARTED and CreateProcess's error, leaving nothing behind.
    //
    // Where this process has no standard error (a GUI program started from
    // Explorer), Execute first calls EnsureHiddenConsole, which gives it a
    // hidden console the children share. A host that calls it itself before
    // the first launch decides when that happens, and from then on the
    // console's code pages are the ones the reader and SendInput follow, so
    // that a child's chcp is followed too (see OnOutput); a host with a
    // console of its own never needs it.
    int Execute(const char* pszCommand);
    // The same for a UTF-16 command, with the same results, errors and
    // rules (one launch at a time, one line, the limit counted on the same
    // plain form, now in UTF-16 units). On the NT family cmd.exe gets the
    // command exactly as given (CreateProcessW). On the 9x family it goes
    // in the ANSI code page, and a command that does not convert exactly is
    // refused: EXEC_FAILED with ERROR_NO_UNICODE_TRANSLATION, nothing run.
    //
    // A persistent processor that runs takes a later command, in either
    // form, as an input line in the code page the console reads input in
    // (see SendInput), and only when every character converts exactly: a
    // character that would become '?' (a wildcard to cmd.exe) or a like
    // letter (best fit) would run another command than the one given, so
    // such a command is refused whole, EXEC_FAILED with
    // ERROR_NO_UNICODE_TRANSLATION, and nothing is written. A `chcp 65001`
    // run in the processor makes that code page UTF-8, which lets every
    // character through.
    int Execute(const wchar_t* pwszCommand);
    // Execute(nullptr) is the ANSI form's, as it always was.
    int Execute(std::nullptr_t) { return Execute(static_cast<const char*>(nullptr)); }
    // What the following launches of this runner get, and a persistent
    // processor for its whole life; this process's own directory and
    // environment are never changed. Each may be called at any time and
    // applies from the next launch on.
    //
    // The working directory of the command (null or empty: this process's).
    void SetWorkingDirectory(const wchar_t* pwszDirectory);
    // Sets a variable on top of this process's environment (pwszValue null:
    // removes it), names compared without case. FALSE, with
    // ERROR_INVALID_PARAMETER, where the name is null, empty or holds '='.
    // Where this process's environment cannot be read at the launch, Execute
    // fails with EXEC_NOT_STARTED and that error. The 9x family has neither:
    // a launch there with a directory or variables set fails with
    // EXEC_NOT_STARTED and ERROR_CALL_NOT_IMPLEMENTED.
    BOOL SetEnvironmentValue(const wchar_t* pwszName, const wchar_t* pwszValue);
    // Queues the text for the child's standard input and returns at once;
    // the run's writer writes each text with one WriteFile, in order. Text
    // sent while no run is open, or after CloseInput, is dropped
    // (GetLastError() then reads ERROR_PIPE_NOT_CONNECTED). The text goes in
    // the code page the console reads input in at the time of the call (the
    // OEM code page where this process has no console); with RF_NO_OEM ANSI
    // text goes as it is, and UTF-16 text in the ANSI code page. A write that
    // fails (the child has closed its input, say) ends the run's input, not
    // the run: the writer ends, what is queued is dropped, and from then on
    // SendInput drops its text and leaves that write's error in
    // GetLastError() (ERROR_BROKEN_PIPE, say), also after CloseInput; a text
    // it queued leaves ERROR_SUCCESS.
    void SendInput(const char* pszText);
    void SendInput(const wchar_t* pwszText);
    // Ends the child's standard input once every text queued before it has
    // been written, so that a child that reads to the end of its input
    // (sort, more, a persistent processor) sees that end. Input sent after
    // it is dropped, as input sent with no run is, and a persistent runner
    // refuses a command while that run is open (EXEC_FAILED, ERROR_NO_DATA).
    // Where a failed write has ended the run's input already (see
    // SendInput), the child's input is closed at once, and later input and
    // commands report that write's error. Nothing happens without a run; the
    // next run's input is open again.
    void CloseInput();
    // SendInput for text that must reach the child as it is: it is queued
    // only when every character converts exactly to the code page it goes
    // in (as for Execute above); otherwise nothing is queued and it returns
    // FALSE with ERROR_NO_UNICODE_TRANSLATION. FALSE with
    // ERROR_PIPE_NOT_CONNECTED while no run is open or after CloseInput, or
    // with the write's error once a failed write has ended the run's input
    // (see SendInput); TRUE when queued, or for empty text. *puCodePage, if
    // given, receives the code page the text was converted to, so that a
    // refusal can say which one it was.
    BOOL SendInputExact(const wchar_t* pwszText, UINT* puCodePage = nullptr);
    void Cleanup();
    void Release();

    BOOL IsRunning();
    // Sends Ctrl+Break to the command processor's process group and, once
    // delivered, the break marker "<CtrlBreak>" to OnOutput. TRUE if the
    // system delivered it; FALSE without a running child
    // (ERROR_INVALID_HANDLE) or with GenerateConsoleCtrlEvent's error, and
    // then no marker.
    BOOL SendBreak();
    void Kill();

    // TRUE while a reader is active and has not begun its end-of-run steps.
    BOOL IsReaderActive() const;

    // How the last child this runner launched ended: STILL_ACTIVE (259)
    // while its run is open, then its exit code, kept until the next launch;
    // 10 when Kill ended it (a child that had exited before the Kill, its
    // run kept open by a program it started, keeps its own code). For a
    // persistent processor, the processor's
    // code. Known already in OnOutput(null). A child that closed its output
    // and runs on when the run ends (or when Cleanup stops it) leaves
    // STILL_ACTIVE. An Execute that launches nothing (input for a persistent
    // processor, a refused command, a failed launch) leaves the code as it
    // was; 0 before the first launch.
    DWORD GetExitCode() const;
    // How the last run ended, END_*: END_RUNNING while it is open, then
    // kept, like the exit code, until the next launch; known already in
    // OnOutput(null) (END_EXITED). A run that the processor's end closed
    // before Kill or Cleanup came (its pipe held by a program it started)
    // counts as END_EXITED.
    int GetEndReason() const;
    // How many processes of the current run still run (the command
    // processor included), from the run's job: while the run is open and in
    // OnOutput(null), where a host can tell that programs the command
    // started run on; 0 without a run, where the run has no job or the job
    // cannot be asked.
    DWORD GetRunningProcessCount() const;

    // For an RF_KEEP_OBJECT runner: waits up to dwMilliseconds (or INFINITE)
    // for the end of the current run: TRUE once OnOutput(null) has returned
    // and the runner may launch again, or the run was stopped; TRUE at once
    // without a run. Needs no message loop; messages sent to this thread are
    // handled meanwhile. FALSE on timeout, and FALSE at once when called on
    // the reader's own thread (from OnOutput) or from a handler of a message
    // the reader sent, where waiting would never end, or on a runner without
    // RF_KEEP_OBJECT, which its reader destroys at the end. GetLastError()
    // then says which: ERROR_TIMEOUT, ERROR_POSSIBLE_DEADLOCK where waiting
    // here would never end, ERROR_NOT_SUPPORTED without RF_KEEP_OBJECT.
    BOOL WaitForEnd(DWORD dwMilliseconds);

    // Receives each chunk, null once at the end of output, and the break
    // marker, through the base form of OnOutputW below. The base form is the
    // output-box sink. Chunks come from the reader thread, the marker from
    // the thread that called SendBreak.
    //
    // A chunk is 1 to RUNNER_READ_SIZE bytes of ANSI text, NUL-terminated,
    // never ending inside a character. Without RF_NO_OEM the reader decodes
    // what it reads in the code page the console writes output in when the
    // read returns (the OEM code page where this process has no console),
    // and no character of that code page is split across reads: a
    // double-byte character or UTF-8 sequence cut at the end of one read
    // waits for the rest, while a byte that starts no character shows as
    // the conversion's replacement character at once; UTF-7 (65000) is
    // decoded across reads too, while other code pages that keep state
    // between bytes (the ISO-2022 family) are decoded read by read. The pipe
    // does not tell which bytes a child wrote before it switched the code
    // page: a switch made while the reader waits for output (chcp, then the
    // program that writes) is seen by everything written after it, but
    // output written before a switch and still in the pipe at it may be
    // decoded in the new code page. The reader asks the code page before a
    // read of output that waits in the pipe, too, and decodes that read in
    // the page it found then; still, under Wine, of a child that switches
    // 200 times, each time writing 40 lines in one write, about half of the
    // lines come decoded in the other page (one write a line: 2 to 13 in
    // 100, more the busier the machine).
    // With RF_NO_OEM the bytes come as they are.
    //
    // With RF_UNICODE_BOX, and only when the box is a Unicode window, the
    // base sink inserts the reader's chunks in UTF-16 as decoded from the
    // console's code page, so characters the ANSI code page lacks show too;
    // its trim and limit then count UTF-16 characters. Chunks a derived
    // OnOutput passes on changed, and the break marker, go in as ANSI text.
    //
    // With RF_TERMINAL the base sink (per chunk and RF_COALESCE alike) shows
    // in the box what a terminal would: escape sequences (CSI, OSC and the
    // others of ECMA-48) are removed, one cut across chunks held back until
    // it ends and shown as text when it has not ended within 256
    // characters or by the end of the output; a
    // carriage return not followed by a line feed takes the cursor back to
    // the start of the line, which what follows overwrites (in prefix mode
    // the line keeps its one tag); CSI K, 0K, 1K, 2K erase in the line;
    // backspace moves back one character within the line; BEL is dropped.
    // Lines before the one written on are never touched again. The chunks
    // OnOutput gets are the same with or without it: a host that wants the
    // text without the sequences takes it from the box or filters it itself.
    virtual void OnOutput(const char* pszChunk);

    // The same output in UTF-16, for a host that wants every character the
    // console's code page decoded, also those the ANSI code page lacks: the
    // reader calls this form, and the base form passes each call on to
    // OnOutput, with the ANSI chunk of the same text; a host that overrides
    // only OnOutput gets exactly what it always got. Each chunk is the text
    // of the ANSI chunk OnOutput gets, NUL-terminated, and, as that one,
    // never ends inside a character or a surrogate pair, ends at a NUL the
    // child wrote, comes null once at the end of output, and is the break
    // marker from the thread that called SendBreak. With RF_NO_OEM it is the
    // chunk's bytes read in the ANSI code page. Valid during the call only.
    //
    // An override that passes text of its own to the base form has that
    // text inserted as it is into a Unicode box (RF_UNICODE_BOX), and its
    // ANSI form passed to OnOutput. The rules for OnOutput above (the
    // thread, the end, what may be touched after the base sink) hold here.
    virtual void OnOutputW(const wchar_t* pwszChunk);

    // Views of the current run, kept for callers that read them: the run's
    // own state owns the handles, so they are valid only while the run is
    // open, and another thread's stop or the run's own end may close them
    // at any moment (m_hStdinWrite also once CloseInput took effect). Use
    // the operations instead; these are read at a caller's own risk.
    //
    // m_hOutputBox may be null: OnOutput is then the only sink. With
    // RF_PREFIX_LINES every line the box gets starts with "PIPE %x: ",
    // where %x is the runner's address in hexadecimal, to tell runners
    // sharing a box apart.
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
    // The run whose output the calling thread gives this runner, with a
    // reference of its own, or null.
    RunState* AcquireOutputRun() const;

    // The attached run, with a reference of its own, or null.
    RunState* AcquireRun() const;
    void Attach(RunState* pRun);
    // Lets go of the attached run (only if it is pOnly, when given) and
    // returns it with the runner's reference, or null.
    RunState* Detach(RunState* pOnly = nullptr);
    // The one way a run is stopped by its owner (see command_runner.cpp).
    // True when the runner's destruction was handed to a reader that is
    // announcing the end (only if bHandOver): the object must not be touched.
    bool StopRun(bool bKill, bool bHandOver = false);
    // Both forms of Execute, ANSI (char) and UTF-16 (wchar_t).
    template <typename Ch>
    int ExecuteAs(const Ch* pszCommand);
    // Execute's answer where a run is open; false where none is.
    template <typename Ch>
    bool ActOnOpenRun(const Ch* pszCommand, int& nResult);
    // Execute once this thread holds the runner's launch turn.
    template <typename Ch>
    int ExecuteInTurn(const Ch* pszCommand, LaunchTurn& turn);
    // Launches the ANSI command line, or the UTF-16 one where
    // pwszCommandLine is given (the NT family only).
    int Launch(const char* pszApplication, const char* pszCommandLine, const char* pszFirstInput,
               LaunchTurn& turn, const wchar_t* pwszCommandLine = nullptr, const wchar_t* pwszDirectory = nullptr,
               const wchar_t* pwszEnvironment = nullptr);
    // This runner's directory and environment block for a launch (empty:
    // this process's). False, with GetLastError(), where they cannot be had.
    bool TakeLaunchSettings(std::wstring& strDirectory, std::vector<wchar_t>& vecEnvironment) const;
    // Queues the bytes for the run that is open now, if any, with
    // GetLastError() ERROR_SUCCESS; false, with ERROR_PIPE_NOT_CONNECTED,
    // if none or its input has been closed, or with the error of the write
    // that ended the run's input.
    bool SendToOpenRun(std::string strBytes);
    // A command for the persistent processor that runs, as its input line,
    // converted exactly (see Execute): false, with
    // ERROR_NO_UNICODE_TRANSLATION, when it cannot be, and then nothing is
    // sent, or as SendLineToOpenRun. With RF_NO_OEM ANSI text goes as it is.
    bool SendCommandLine(const char* pszCommand);
    bool SendCommandLine(const wchar_t* pwszCommand);
    // The line's bytes to the open run, as SendToOpenRun, but false with
    // ERROR_NO_DATA where there is none or its input has been closed: the
    // processor reads no more commands.
    bool SendLineToOpenRun(std::string strBytes);
    // UTF-16 text in the code page input goes in (*puCodePage), exactly.
    bool EncodeInputExactly(const std::wstring& strText, std::string& strBytes, UINT* puCodePage) const;

    RunState* m_pRun;              // guarded by the process-wide run lock
    DWORD m_dwStoppingThread;      // the thread inside a stop of this runner, or 0
    volatile LONG m_bLaunching;    // a thread holds the launch turn (Execute)
    DWORD m_dwExitCode;            // guarded by the process-wide run lock
    int m_nEndReason;              // END_*, guarded by the process-wide run lock
    // Guarded by the process-wide run lock.
    std::wstring m_strDirectory;
    std::unique_ptr<ChildEnvironment> m_pEnvironment;
};

// The front end's runner: reports the end of output to the output box's
// parent window with WM_RUNNER_DONE, synchronously.
class NotifyingRunner : public CommandRunner
{
public:
    using CommandRunner::CommandRunner;
    void OnOutput(const char* pszChunk) override;
};
