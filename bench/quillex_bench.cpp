// quillex_bench: how fast a command's output reaches the user, and how the
// user interface keeps up meanwhile.
//
//   quillex_bench [--quick] [--reps <n>] [--budget <seconds>] [--rows <list>]
//
// --rows picks what is measured: row digits, "m" for the memory check, "l"
// for the lag check and "p" for the progress flood, e.g. --rows 146m; the
// default is all of them.
//
// Floods of numbered lines (100 KB, 1 MB, 10 MB) written by a child through
// cmd.exe /A /C go through six paths, each measured in the same run:
//   1. a plain drain of the pipe, 64 KB reads: the reference every ratio is to
//   2. the same drain with the runner's 255-byte reads
//   3. CommandRunner with an OnOutput that only counts
//   4. NotifyingRunner's output-box sink into a visible box like the dialog's
//   5. the same with RF_COALESCE
//   6. quillex.exe itself, driven from outside: Run pressed until Run is
//      enabled again
// For rows 4 to 6 a second thread sends WM_NULL to the box (or the dialog)
// every 10 ms during the flood (row 6: from the end of the Run click, which
// holds the launch) and the round trips are reported. Then the
// lag check: rows 5 and 6 again, with 10 MB of 80-character lines that the
// child stamps with the performance counter as it writes them; the box is
// read between messages (row 5) or every millisecond from outside (row 6):
// how far its newest whole line is behind the child's write of it, and
// whether the box, once full, ever got shorter than the per-chunk sink's own
// swing of two trim steps. Then the application runs a small command 100
// times and what it uses before and after is compared. Then the progress
// flood: 1 MB of a count redrawn in place ("NN%" CR, and "NN%" ESC[K CR),
// drained as row 1 and shown by the application as row 6, which shows it as
// a terminal would. The goals are printed with the table.
//
// Every cell has a time budget: repetitions stop when it is spent, a run
// still going is stopped ("timeout"), and a row whose cell found no time for
// even one run skips its larger sizes.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "helpers/numbered_lines.h"
#include "runner/command_runner.h"

namespace {

enum { BENCH_SIZES = 3, BENCH_ROWS = 6 };
const size_t BENCH_SIZE_BYTES[BENCH_SIZES] = {100 * 1024, 1024 * 1024, 10 * 1024 * 1024};
const char* const BENCH_SIZE_NAMES[BENCH_SIZES] = {"100 KB", "1 MB", "10 MB"};
// The progress flood: its size, and its two kinds.
const size_t BENCH_PROGRESS_BYTES = 1024 * 1024;
enum { PROGRESS_KINDS = 2 };
const char* const PROGRESS_KIND_NAMES[PROGRESS_KINDS] = {"NN% CR", "NN% ESC[K CR"};
const double GOAL_PROGRESS_RATIO = 1.5;
const char* const BENCH_ROW_NAMES[BENCH_ROWS] = {
    "1 drain, 64 KB reads",       "2 drain, 255-byte reads",       "3 CommandRunner, counting",
    "4 sink per chunk, box",      "5 sink RF_COALESCE, box",       "6 quillex.exe, Run..Run",
};
enum { ROW_DRAIN = 0, ROW_DRAIN_SMALL, ROW_COUNTING, ROW_SINK, ROW_COALESCE, ROW_APP };

// The application check: a few runs and one that fills the output box to its
// limit (so its text no longer grows) before the first count, then the runs
// compared.
enum { BENCH_WARMUP_RUNS = 5, BENCH_FILL_BYTES = 34000, BENCH_CYCLE_RUNS = 100, BENCH_CYCLE_BYTES = 200 };
const double BENCH_CYCLE_RUN_MS = 30000;

// Goals: the application against the drain of the same run.
const double GOAL_RATIO_10MB = 1.5;
const double GOAL_RATIO_1MB = 2.0;
const double GOAL_ROUND_TRIP_P50_MS = 2.0;
const double GOAL_ROUND_TRIP_P99_MS = 16.0;
const double GOAL_ROUND_TRIP_WORST_MS = 16.0;  // during 10 MB: a frame
// Repetitions of the edit control's own cost for a full box.
enum { BENCH_FULL_BOX_REPS = 5 };
// The box behind the child during a flood, at p99.
const double GOAL_LAG_P99_MS = 250.0;
// The lag check: a stamped flood of this size into the box (rows 5 and 6).
const size_t BENCH_LAG_BYTES = 10 * 1024 * 1024;
// "Flat" over 100 runs: what a leak of one handle, or a few hundred bytes,
// per run would exceed.
const long GOAL_HANDLE_GROWTH = 5;
const long GOAL_THREAD_GROWTH = 0;
const long GOAL_WINDOW_GROWTH = 0;
const double GOAL_PRIVATE_GROWTH_KB = 1024;

// The lag check of one row.
struct LagRow
{
    bool bMeasured = false;
    int nRuns = 0;
    int nUnfinished = 0;
    std::vector<double> vecLagMs;
    bool bFull = false;
    DWORD dwLowest = 0xFFFFFFFF;
    DWORD dwLimit = 0;
};

struct Options
{
    bool bQuick = false;
    int nReps = 5;
    int nRepsLarge = 5;      // for 10 MB
    double dBudgetMs = 120000;  // per cell
    std::string strRows = "123456mlp";

