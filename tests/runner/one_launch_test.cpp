// One launch per runner whatever the threads: many threads calling Execute
// on one runner at once start exactly one child, and nothing of it is
// orphaned. And a self-deleting runner's own end meeting a Kill or Release
// from another thread, the way the header says a host may make them meet.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "runner/test_support.h"

namespace {

// A stop that has to terminate the reader or the writer shows up here.
volatile LONG g_nTerminatedThreads = 0;
// Put into guard.ops by both tests in place of the plain call. It counts and then forwards, so a
// stop behaves as it normally would. The count is shared by the whole process, so each test zeroes
// it first.
BOOL WINAPI CountedTerminateThread(HANDLE hThread, DWORD dwCode)
{
    InterlockedIncrement(&g_nTerminatedThreads);
    return ::TerminateThread(hThread, dwCode);
}

// Outlives the runner, so that a call into a destroyed runner is seen.
struct Canary
{
    // LONG and volatile because the Interlocked functions work on it; the thread that delivers
    // output and the test's own thread both touch these fields.
    volatile LONG bAlive = 1;
    volatile LONG nAfterDeath = 0;
    volatile LONG nDestroyed = 0;
};

class CanaryRunner : public CommandRunner
{
public:
    CanaryRunner(Canary& canary, DWORD dwFlags) : CommandRunner(TRUE, nullptr, dwFlags), m_canary(canary) {}
    ~CanaryRunner() override
    {
        // Must come first: once this destructor is done, a virtual OnOutput call no longer reaches
        // this class. Output delivered during Cleanup still counts as in the runner's lifetime,
        // since bAlive drops only afterwards.
        Cleanup();
        InterlockedExchange(&m_canary.bAlive, 0);
        InterlockedIncrement(&m_canary.nDestroyed);
    }
    void OnOutput(const char*) override
    {
        // Exchanging 0 for 0 changes nothing and serves as an atomic read of bAlive.
        if (!InterlockedCompareExchange(&m_canary.bAlive, 0, 0)) InterlockedIncrement(&m_canary.nAfterDeath);
    }

private:
    Canary& m_canary;
};

// --- Many threads, one runner ----------------------------------------------------

enum { RACE_THREADS = 8, RACE_ROUNDS = 15 };

// One per thread. The test fills in the inputs before CreateThread and reads the results only
// after waiting for the threads, so the fields need no lock.
struct Racer
{
    CommandRunner* pRunner = nullptr;
    HANDLE hGo = nullptr;
    const char* pszCommand = nullptr;
    int nResult = -1;
    DWORD dwError = 0;

