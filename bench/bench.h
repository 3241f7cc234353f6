// Pieces of the output benchmark: the floods measured in this process
// (floods.cpp), the application driven from outside (app_driver.cpp), and
// the user-interface round-trip probe they share.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// Milliseconds on the performance counter.
double NowMs();

// BinDir and Quoted: the application and the flood child are built next to
// the benchmark.
#include "helpers/app_process.h"

// cmd.exe's command text for the child writing nBytes of numbered lines.
std::string FloodCommand(size_t nBytes);
// The same for a progress count redrawn in place (ProgressLines), at least
// nBytes, with or without erase-in-line.
std::string ProgressCommand(size_t nBytes, bool bErase);
// The same for about nBytes of numbered 80-character lines, each stamped
// with the performance counter at its write.
std::string StampedCommand(size_t nBytes);

// Watches an output box (of this or another process) during a stamped
// flood: how far the newest line in the box is behind the child's write of
// it, and how short the box gets once it was full.
class BoxWatch
{
public:
    explicit BoxWatch(HWND hBox);
    // Samples the box now; at most every millisecond.
    void Sample();

    // Now minus the stamp of the box's newest whole line, once that line is
    // of this flood (a box the last flood filled shows that flood's lines
    // until this one's first batch).
    std::vector<double> m_vecLagMs;
    bool m_bFull = false;            // the box reached its limit less three trim steps
    DWORD m_dwLowestOnceFull = 0;    // its shortest length after that
    DWORD m_dwLimit = 0;

private:
    HWND m_hBox;
    double m_dLastMs = 0;
    double m_dTicksPerMs;
    LONGLONG m_nStart;  // the performance counter when the watch began
};

// Outcome of one repetition.
enum
{
    REP_DONE = 0,      // ended; dMs is valid
    REP_TIMEOUT = 1,   // stopped at its deadline
    REP_FAILED = 2,    // could not be started
};

struct Repetition
{
    int nResult;
    double dMs;
    // The output arrived whole (its tail is where it belongs). Only checked
    // where the benchmark can do so without disturbing what it measures.
    bool bOutputOk;
};

// Sends WM_NULL to a window every 10 ms from a thread of its own and records
// each round trip in milliseconds, until stopped.
class RoundTripProbe
{
public:
    explicit RoundTripProbe(std::vector<double>* pvecSamples);
    ~RoundTripProbe();
    RoundTripProbe(const RoundTripProbe&) = delete;
    RoundTripProbe& operator=(const RoundTripProbe&) = delete;

    BOOL Start(HWND hTarget);
    // Safe on the target window's own thread: handles sent messages while it
    // waits for the probe thread, which may be sending to it.
    void Stop();

private:
    static DWORD WINAPI ProbeThread(LPVOID pParam);

    std::vector<double>* m_pvecSamples;
    HWND m_hTarget;
    HANDLE m_hStop;
    HANDLE m_hThread;
};

// Waits for an object while handling the messages sent to this thread.
DWORD WaitHandlingSent(HANDLE hObject, DWORD dwMilliseconds);

// Rows 1 and 2: cmd.exe /C <command> on a plain pipe, read dwReadSize bytes at
// a time; the command writes nBytes.
Repetition DrainOnce(const std::string& strCommand, size_t nBytes, DWORD dwReadSize, double dDeadlineMs);
// Row 3: a CommandRunner whose OnOutput only counts.
Repetition CountingRunnerOnce(size_t nBytes, double dDeadlineMs);

// Rows 4 and 5: a visible top-level window with an output box like the
// dialog's, on this (the user interface) thread.
class BoxWindow
{
public:
    BoxWindow();
    ~BoxWindow();
    BoxWindow(const BoxWindow&) = delete;
    BoxWindow& operator=(const BoxWindow&) = delete;

    BOOL Valid() const { return m_hBox != nullptr; }
    // A NotifyingRunner with these option bits into the box, this thread
    // pumping messages, timed until WM_RUNNER_DONE reaches the box's parent.
    Repetition SinkOnce(size_t nBytes, DWORD dwFlags, double dDeadlineMs, std::vector<double>* pvecRoundTrip);
    // The same with a stamped flood, the box watched between messages.
    Repetition WatchedSinkOnce(size_t nBytes, DWORD dwFlags, double dDeadlineMs, BoxWatch* pWatch);
    HWND Box() const { return m_hBox; }
    // What the edit control itself costs, out of sight as a batch keeps it,
    // for a full box of the flood's lines in place of a full box of older
    // ones in one change: the least that output faster than the box leaves
    // to do after it has ended. Median of nReps, in ms.
    double FullBoxChangeMs(int nReps);

private:
    Repetition Sink(const std::string& strCommand, const std::string& strExpected, DWORD dwFlags,
                    double dDeadlineMs, std::vector<double>* pvecRoundTrip, BoxWatch* pWatch);

    HWND m_hParent;
    HWND m_hBox;
    HFONT m_hFont;
};

// What the application uses, seen from outside.
struct AppUsage
{
    SIZE_T cbWorkingSet;  // resident memory (Wine: VmRSS of the unix process)
    SIZE_T cbPrivate;     // Wine: RssAnon + VmSwap, i.e. resident private memory
    DWORD dwHandles;      // open handles, counted by duplicating each handle value
    DWORD dwThreads;
    DWORD dwWindows;      // top-level and child windows
};

// Row 6 and the memory check: quillex.exe started detached (as from the
// desktop) in a job, and driven through window messages only.
class AppDriver
{
public:
    AppDriver();
    ~AppDriver();
    AppDriver(const AppDriver&) = delete;
    AppDriver& operator=(const AppDriver&) = delete;

    static bool Available();
    BOOL Start();
    void Stop();
    BOOL Running() const { return m_hDlg != nullptr; }
    // Puts the command in the command box, presses Run and times until Run is
    // enabled again. A run still going at the deadline is killed (Kill), or
    // the application restarted when that does not end it.
    Repetition RunOnce(const std::string& strCommand, double dDeadlineMs, std::vector<double>* pvecRoundTrip,
                       BoxWatch* pWatch = nullptr);
    // The application's output box, or null.
    HWND OutputBox() const;
    // The output box's text (ANSI), or empty.
    std::string OutputText() const;
    // Waits until only the threads of an idle application are left, then counts.
    AppUsage Measure();

private:
    DWORD CountThreads() const;
    HWND FindDialog() const;

    HANDLE m_hJob;
    HANDLE m_hProcess;
    DWORD m_dwProcessId;
    HWND m_hDlg;
    DWORD m_dwIdleThreads;
};