    bool Wants(char c) const { return strRows.find(c) != std::string::npos; }
};

struct Cell
{
    std::vector<double> vecMs;
    std::vector<double> vecRoundTrip;
    int nTimeouts = 0;
    int nFailures = 0;
    int nIncomplete = 0;
    bool bSkipped = false;
    bool bMeasured = false;  // the row runs at all in this build

    bool Timed() const { return !vecMs.empty(); }
};

// The progress flood of one kind: the 64 KB drain of it, and the application.
struct ProgressRow
{
    Cell drain;
    Cell app;
    int nWrongBox = 0;  // runs whose box did not end in "done" CR LF, or showed an ESC
};

double Median(std::vector<double> vec)
{
    std::sort(vec.begin(), vec.end());
    size_t n = vec.size();
    return n % 2 ? vec[n / 2] : (vec[n / 2 - 1] + vec[n / 2]) / 2;
}

// Nearest-rank percentile.
double Percentile(std::vector<double> vec, double dFraction)
{
    std::sort(vec.begin(), vec.end());
    size_t nRank = static_cast<size_t>(dFraction * static_cast<double>(vec.size()) + 0.999999);
    if (nRank < 1) nRank = 1;
    return vec[std::min(nRank, vec.size()) - 1];
}

std::string Format(const char* pszFormat, double d)
{
    char sz[32];
    std::snprintf(sz, sizeof(sz), pszFormat, d);
    return sz;
}

std::string Milliseconds(double d)
{
    return Format(d < 100 ? "%.1f" : "%.0f", d);
}

Options ParseOptions(int argc, char** argv)
{
    Options opt;
    for (int i = 1; i < argc; ++i)
    {
        std::string strArg = argv[i];
        if (strArg == "--quick")
        {
            opt.bQuick = true;
            opt.nReps = 3;
            opt.nRepsLarge = 1;
            opt.dBudgetMs = 10000;
        }
        else if (strArg == "--reps" && i + 1 < argc)
        {
            opt.nReps = opt.nRepsLarge = std::max(1, std::atoi(argv[++i]));
        }
        else if (strArg == "--budget" && i + 1 < argc)
        {
            opt.dBudgetMs = 1000.0 * std::max(1, std::atoi(argv[++i]));
        }
        else if (strArg == "--rows" && i + 1 < argc)
        {
            opt.strRows = argv[++i];
        }
        else
        {
            std::fprintf(stderr, "usage: quillex_bench [--quick] [--reps <n>] [--budget <seconds>] [--rows <list>]\n");
            std::exit(2);
        }
    }
    return opt;
}

class Bench
{
public:
    explicit Bench(const Options& opt) : m_opt(opt) {}