    static DWORD WINAPI Run(LPVOID p)
    {
        Racer* pRacer = static_cast<Racer*>(p);
        WaitForSingleObject(pRacer->hGo, INFINITE);
        pRacer->nResult = ExecuteRetrying(*pRacer->pRunner, pRacer->pszCommand);
        // The last error belongs to the calling thread, so it has to be saved here; the test's
        // thread could not read it later.
        pRacer->dwError = GetLastError();
        return 0;
    }
};

struct RaceCase
{
    const char* pszName;
    DWORD dwFlags;
};

class ConcurrentExecute : public ::testing::TestWithParam<RaceCase>
{
};

TEST_P(ConcurrentExecute, ExactlyOneChildEachRoundNothingOrphaned)
{
    const RaceCase& c = GetParam();
    const std::string strCommand = Child("wait");
    PlatformGuard guard;
    g_nTerminatedThreads = 0;
    guard.ops.TerminateThread = CountedTerminateThread;
    HandleCount handles;
    for (int nRound = 0; nRound < RACE_ROUNDS; ++nRound)
    {
        SCOPED_TRACE("round " + std::to_string(nRound));
        // Fresh in each round, so the count expected below is 1 and not a running total.
        ChildRecorder children(guard.ops);
        Canary canary;
        // A bare pointer, because who deletes the runner depends on the flags: without
        // RF_KEEP_OBJECT it deletes itself, otherwise the test does so below.
        auto* pRunner = new CanaryRunner(canary, c.dwFlags | RF_NO_OEM);
        // Manual reset, so one SetEvent lets all eight threads go and a thread that arrives late
        // still passes.
        TestHandle hGo(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        Racer aRacers[RACE_THREADS];
        HANDLE ahThreads[RACE_THREADS];
        for (int i = 0; i < RACE_THREADS; ++i)
        {
            aRacers[i].pRunner = pRunner;
            aRacers[i].hGo = hGo.get();
            aRacers[i].pszCommand = strCommand.c_str();
            ahThreads[i] = CreateThread(nullptr, 0, Racer::Run, &aRacers[i], 0, nullptr);
            ASSERT_NE(nullptr, ahThreads[i]);
        }
        SetEvent(hGo.get());
        ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(RACE_THREADS, ahThreads, TRUE, 60000));
        for (HANDLE h : ahThreads) CloseHandle(h);

        int nLaunched = 0;
        for (const Racer& r : aRacers)
        {
            // In a run that is not persistent, one thread gets EXEC_OK and the other seven must
            // fail with ERROR_BUSY. A persistent one may give anything from 1 to 8 successes,
            // still with a single child.
            if (r.nResult == EXEC_OK)
            {
                ++nLaunched;
                continue;
            }
            EXPECT_EQ(EXEC_FAILED, r.nResult);
            EXPECT_EQ(static_cast<DWORD>(ERROR_BUSY), r.dwError);
        }
        EXPECT_EQ(1u, children.Count()) << "one child per round";
        if (c.dwFlags & RF_PERSISTENT)
            EXPECT_GE(nLaunched, 1) << "a persistent processor takes the others' commands as input";
        else
            EXPECT_EQ(1, nLaunched);
        // Asked before Kill, since a self-deleting runner can't be touched after it.
        EXPECT_TRUE(pRunner->IsReaderActive());

        pRunner->Kill();  // the one run, whichever thread started it
        if (c.dwFlags & RF_KEEP_OBJECT)
        {
            // Kill ends the run with code 10, the same code the recorder expects of the child
            // below.
            EXPECT_EQ(10u, pRunner->GetExitCode());
            delete pRunner;
        }
        // Read with no wait, so a self-deleting runner has to be destroyed by the time Kill
        // returns. A count of 0 would be a leaked runner, 2 a double delete.
        EXPECT_EQ(1, canary.nDestroyed);
        EXPECT_TRUE(children.AllEndWith(10)) << "a child outlived its runner";
        // The condition is never true, so this is a plain pause that gives a late OnOutput time to
        // show up.
        WaitFor([] { return false; }, 50);
        EXPECT_EQ(0, canary.nAfterDeath) << "OnOutput after the runner was gone";
        EXPECT_EQ(0, handles.LeakedOnceSettled());
    }
    EXPECT_EQ(0, g_nTerminatedThreads);
}

INSTANTIATE_TEST_SUITE_P(Runner, ConcurrentExecute,
                         ::testing::Values(RaceCase{"SelfDeleting", 0}, RaceCase{"Kept", RF_KEEP_OBJECT},
                                           RaceCase{"PersistentKept", RF_PERSISTENT | RF_KEEP_OBJECT},
                                           RaceCase{"PersistentSelfDeleting", RF_PERSISTENT}),
                         [](const ::testing::TestParamInfo<RaceCase>& info) {
                             // Becomes part of the test's name, so it must be unique and hold only
                             // letters, digits and underscores.
                             return std::string(info.param.pszName);
                         });

// --- The end of a self-deleting runner meets a stop from another thread ------------

// The host's side of the protocol the header states: one lock, a pointer
// that OnOutput(null) clears under it, and a second thread that stops the
// runner under it only while the pointer is set.
struct Host
{
    CRITICAL_SECTION cs;
    // Read and written under cs once the threads run; null means the runner may no longer be
    // called.
    CommandRunner* pRunner = nullptr;
    HANDLE hEnding = nullptr;  // the end announcement has begun
    Canary canary;
    Host()
    {
        InitializeCriticalSection(&cs);
        hEnding = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~Host()
    {
        ::CloseHandle(hEnding);
        DeleteCriticalSection(&cs);
    }
};

class HostRunner : public CommandRunner
{
public:
    explicit HostRunner(Host& host) : CommandRunner(TRUE, nullptr, RF_NO_OEM), m_host(host) {}
    ~HostRunner() override
    {
        Cleanup();
        InterlockedExchange(&m_host.canary.bAlive, 0);
        InterlockedIncrement(&m_host.canary.nDestroyed);
    }
    void OnOutput(const char* pszChunk) override
    {
        if (!InterlockedCompareExchange(&m_host.canary.bAlive, 0, 0)) InterlockedIncrement(&m_host.canary.nAfterDeath);
        if (pszChunk != nullptr) return;
        // Signalled before taking the lock: a holding stopper waits for this event while it owns
        // the lock, so the other order would deadlock.
        SetEvent(m_host.hEnding);
        // If a stopper owns the lock, the announcement waits here until its call has returned.
        // Once the pointer is cleared, no later stopper can reach the runner.
        EnterCriticalSection(&m_host.cs);
        m_host.pRunner = nullptr;
        LeaveCriticalSection(&m_host.cs);
    }

private:
    Host& m_host;
};

enum class Stop
{
    Kill,
    Release,
};

struct EndCase
{
    const char* pszName;
    Stop stop;
    bool bHoldDuringEnd;  // the stopper holds the lock while the announcement waits for it
    int nRounds;
};

struct Stopper
{
    Host* pHost;
    const EndCase* pCase;
    HANDLE hHolding;  // the stopper holds the lock
    volatile LONG bCalled = 0;

