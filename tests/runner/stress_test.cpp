// Launches on several threads at the same moment: a run never holds another
// run's pipe ends, so a quick run ends while a neighbour's child still waits;
// and the first launches of a process without a console provision it once,
// refusing none.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <tlhelp32.h>

#include "runner/test_support.h"

namespace {

// Holds the launching threads until all of them exist, then lets them go at once.
struct StartLine
{
    TestHandle hGo{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
};

// --- Concurrent launches ---------------------------------------------------------

// Bound on a quick run's end. Not a speed goal: a run that holds another
// run's pipe end does not end at all while that run's child waits.
enum { QUICK_BOUND_MS = 10000, LAUNCHES = 200 };

// Where a launching thread is, so that a round that does not end says where
// it stopped.
enum Phase : LONG
{
    PHASE_WAITING_TO_START,
    PHASE_EXECUTE,
    PHASE_CREATE_PROCESS,  // inside CreateProcessA
    PHASE_WAITING_FOR_END,
    PHASE_DONE,
};
const char* const PHASE_NAMES[] = {"not started", "in Execute", "inside CreateProcessA", "waiting for its end",
                                   "done"};

struct Slot;
thread_local Slot* t_pSlot = nullptr;

struct Slot
{
    Collected got;
    std::unique_ptr<CollectingRunner> pRunner;
    const std::string* pstrCommand = nullptr;
    bool bQuick = false;
    HANDLE hGo = nullptr;
    int nResult = -1;
    std::string strWhy;  // why the launch failed
    bool bEndedInTime = false;
    DWORD dwMs = 0;
    volatile LONG nPhase = PHASE_WAITING_TO_START;

    void Enter(Phase phase) { InterlockedExchange(&nPhase, phase); }