    void MeasureTable()
    {
        const double dStart = NowMs();
        BoxWindow wndBox;
        AppDriver app;
        const bool bApp = m_opt.Wants('6') && AppDriver::Available() && app.Start() && WarmUp(app, 1);
        for (int nRow = 0; nRow < BENCH_ROWS; ++nRow)
        {
            bool bSkipRest = false;
            for (int nSize = 0; nSize < BENCH_SIZES; ++nSize)
            {
                Cell& cell = m_cells[nRow][nSize];
                cell.bMeasured = m_opt.Wants(static_cast<char>('1' + nRow)) &&
                                 (nRow < ROW_SINK || (nRow < ROW_APP ? wndBox.Valid() != FALSE : bApp));
                if (!cell.bMeasured) continue;
                if (bSkipRest)
                {
                    cell.bSkipped = true;
                    continue;
                }
                MeasureCell(nRow, nSize, cell, wndBox, app);
                bSkipRest = !cell.Timed();
            }
        }
        if (wndBox.Valid()) m_dFullBoxMs = wndBox.FullBoxChangeMs(BENCH_FULL_BOX_REPS);
        m_dTableMs = NowMs() - dStart;
    }

    void MeasureLag()
    {
        if (!m_opt.Wants('l')) return;
        const double dStart = NowMs();
        for (int nRow = 0; nRow < 2; ++nRow)
        {
            LagRow& row = m_lag[nRow];
            BoxWindow wndBox;
            AppDriver app;
            if (nRow == 0 ? !wndBox.Valid() : !(AppDriver::Available() && app.Start() && WarmUp(app, 1))) continue;
            row.bMeasured = true;
            for (int i = 0; i < m_opt.nRepsLarge; ++i)
            {
                const double dDeadline = NowMs() + m_opt.dBudgetMs;
                BoxWatch watch(nRow == 0 ? wndBox.Box() : app.OutputBox());
                Repetition rep = nRow == 0 ? wndBox.WatchedSinkOnce(BENCH_LAG_BYTES, RF_COALESCE, dDeadline, &watch)
                                           : app.RunOnce(StampedCommand(BENCH_LAG_BYTES), dDeadline, nullptr, &watch);
                if (rep.nResult != REP_DONE)
                {
                    ++row.nUnfinished;
                    continue;
                }
                ++row.nRuns;
                row.vecLagMs.insert(row.vecLagMs.end(), watch.m_vecLagMs.begin(), watch.m_vecLagMs.end());
                row.bFull = row.bFull || watch.m_bFull;
                row.dwLimit = watch.m_dwLimit;
                if (watch.m_bFull && watch.m_dwLowestOnceFull < row.dwLowest) row.dwLowest = watch.m_dwLowestOnceFull;
            }
        }
        m_dLagMs = NowMs() - dStart;
    }
    void MeasureProgress()
    {
        if (!m_opt.Wants('p')) return;
        const double dStart = NowMs();
        AppDriver app;
        const bool bApp = AppDriver::Available() && app.Start() && WarmUp(app, 1);
        for (int nKind = 0; nKind < PROGRESS_KINDS; ++nKind)
        {
            ProgressRow& row = m_progress[nKind];
            const std::string strCommand = ProgressCommand(BENCH_PROGRESS_BYTES, nKind == 1);
            const size_t nBytes = ProgressLines(BENCH_PROGRESS_BYTES, nKind == 1).size();
            row.drain.bMeasured = true;
            row.app.bMeasured = bApp;
            const double dDeadline = NowMs() + 2 * m_opt.dBudgetMs;
            // Drain and application take turns, so both see the same load.
            for (int i = 0; i < m_opt.nReps && NowMs() < dDeadline; ++i)
            {
                Record(row.drain, DrainOnce(strCommand, nBytes, 64 * 1024, dDeadline));
                if (!bApp) continue;
                if (!app.Running() && !app.Start()) break;
                Repetition rep = app.RunOnce(strCommand, dDeadline, &row.app.vecRoundTrip);
                if (rep.nResult == REP_DONE)
                {
                    // The last line is the count's last state, "done" over it.
                    const std::string strBox = app.OutputText();
                    const size_t nLast = strBox.size() >= 2 ? strBox.rfind("\r\n", strBox.size() - 3) : 0;
                    const std::string strLast = strBox.substr(nLast == std::string::npos ? 0 : nLast + 2);
                    if (strLast.size() < 6 || strLast.compare(strLast.size() - 6, 6, "done\r\n") != 0 ||
                        strLast.find('%') != std::string::npos || strBox.find('\x1b') != std::string::npos)
                        ++row.nWrongBox;
                }
                Record(row.app, rep);
            }
        }
        m_dProgressMs = NowMs() - dStart;
    }