    // With bHoldDuringEnd it makes one pass. Otherwise it loops until it reads null: if it wins,
    // the first pass stops the runner and clears the pointer, and the second reads null and
    // returns; if the end wins, it returns with bCalled still 0.
    static DWORD WINAPI Run(LPVOID p)
    {
        Stopper* pStopper = static_cast<Stopper*>(p);
        Host& host = *pStopper->pHost;
        for (;;)
        {
            EnterCriticalSection(&host.cs);
            if (pStopper->pCase->bHoldDuringEnd)
            {
                SetEvent(pStopper->hHolding);
                // Keeps the lock until the announcement has begun, so the stop below runs while
                // OnOutput is stuck on that lock. A Kill or Release that waited for the
                // announcement to finish would hang here.
                WaitForSingleObject(host.hEnding, INFINITE);
            }
            CommandRunner* pRunner = host.pRunner;
            if (pRunner != nullptr)
            {
                if (pStopper->pCase->stop == Stop::Kill)
                    pRunner->Kill();
                else
                    pRunner->Release();
                // The runner may be gone after the call, so the pointer is cleared before the lock
                // is given up. The local copy is only compared with null from here on.
                host.pRunner = nullptr;
                InterlockedExchange(&pStopper->bCalled, 1);
            }
            LeaveCriticalSection(&host.cs);
            if (pRunner == nullptr || pStopper->pCase->bHoldDuringEnd) return 0;
        }
    }
};

class SelfDeletingEnd : public ::testing::TestWithParam<EndCase>
{
};

TEST_P(SelfDeletingEnd, StopUnderTheHostsLockIsSafeAndNeverWaitsForTheEnd)
{
    const EndCase& c = GetParam();
    PlatformGuard guard;
    g_nTerminatedThreads = 0;
    guard.ops.TerminateThread = CountedTerminateThread;
    HandleCount handles;
    int nStopped = 0;
    for (int nRound = 0; nRound < c.nRounds; ++nRound)
    {
        SCOPED_TRACE("round " + std::to_string(nRound));
        Host host;
        TestHandle hHolding(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        auto* pRunner = new HostRunner(host);
        // Set before either thread can look at it; a stopper that found null would return without
        // stopping anything.
        host.pRunner = pRunner;
        Stopper stopper{&host, &c, hHolding.get()};
        TestHandle hStopper;
        if (c.bHoldDuringEnd)
        {
            // Started before the launch and waited for until it owns the lock, so the end can't
            // slip past it however short the run is.
            hStopper.reset(CreateThread(nullptr, 0, Stopper::Run, &stopper, 0, nullptr));
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hHolding.get(), 10000));
        }
        ASSERT_TRUE(Launched(*pRunner, Child("hex 6f6b")));
        if (!c.bHoldDuringEnd) hStopper.reset(CreateThread(nullptr, 0, Stopper::Run, &stopper, 0, nullptr));
        ASSERT_NE(nullptr, hStopper);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hStopper.get(), 20000)) << "the stop waited for the end";
        // The runner may be destroyed on another thread after the stopper has returned. It refers
        // to host, so host must not leave scope before then.
        ASSERT_TRUE(WaitFor([&] { return host.canary.nDestroyed != 0; }));
        WaitFor([] { return false; }, 20);
        EXPECT_EQ(1, host.canary.nDestroyed);
        EXPECT_EQ(0, host.canary.nAfterDeath);
        // In the racing cases either side may win, so the number is only recorded at the end; just
        // the held cases demand a stop in every round.
        nStopped += stopper.bCalled;
        if (c.bHoldDuringEnd)
        {
            EXPECT_EQ(1, stopper.bCalled) << "the stop met the announcement";
        }
    }
    EXPECT_EQ(0, g_nTerminatedThreads) << "a stop fell back to TerminateThread";
    EXPECT_EQ(0, handles.LeakedOnceSettled());
    RecordProperty("stopped_by_the_other_thread", nStopped);
}

// Kill and Release, each in both orders. The held cases meet the end by construction and take 3
// rounds; the racing ones depend on timing and take 20.
INSTANTIATE_TEST_SUITE_P(Runner, SelfDeletingEnd,
                         ::testing::Values(EndCase{"KillHeldDuringTheEnd", Stop::Kill, true, 3},
                                           EndCase{"ReleaseHeldDuringTheEnd", Stop::Release, true, 3},
                                           EndCase{"KillRacingTheEnd", Stop::Kill, false, 20},
                                           EndCase{"ReleaseRacingTheEnd", Stop::Release, false, 20}),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                             return std::string(info.param.pszName);
                         });

}  // namespace