    static DWORD WINAPI Run(LPVOID pParam)
    {
        Slot& s = *static_cast<Slot*>(pParam);
        t_pSlot = &s;
        WaitForSingleObject(s.hGo, INFINITE);
        DWORD dwStart = GetTickCount();
        s.Enter(PHASE_EXECUTE);
        s.nResult = ExecuteRetrying(*s.pRunner, *s.pstrCommand, &s.strWhy);
        if (s.nResult == EXEC_OK && s.bQuick)
        {
            s.Enter(PHASE_WAITING_FOR_END);
            s.bEndedInTime = s.got.WaitEnd(QUICK_BOUND_MS);
            s.dwMs = GetTickCount() - dwStart;
        }
        s.Enter(PHASE_DONE);
        return 0;
    }
};

BOOL WINAPI TracedCreateProcess(LPCSTR pszApp, LPSTR pszCmd, LPSECURITY_ATTRIBUTES pPsa, LPSECURITY_ATTRIBUTES pTsa,
                                BOOL bInherit, DWORD dwFlags, LPVOID pEnv, LPCSTR pszDir, LPSTARTUPINFOA pSi,
                                LPPROCESS_INFORMATION pPi)
{
    if (t_pSlot) t_pSlot->Enter(PHASE_CREATE_PROCESS);
    BOOL bOk = ::CreateProcessA(pszApp, pszCmd, pPsa, pTsa, bInherit, dwFlags, pEnv, pszDir, pSi, pPi);
    DWORD dwError = GetLastError();
    if (t_pSlot) t_pSlot->Enter(PHASE_EXECUTE);
    SetLastError(dwError);
    return bOk;
}

// Where every thread of a round that did not end stopped, and the processes
// this one started that still exist.
std::string StuckRound(const std::vector<std::unique_ptr<Slot>>& vecSlots)
{
    std::string strReport;
    for (size_t i = 0; i < vecSlots.size(); ++i)
    {
        LONG nPhase = InterlockedCompareExchange(&vecSlots[i]->nPhase, 0, 0);
        strReport += "\n  thread " + std::to_string(i) + (vecSlots[i]->bQuick ? " (quick): " : " (waiting): ") +
                     PHASE_NAMES[nPhase];
    }
    TestHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    strReport += "\n  processes of ours:";
    for (BOOL b = Process32First(snapshot.get(), &entry); b; b = Process32Next(snapshot.get(), &entry))
        if (entry.th32ParentProcessID == GetCurrentProcessId())
            strReport += std::string(" ") + entry.szExeFile + " (" + std::to_string(entry.th32ProcessID) + ")";
    return strReport;
}

struct LaunchCase
{
    const char* pszName;
    int nThreads;
    bool bHandleList;  // false: the system has no list of handles to inherit
};

class ConcurrentLaunch : public ::testing::TestWithParam<LaunchCase>
{
};

TEST_P(ConcurrentLaunch, QuickRunsEndWhileTheirNeighboursWait)
{
    const int nThreads = GetParam().nThreads;
    HandleCount handles;
    PlatformGuard guard;
    if (!GetParam().bHandleList) guard.ops.InitializeProcThreadAttributeList = nullptr;
    guard.ops.CreateProcessA = TracedCreateProcess;
    const std::string strQuick = Child("exit 0");
    const std::string strWaiting = Child("wait");
    const LONG nRetriesBefore = LaunchRetriesSoFar();
    int nQuick = 0, nLate = 0, nWaitingEnded = 0;
    DWORD dwSlowest = 0;
    for (int nRound = 0; nRound * nThreads < LAUNCHES; ++nRound)
    {
        StartLine start;
        std::vector<std::unique_ptr<Slot>> vecSlots;
        std::vector<HANDLE> vecThreads;
        for (int i = 0; i < nThreads; ++i)
        {
            std::unique_ptr<Slot> pSlot(new Slot);
            pSlot->pRunner.reset(new CollectingRunner(pSlot->got, RF_KEEP_OBJECT | RF_NO_OEM));
            pSlot->bQuick = (i % 2) != 0;
            pSlot->pstrCommand = pSlot->bQuick ? &strQuick : &strWaiting;
            pSlot->hGo = start.hGo.get();
            vecThreads.push_back(CreateThread(nullptr, 0, Slot::Run, pSlot.get(), 0, nullptr));
            ASSERT_NE(nullptr, vecThreads.back());
            vecSlots.push_back(std::move(pSlot));
        }
        SetEvent(start.hGo.get());
        if (WaitForMultipleObjects(static_cast<DWORD>(vecThreads.size()), vecThreads.data(), TRUE, 60000) !=
            WAIT_OBJECT_0)
        {
            // The threads still use their slots: they are left to them.
            ADD_FAILURE() << "round " << nRound << " did not end in 60 s:" << StuckRound(vecSlots);
            for (auto& pSlot : vecSlots) pSlot.release();
            return;
        }
        for (HANDLE h : vecThreads) CloseHandle(h);

        for (auto& pSlot : vecSlots)
        {
            ASSERT_EQ(EXEC_OK, pSlot->nResult) << "round " << nRound << (pSlot->bQuick ? ", quick: " : ", waiting: ")
                                               << pSlot->strWhy;
            if (pSlot->bQuick)
            {
                ++nQuick;
                if (!pSlot->bEndedInTime) ++nLate;
                if (pSlot->dwMs > dwSlowest) dwSlowest = pSlot->dwMs;
            }
            else if (!pSlot->pRunner->IsReaderActive())
            {
                // Its input is still open. Under Wine cmd.exe's own start of
                // the child fails now and then (the same error 1359), and
                // cmd.exe says so and ends; anything else is a fault.
                const std::string strText = pSlot->got.Text();
                EXPECT_FALSE(strText.empty()) << "a waiting child ended silently before its input did";
                std::printf("[ NOTE     ] round %d: a waiting run ended early: %s\n", nRound, strText.c_str());
                ++nWaitingEnded;
            }
        }
        for (auto& pSlot : vecSlots)
            if (!pSlot->bQuick) pSlot->pRunner->Kill();
        // A late run ends once its neighbours are gone.
        for (auto& pSlot : vecSlots)
        {
            if (pSlot->bQuick && !pSlot->bEndedInTime)
            {
                EXPECT_TRUE(pSlot->got.WaitEnd());
            }
        }
    }
    std::printf("[ MEASURED ] %s: %d quick runs, %d ended late (over %d ms), slowest %lu ms, %ld launches "
                "retried after error 1359, %d waiting runs ended early\n",
                GetParam().pszName, nQuick, nLate, int(QUICK_BOUND_MS), static_cast<unsigned long>(dwSlowest),
                static_cast<long>(LaunchRetriesSoFar() - nRetriesBefore), nWaitingEnded);
    RecordProperty("quick_runs", nQuick);
    RecordProperty("late_quick_runs", nLate);
    EXPECT_EQ(0, nLate) << "of " << nQuick << " quick runs";
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

INSTANTIATE_TEST_SUITE_P(Runner, ConcurrentLaunch,
                         ::testing::Values(LaunchCase{"TwoThreads", 2, true}, LaunchCase{"EightThreads", 8, true},
                                           LaunchCase{"TwoThreadsWithoutHandleList", 2, false},
                                           LaunchCase{"EightThreadsWithoutHandleList", 8, false}),
                         [](const ::testing::TestParamInfo<LaunchCase>& info) {
                             return std::string(info.param.pszName);
                         });

// --- First console of a process ----------------------------------------------------

// Set in the copy of this program that runs the race: the inherited handle
// of the pipe it reports through.
const char REPORT_VARIABLE[] = "QUILLEX_CONSOLE_RACE_REPORT";
enum { RACE_THREADS = 16, RACE_PROCESSES = 4 };

struct RaceReport
{
    int nConsoleBefore = -1;  // the process had a console or a standard error handle
    int nLaunched = 0;
    int nRefused = 0;         // Execute gave EXEC_FAILED
    int nNotEnsured = 0;      // EnsureHiddenConsole gave FALSE
    int nWrongOutput = 0;
    int nAllocations = 0;
    int nRetries = 0;
    DWORD dwExitCode = 0;     // of the copy: not 0 when its own checks failed
    std::string strDetail;    // what the wrong launches gave
};

volatile LONG g_nAllocations = 0;
BOOL WINAPI CountedAllocConsole()
{
    InterlockedIncrement(&g_nAllocations);
    return ::AllocConsole();
}

struct Racer
{
    Collected got;
    std::unique_ptr<CollectingRunner> pRunner;  // null: calls EnsureHiddenConsole
    const std::string* pstrCommand = nullptr;
    HANDLE hGo = nullptr;
    int nResult = -1;
    std::string strWhy;  // why the launch failed

    static DWORD WINAPI Run(LPVOID pParam)
    {
        Racer& r = *static_cast<Racer*>(pParam);
        WaitForSingleObject(r.hGo, INFINITE);
        if (r.pRunner)
        {
            r.nResult = ExecuteRetrying(*r.pRunner, *r.pstrCommand, &r.strWhy);
        }
        else
            r.nResult = EnsureHiddenConsole();
        return 0;
    }
};

// The copy's side: every thread at once, in a process that starts without
// a console.
RaceReport RaceInThisProcess()
{
    RaceReport report;
    report.nConsoleBefore =
        GetConsoleWindow() != nullptr || reinterpret_cast<LONG_PTR>(GetStdHandle(STD_ERROR_HANDLE)) > 0;
    PlatformGuard guard;
    guard.ops.AllocConsole = CountedAllocConsole;
    const std::string strCommand = Child("hex 6f6b");
    const LONG nRetriesBefore = LaunchRetriesSoFar();
    StartLine start;
    std::vector<std::unique_ptr<Racer>> vecRacers;
    std::vector<HANDLE> vecThreads;
    for (int i = 0; i < RACE_THREADS; ++i)
    {
        std::unique_ptr<Racer> pRacer(new Racer);
        if (i % 4 != 0) pRacer->pRunner.reset(new CollectingRunner(pRacer->got, RF_KEEP_OBJECT | RF_NO_OEM));
        pRacer->pstrCommand = &strCommand;
        pRacer->hGo = start.hGo.get();
        vecThreads.push_back(CreateThread(nullptr, 0, Racer::Run, pRacer.get(), 0, nullptr));
        vecRacers.push_back(std::move(pRacer));
    }
    SetEvent(start.hGo.get());
    WaitForMultipleObjects(static_cast<DWORD>(vecThreads.size()), vecThreads.data(), TRUE, 60000);
    for (HANDLE h : vecThreads) CloseHandle(h);
    for (auto& pRacer : vecRacers)
    {
        if (!pRacer->pRunner)
        {
            if (pRacer->nResult != TRUE) ++report.nNotEnsured;
            continue;
        }
        ++report.nLaunched;
        if (pRacer->nResult == EXEC_FAILED) ++report.nRefused;
        // The console was provisioned by then; a child that cmd.exe could
        // not start (Wine's transient failure one level down) runs once more.
        if (pRacer->nResult == EXEC_OK && pRacer->got.WaitEnd() && ProcessorCouldNotStart(pRacer->got.Text()))
        {
            CountLaunchRetry("cmd.exe did not start " + strCommand + ": " + pRacer->got.Text());
            pRacer->got.Reset();
            pRacer->nResult = ExecuteRetrying(*pRacer->pRunner, strCommand, &pRacer->strWhy);
        }
        if (pRacer->nResult != EXEC_OK || !pRacer->got.WaitEnd() || pRacer->got.Text() != "ok")
        {
            ++report.nWrongOutput;
            report.strDetail += " [" + (pRacer->strWhy.empty() ? "started" : pRacer->strWhy) + ", ends " +
                                std::to_string(pRacer->got.EndCount()) + ", text \"" + pRacer->got.Text() + "\"]";
        }
    }
    report.nAllocations = static_cast<int>(g_nAllocations);
    report.nRetries = static_cast<int>(LaunchRetriesSoFar() - nRetriesBefore);
    ReleaseHiddenConsole();
    return report;
}

// Starts this program again, detached (no console, no standard handles),
// to run only this test as the copy; false if it did not report.
bool RaceInACopy(RaceReport& report, std::string& strWhy)
{
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hRead = nullptr, hWrite = nullptr;
    if (!CreatePipe(&hRead, &hWrite, &sa, 0))
    {
        strWhy = "no pipe";
        return false;
    }
    TestHandle read(hRead), write(hWrite);
    SetHandleInformation(hRead, HANDLE_FLAG_INHERIT, 0);

    char szSelf[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szSelf, MAX_PATH);
    std::string strLine = std::string("\"") + szSelf + "\" --gtest_filter=ConsoleRace.*";
    char szHandle[32];
    std::snprintf(szHandle, sizeof(szHandle), "%llu",
                  static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(hWrite)));
    SetEnvironmentVariableA(REPORT_VARIABLE, szHandle);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;  // all three null
    PROCESS_INFORMATION pi = {};
    BOOL bStarted = CreateProcessRetrying(szSelf, &strLine[0], nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                                          nullptr, &si, &pi);
    DWORD dwError = GetLastError();
    SetEnvironmentVariableA(REPORT_VARIABLE, nullptr);
    write.reset();
    if (!bStarted)
    {
        strWhy = "the copy did not start, error " + std::to_string(dwError);
        return false;
    }
    TestHandle process(pi.hProcess), thread(pi.hThread);
    if (WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0)
    {
        TerminateProcess(pi.hProcess, 1);
        strWhy = "the copy did not end";
        return false;
    }
    DWORD dwCode = 0;
    GetExitCodeProcess(pi.hProcess, &dwCode);
    // Only what is there: a child of the copy could still hold the pipe.
    DWORD dwAvailable = 0;
    char szReport[2048] = {};
    DWORD dwRead = 0;
    if (PeekNamedPipe(hRead, nullptr, 0, nullptr, &dwAvailable, nullptr) && dwAvailable > 0)
        ReadFile(hRead, szReport, dwAvailable < sizeof(szReport) - 1 ? dwAvailable : sizeof(szReport) - 1, &dwRead,
                 nullptr);
    int nFields = std::sscanf(szReport, "before %d launched %d refused %d unensured %d wrong %d allocs %d retries %d",
                              &report.nConsoleBefore, &report.nLaunched, &report.nRefused, &report.nNotEnsured,
                              &report.nWrongOutput, &report.nAllocations, &report.nRetries);
    if (nFields != 7)
    {
        strWhy = "the copy reported \"" + std::string(szReport) + "\", exit code " + std::to_string(dwCode);
        return false;
    }
    const char* pszDetail = std::strchr(szReport, ';');
    if (pszDetail) report.strDetail = pszDetail + 1;
    report.dwExitCode = dwCode;
    return true;
}

TEST(ConsoleRace, FirstLaunchesOnManyThreadsProvisionTheConsoleOnce)
{
    char szHandle[32];
    if (GetEnvironmentVariableA(REPORT_VARIABLE, szHandle, sizeof(szHandle)) != 0)
    {
        // The copy: race, then report.
        RaceReport r = RaceInThisProcess();
        char szReport[2048];
        int n = std::snprintf(szReport, sizeof(szReport),
                              "before %d launched %d refused %d unensured %d wrong %d allocs %d retries %d;%s\n",
                              r.nConsoleBefore, r.nLaunched, r.nRefused, r.nNotEnsured, r.nWrongOutput,
                              r.nAllocations, r.nRetries, r.strDetail.c_str());
        if (n < 0 || n >= int(sizeof(szReport))) n = int(std::strlen(szReport));
        DWORD dwWritten = 0;
        HANDLE hReport = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::strtoull(szHandle, nullptr, 10)));
        WriteFile(hReport, szReport, static_cast<DWORD>(n), &dwWritten, nullptr);
        EXPECT_EQ(0, r.nConsoleBefore);
        EXPECT_EQ(0, r.nRefused);
        EXPECT_EQ(0, r.nNotEnsured);
        EXPECT_EQ(0, r.nWrongOutput) << r.strDetail;
        EXPECT_EQ(1, r.nAllocations);
        return;
    }