    void MeasureCycles()
    {
        if (!m_opt.Wants('m')) return;
        AppDriver app;
        const double dStart = NowMs();
        m_bCycles = AppDriver::Available() && app.Start() && WarmUp(app, BENCH_WARMUP_RUNS) &&
                    app.RunOnce(FloodCommand(BENCH_FILL_BYTES), NowMs() + BENCH_CYCLE_RUN_MS, nullptr).nResult ==
                        REP_DONE;
        if (!m_bCycles) return;
        m_usageBefore = app.Measure();
        for (int i = 0; i < BENCH_CYCLE_RUNS && m_nCycleFailures == 0; ++i)
        {
            Repetition rep = app.RunOnce(FloodCommand(BENCH_CYCLE_BYTES), NowMs() + BENCH_CYCLE_RUN_MS, nullptr);
            if (rep.nResult != REP_DONE) ++m_nCycleFailures;
        }
        m_usageAfter = app.Measure();
        m_dCyclesMs = NowMs() - dStart;
    }

    void Print() const
    {
        std::printf("Quillex output benchmark (%s): cmd.exe /A /C %s bytes <n>, numbered lines\n",
                    m_opt.bQuick ? "quick" : "full", QUILLEX_BENCH_CHILD);
        std::printf("%d repetitions (10 MB: %d), at most %.0f s per cell; times in ms, ratio = median / median "
                    "of row 1 at the same size\n",
                    m_opt.nReps, m_opt.nRepsLarge, m_opt.dBudgetMs / 1000);
        std::printf("round trip: SendMessageTimeout(WM_NULL) every 10 ms to the box (rows 4, 5) or the dialog (6, from "
                    "the end of the Run click)\n\n");
        std::printf("%-27s %-7s %5s %9s %9s %7s %8s %8s %8s\n", "row", "size", "runs", "median", "min", "ratio",
                    "rt p50", "rt p99", "rt max");
        for (int nRow = 0; nRow < BENCH_ROWS; ++nRow)
            for (int nSize = 0; nSize < BENCH_SIZES; ++nSize) PrintCell(nRow, nSize);
        std::printf("(%.1f s for the table)\n", m_dTableMs / 1000);
        if (m_dFullBoxMs > 0)
            std::printf("the edit control alone: a full box of these lines in place of another, out of sight, in one "
                        "change: %s ms\n(the least that output faster than the box leaves for after its end)\n",
                        Milliseconds(m_dFullBoxMs).c_str());
        std::printf("\n");
        PrintLag();
        PrintProgress();
        PrintUsage();
        PrintGoals();
    }

private:
    bool WarmUp(AppDriver& app, int nRuns)
    {
        for (int i = 0; i < nRuns; ++i)
            if (app.RunOnce(FloodCommand(BENCH_CYCLE_BYTES), NowMs() + BENCH_CYCLE_RUN_MS, nullptr).nResult !=
                REP_DONE)
                return false;
        return true;
    }

    static void Record(Cell& cell, const Repetition& rep)
    {
        if (rep.nResult == REP_DONE)
        {
            cell.vecMs.push_back(rep.dMs);
            if (!rep.bOutputOk) ++cell.nIncomplete;
        }
        else if (rep.nResult == REP_TIMEOUT)
        {
            ++cell.nTimeouts;
        }
        else
        {
            ++cell.nFailures;
        }
    }

    void MeasureCell(int nRow, int nSize, Cell& cell, BoxWindow& wndBox, AppDriver& app)
    {
        const size_t nBytes = BENCH_SIZE_BYTES[nSize];
        const int nReps = nSize == BENCH_SIZES - 1 ? m_opt.nRepsLarge : m_opt.nReps;
        const double dDeadline = NowMs() + m_opt.dBudgetMs;
        for (int i = 0; i < nReps && NowMs() < dDeadline; ++i)
        {
            Repetition rep = {REP_FAILED, 0, false};
            switch (nRow)
            {
            case ROW_DRAIN: rep = DrainOnce(FloodCommand(nBytes), nBytes, 64 * 1024, dDeadline); break;
            case ROW_DRAIN_SMALL: rep = DrainOnce(FloodCommand(nBytes), nBytes, RUNNER_READ_SIZE, dDeadline); break;
            case ROW_COUNTING: rep = CountingRunnerOnce(nBytes, dDeadline); break;
            case ROW_SINK: rep = wndBox.SinkOnce(nBytes, 0, dDeadline, &cell.vecRoundTrip); break;
            case ROW_COALESCE: rep = wndBox.SinkOnce(nBytes, RF_COALESCE, dDeadline, &cell.vecRoundTrip); break;
            case ROW_APP:
                if (!app.Running() && !app.Start()) break;
                rep = app.RunOnce(FloodCommand(nBytes), dDeadline, &cell.vecRoundTrip);
                break;
            }
            Record(cell, rep);
            if (rep.nResult == REP_FAILED) break;
        }
    }

    double Reference(int nSize) const
    {
        const Cell& cell = m_cells[ROW_DRAIN][nSize];
        return cell.Timed() ? Median(cell.vecMs) : 0;
    }

    void PrintCell(int nRow, int nSize) const
    {
        const Cell& cell = m_cells[nRow][nSize];
        std::printf("%-27s %-7s ", nSize == 0 ? BENCH_ROW_NAMES[nRow] : "", BENCH_SIZE_NAMES[nSize]);
        if (!cell.bMeasured)
        {
            std::printf("%5s %9s\n", "-", "n/a");
            return;
        }
        if (cell.bSkipped)
        {
            std::printf("%5s %9s   (smaller size timed out)\n", "-", "timeout");
            return;
        }
        std::string strRuns = std::to_string(cell.vecMs.size());
        if (!cell.Timed())
        {
            std::printf("%5s %9s", "0", cell.nFailures ? "failed" : "timeout");
        }
        else
        {
            double dMedian = Median(cell.vecMs);
            double dMin = *std::min_element(cell.vecMs.begin(), cell.vecMs.end());
            double dRef = Reference(nSize);
            std::printf("%5s %9s %9s %7s", strRuns.c_str(), Milliseconds(dMedian).c_str(),
                        Milliseconds(dMin).c_str(), dRef > 0 ? Format("%.2f", dMedian / dRef).c_str() : "-");
        }
        if (!cell.vecRoundTrip.empty())
            std::printf(" %8s %8s %8s", Format("%.2f", Percentile(cell.vecRoundTrip, 0.5)).c_str(),
                        Format("%.2f", Percentile(cell.vecRoundTrip, 0.99)).c_str(),
                        Milliseconds(*std::max_element(cell.vecRoundTrip.begin(), cell.vecRoundTrip.end())).c_str());
        if (cell.Timed() && cell.nTimeouts) std::printf("  +%d timeout", cell.nTimeouts);
        if (cell.nFailures) std::printf("  %d failed to start", cell.nFailures);
        if (cell.nIncomplete) std::printf("  %d with output missing", cell.nIncomplete);
        std::printf("\n");
    }

    static long Growth(DWORD dwBefore, DWORD dwAfter)
    {
        return static_cast<long>(dwAfter) - static_cast<long>(dwBefore);
    }
    static double GrowthKb(SIZE_T cbBefore, SIZE_T cbAfter)
    {
        return (static_cast<double>(cbAfter) - static_cast<double>(cbBefore)) / 1024;
    }

    void PrintUsage() const
    {
        std::printf("quillex.exe before and after %d runs of \"%s bytes %d\" (after %d such runs and one of %d "
                    "bytes):\n",
                    BENCH_CYCLE_RUNS, QUILLEX_BENCH_CHILD, BENCH_CYCLE_BYTES, BENCH_WARMUP_RUNS, BENCH_FILL_BYTES);
        if (!m_bCycles)
        {
            std::printf("  %s\n\n", m_opt.Wants('m') ? "n/a (the application could not be started or run)"
                                                     : "not measured (--rows)");
            return;
        }
        const AppUsage& b = m_usageBefore;
        const AppUsage& a = m_usageAfter;
        std::printf("  %-58s %10s %10s %8s\n", "", "before", "after", "growth");
        std::printf("  %-58s %10.0f %10.0f %+8.0f\n", "resident memory, KB (VmRSS of the unix process)",
                    b.cbWorkingSet / 1024.0, a.cbWorkingSet / 1024.0, GrowthKb(b.cbWorkingSet, a.cbWorkingSet));
        std::printf("  %-58s %10.0f %10.0f %+8.0f\n", "private memory, KB (RssAnon + VmSwap of the unix process)",
                    b.cbPrivate / 1024.0, a.cbPrivate / 1024.0, GrowthKb(b.cbPrivate, a.cbPrivate));
        std::printf("  %-58s %10lu %10lu %+8ld\n", "handles (values the process can duplicate)", b.dwHandles,
                    a.dwHandles, Growth(b.dwHandles, a.dwHandles));
        std::printf("  %-58s %10lu %10lu %+8ld\n", "threads (Toolhelp)", b.dwThreads, a.dwThreads,
                    Growth(b.dwThreads, a.dwThreads));
        std::printf("  %-58s %10lu %10lu %+8ld\n", "windows (top-level and child)", b.dwWindows, a.dwWindows,
                    Growth(b.dwWindows, a.dwWindows));
        if (m_nCycleFailures) std::printf("  a run did not end within %.0f s\n", BENCH_CYCLE_RUN_MS / 1000);
        std::printf("  (%.1f s for the warm-up, the runs and the counts)\n\n", m_dCyclesMs / 1000);
    }