    // A process that already has a console cannot race for its first one:
    // each race runs in a fresh copy of this program.
    RaceReport total;
    total.nConsoleBefore = 0;
    for (int i = 0; i < RACE_PROCESSES; ++i)
    {
        RaceReport r;
        std::string strWhy;
        ASSERT_TRUE(RaceInACopy(r, strWhy)) << strWhy;
        EXPECT_EQ(0, r.nConsoleBefore) << "the copy started with a console";
        EXPECT_EQ(1, r.nAllocations) << "copy " << i;
        EXPECT_EQ(0u, r.dwExitCode) << "copy " << i;
        EXPECT_EQ(0, r.nWrongOutput) << "copy " << i << ":" << r.strDetail;
        total.nLaunched += r.nLaunched;
        total.nRefused += r.nRefused;
        total.nNotEnsured += r.nNotEnsured;
        total.nWrongOutput += r.nWrongOutput;
        total.nRetries += r.nRetries;
    }
    std::printf("[ MEASURED ] %d first launches in %d processes: %d refused, %d direct provisionings failed, "
                "%d launches retried after error 1359\n",
                total.nLaunched, int(RACE_PROCESSES), total.nRefused, total.nNotEnsured, total.nRetries);
    EXPECT_EQ(RACE_PROCESSES * (RACE_THREADS - RACE_THREADS / 4), total.nLaunched);
    EXPECT_EQ(0, total.nRefused);
    EXPECT_EQ(0, total.nNotEnsured);
    EXPECT_EQ(0, total.nWrongOutput);
}

}  // namespace