    static const char* Verdict(bool bPass) { return bPass ? "PASS" : "FAIL"; }

    // The application's ratio at a size, or a negative value when it has none.
    double AppRatio(int nSize) const
    {
        const Cell& cell = m_cells[ROW_APP][nSize];
        double dRef = Reference(nSize);
        return cell.Timed() && cell.nTimeouts == 0 && dRef > 0 ? Median(cell.vecMs) / dRef : -1;
    }

    void PrintLag() const
    {
        if (!m_opt.Wants('l')) return;
        std::printf("Lag of the box behind the child (\"%s stamped %u\", 80-character lines; %d run(s) each):\n",
                    QUILLEX_BENCH_CHILD, static_cast<unsigned>(BENCH_LAG_BYTES), m_opt.nRepsLarge);
        std::printf("%-27s %5s %8s %8s %8s %8s %16s\n", "row", "runs", "samples", "lag p50", "lag p99", "lag max",
                    "lowest once full");
        for (int nRow = 0; nRow < 2; ++nRow)
        {
            const LagRow& row = m_lag[nRow];
            std::printf("%-27s ", nRow == 0 ? BENCH_ROW_NAMES[ROW_COALESCE] : BENCH_ROW_NAMES[ROW_APP]);
            if (!row.bMeasured || row.vecLagMs.empty())
            {
                std::printf("%5d %8s\n", row.nRuns, row.bMeasured ? "no samples" : "n/a");
                continue;
            }
            std::printf("%5d %8u %8s %8s %8s %16s", row.nRuns, static_cast<unsigned>(row.vecLagMs.size()),
                        Milliseconds(Percentile(row.vecLagMs, 0.5)).c_str(),
                        Milliseconds(Percentile(row.vecLagMs, 0.99)).c_str(),
                        Milliseconds(*std::max_element(row.vecLagMs.begin(), row.vecLagMs.end())).c_str(),
                        row.bFull ? (std::to_string(row.dwLowest) + " of " + std::to_string(row.dwLimit)).c_str()
                                  : "never full");
            if (row.nUnfinished) std::printf("  %d unfinished", row.nUnfinished);
            std::printf("\n");
        }
        std::printf("(%.1f s for the lag check)\n\n", m_dLagMs / 1000);
    }
    // The application's ratio for a progress kind, or a negative value.
    double ProgressRatio(int nKind) const
    {
        const ProgressRow& row = m_progress[nKind];
        return row.app.Timed() && row.app.nTimeouts == 0 && row.drain.Timed()
                   ? Median(row.app.vecMs) / Median(row.drain.vecMs)
                   : -1;
    }

    void PrintProgress() const
    {
        if (!m_opt.Wants('p')) return;
        std::printf("Progress flood (\"%s progress %u\", a count redrawn in place, then \"done\"; %d repetitions):\n",
                    QUILLEX_BENCH_CHILD, static_cast<unsigned>(BENCH_PROGRESS_BYTES), m_opt.nReps);
        std::printf("%-14s %5s %11s %11s %7s %8s %8s %8s\n", "kind", "runs", "drain 64 KB", "quillex.exe", "ratio",
                    "rt p50", "rt p99", "rt max");
        for (int nKind = 0; nKind < PROGRESS_KINDS; ++nKind)
        {
            const ProgressRow& row = m_progress[nKind];
            std::printf("%-14s %5u %11s %11s", PROGRESS_KIND_NAMES[nKind], static_cast<unsigned>(row.app.vecMs.size()),
                        row.drain.Timed() ? Milliseconds(Median(row.drain.vecMs)).c_str() : "-",
                        row.app.Timed()       ? Milliseconds(Median(row.app.vecMs)).c_str()
                        : row.app.bMeasured ? "timeout"
                                              : "n/a");
            const double dRatio = ProgressRatio(nKind);
            std::printf(" %7s", dRatio < 0 ? "-" : Format("%.2f", dRatio).c_str());
            if (!row.app.vecRoundTrip.empty())
                std::printf(" %8s %8s %8s", Format("%.2f", Percentile(row.app.vecRoundTrip, 0.5)).c_str(),
                            Format("%.2f", Percentile(row.app.vecRoundTrip, 0.99)).c_str(),
                            Milliseconds(*std::max_element(row.app.vecRoundTrip.begin(), row.app.vecRoundTrip.end()))
                                .c_str());
            if (row.app.nTimeouts || row.drain.nTimeouts)
                std::printf("  +%d timeout", row.app.nTimeouts + row.drain.nTimeouts);
            if (row.nWrongBox) std::printf("  %d with the box not as a terminal shows it", row.nWrongBox);
            std::printf("\n");
        }
        std::printf("(%.1f s for the progress flood)\n\n", m_dProgressMs / 1000);
    }

    static void PrintRoundTripGoals(const std::string& strWhat, bool bHave, double dP50, double dP99)
    {
        std::printf("  %-62s %8s  %s\n", (strWhat + ": p50 under 2 ms").c_str(),
                    bHave ? Format("%.2f", dP50).c_str() : "n/a", Verdict(bHave && dP50 < GOAL_ROUND_TRIP_P50_MS));
        std::printf("  %-62s %8s  %s\n", (strWhat + ": p99 under 16 ms").c_str(),
                    bHave ? Format("%.2f", dP99).c_str() : "n/a", Verdict(bHave && dP99 < GOAL_ROUND_TRIP_P99_MS));
    }

    void PrintGoals() const
    {
        std::printf("Goals (row 6, the application):\n");
        const int SIZE_1MB = 1, SIZE_10MB = 2;
        double d10 = AppRatio(SIZE_10MB), d1 = AppRatio(SIZE_1MB);
        std::printf("  %-62s %8s  %s\n", "10 MB shown within 1.5x the 64 KB drain (ratio)",
                    d10 < 0 ? "timeout" : Format("%.2f", d10).c_str(), Verdict(d10 >= 0 && d10 <= GOAL_RATIO_10MB));
        std::printf("  %-62s %8s  %s\n", "1 MB shown within 2x the 64 KB drain (ratio)",
                    d1 < 0 ? "timeout" : Format("%.2f", d1).c_str(), Verdict(d1 >= 0 && d1 <= GOAL_RATIO_1MB));
        for (int nSize = SIZE_1MB; nSize <= SIZE_10MB; ++nSize)
        {
            const Cell& cell = m_cells[ROW_APP][nSize];
            bool bHave = !cell.vecRoundTrip.empty() && cell.bMeasured && !cell.bSkipped;
            double dP50 = bHave ? Percentile(cell.vecRoundTrip, 0.5) : -1;
            double dP99 = bHave ? Percentile(cell.vecRoundTrip, 0.99) : -1;
            PrintRoundTripGoals(std::string("round trip during ") + BENCH_SIZE_NAMES[nSize], bHave, dP50, dP99);
            // With a sample every 10 ms over a run of a few hundred, the 99th
            // percentile is the worst sample or close to it: the worst itself
            // is what the user feels.
            if (nSize != SIZE_10MB) continue;
            const double dWorst = bHave ? *std::max_element(cell.vecRoundTrip.begin(), cell.vecRoundTrip.end()) : -1;
            std::printf("  %-62s %8s  %s\n", "round trip during 10 MB: worst under 16 ms",
                        bHave ? Format("%.2f", dWorst).c_str() : "n/a", Verdict(bHave && dWorst < GOAL_ROUND_TRIP_WORST_MS));
        }
        if (m_opt.Wants('l'))
        {
            const LagRow& row = m_lag[1];
            const bool bHave = row.bMeasured && !row.vecLagMs.empty();
            const double dP99 = bHave ? Percentile(row.vecLagMs, 0.99) : -1;
            std::printf("  %-62s %8s  %s\n", "box behind the child during 10 MB: p99 under 250 ms",
                        bHave ? Milliseconds(dP99).c_str() : "n/a", Verdict(bHave && dP99 < GOAL_LAG_P99_MS));
            const bool bHeld = bHave && row.bFull && row.dwLowest + 3 * RUNNER_TRIM_STEP >= row.dwLimit;
            std::printf("  %-62s %8s  %s\n", "box never shorter once full (lowest within 3 trim steps)",
                        bHave && row.bFull ? std::to_string(row.dwLowest).c_str() : "n/a", Verdict(bHeld));
        }
        if (m_opt.Wants('p'))
            for (int nKind = 0; nKind < PROGRESS_KINDS; ++nKind)
            {
                const ProgressRow& row = m_progress[nKind];
                const double dRatio = ProgressRatio(nKind);
                const std::string strWhat = std::string("progress, ") + PROGRESS_KIND_NAMES[nKind];
                std::printf("  %-62s %8s  %s\n", (strWhat + ": shown within 1.5x the 64 KB drain").c_str(),
                            dRatio < 0 ? "timeout" : Format("%.2f", dRatio).c_str(),
                            Verdict(dRatio >= 0 && dRatio <= GOAL_PROGRESS_RATIO && row.nWrongBox == 0));
                const bool bHave = !row.app.vecRoundTrip.empty();
                PrintRoundTripGoals(strWhat + ": round trip", bHave, bHave ? Percentile(row.app.vecRoundTrip, 0.5) : -1,
                                    bHave ? Percentile(row.app.vecRoundTrip, 0.99) : -1);
            }
        const AppUsage& b = m_usageBefore;
        const AppUsage& a = m_usageAfter;
        bool bRan = m_bCycles && m_nCycleFailures == 0;
        double dPrivate = GrowthKb(b.cbPrivate, a.cbPrivate);
        std::printf("  %-62s %8s  %s\n", "private memory flat over 100 runs (growth under 1024 KB)",
                    bRan ? Format("%+.0f", dPrivate).c_str() : "n/a", Verdict(bRan && dPrivate < GOAL_PRIVATE_GROWTH_KB));
        long nHandles = Growth(b.dwHandles, a.dwHandles);
        long nThreads = Growth(b.dwThreads, a.dwThreads);
        long nWindows = Growth(b.dwWindows, a.dwWindows);
        bool bHandlesFlat = bRan && b.dwHandles > 0 && nHandles <= GOAL_HANDLE_GROWTH &&
                            nThreads <= GOAL_THREAD_GROWTH && nWindows <= GOAL_WINDOW_GROWTH;
        std::string strHandles = bRan ? Format("%+.0f", static_cast<double>(nHandles)) + "/" +
                                            Format("%+.0f", static_cast<double>(nThreads)) + "/" +
                                            Format("%+.0f", static_cast<double>(nWindows))
                                      : "n/a";
        std::printf("  %-62s %8s  %s\n", "handles/threads/windows flat over 100 runs (at most +5/+0/+0)",
                    strHandles.c_str(), Verdict(bHandlesFlat));
    }

    Options m_opt;
    Cell m_cells[BENCH_ROWS][BENCH_SIZES];
    double m_dTableMs = 0;
    double m_dFullBoxMs = 0;
    LagRow m_lag[2];  // rows 5 and 6
    double m_dLagMs = 0;
    ProgressRow m_progress[PROGRESS_KINDS];
    double m_dProgressMs = 0;
    double m_dCyclesMs = 0;
    bool m_bCycles = false;
    int m_nCycleFailures = 0;
    AppUsage m_usageBefore = {};
    AppUsage m_usageAfter = {};
};

}  // namespace

int main(int argc, char** argv)
{
    Options opt = ParseOptions(argc, argv);
    Bench bench(opt);
    bench.MeasureTable();
    bench.MeasureLag();
    bench.MeasureProgress();
    bench.MeasureCycles();
    bench.Print();
    return 0;
}
