// The output-box sinks against what host code, the user and the platform do
// to the box during a run: a host that takes the sink's procedure out of the
// chain, a stop from another thread in the middle of a batch, a box whose
// thread ends, characters above U+FFFF at the trim, a box changed while
// output flows, and the wakes and timers of the batches failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "helpers/hidden_console_scope.h"
#include "helpers/numbered_lines.h"
#include "helpers/winapi_lambda.h"
#include "runner/box_fixture.h"
#include "runner/run_state.h"
#include "runner/test_support.h"

namespace {

const DWORD KEPT = RF_KEEP_OBJECT | RF_NO_OEM;

// Each sink the box can have.
struct Sink
{
    const char* pszName;
    DWORD dwFlags;
};
const Sink SINKS[] = {{"PerChunk", 0}, {"Coalescing", RF_COALESCE}};

// A front-end runner that counts the bytes its reader delivered, and whose
// reader can be held once it has delivered a given number of them.
class CountingRunner : public NotifyingRunner
{
public:
    CountingRunner(HWND hBox, DWORD dwFlags) : NotifyingRunner(TRUE, hBox, dwFlags)
    {
        m_hHeld = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_hGoOn = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~CountingRunner() override
    {
        SetEvent(m_hGoOn);
        Cleanup();
        CloseHandle(m_hGoOn);
        CloseHandle(m_hHeld);
    }
    void OnOutput(const char* pszChunk) override
    {
        if (pszChunk != nullptr)
        {
            LONG n = InterlockedExchangeAdd(&m_nBytes, static_cast<LONG>(std::strlen(pszChunk)));
            if (m_nHoldAt > 0 && n < m_nHoldAt && n + static_cast<LONG>(std::strlen(pszChunk)) >= m_nHoldAt)
            {
                SetEvent(m_hHeld);
                WaitForSingleObject(m_hGoOn, 60000);
            }
        }
        NotifyingRunner::OnOutput(pszChunk);
    }
    LONG Bytes() const { return InterlockedCompareExchange(const_cast<volatile LONG*>(&m_nBytes), 0, 0); }
    // Before the launch: the reader waits in OnOutput once it has delivered
    // nBytes, until GoOn.
    void HoldAt(LONG nBytes) { m_nHoldAt = nBytes; }
    bool Held() const { return WaitForSingleObject(m_hHeld, 0) == WAIT_OBJECT_0; }
    void GoOn() { SetEvent(m_hGoOn); }

private:
    volatile LONG m_nBytes = 0;
    LONG m_nHoldAt = 0;
    HANDLE m_hHeld;
    HANDLE m_hGoOn;
};

// Empty when strBox is what the per-chunk sink leaves of strAll in a box of
// dwLimit: its newest characters, in order, within the two trim steps the
// sink swings by below the limit; otherwise what is wrong.
std::string NewestOutputFault(const std::string& strBox, const std::string& strAll, DWORD dwLimit)
{
    if (strBox.size() > dwLimit) return "the box holds " + std::to_string(strBox.size()) + " > its limit";
    const size_t nLeast = strAll.size() < dwLimit ? strAll.size() : dwLimit - 3 * RUNNER_TRIM_STEP;
    if (strBox.size() < nLeast) return "the box holds only " + std::to_string(strBox.size()) + " characters";
    if (strAll.compare(strAll.size() - strBox.size(), strBox.size(), strBox) != 0)
        return "the box is not the newest output: it starts with \"" + strBox.substr(0, 40) + "\"";
    return std::string();
}

// Pumps this thread's messages for a while: anything still due would come.
void PumpFor(DWORD dwMs)
{
    const DWORD dwStart = GetTickCount();
    WaitFor([&] { return GetTickCount() - dwStart >= dwMs; }, dwMs + 1000);
}

// --- A host that puts back the procedure it saved -----------------------------

// The host's procedure on the box, put on before the first coalescing run;
// the sink's goes in front of it then.
WNDPROC g_pfnSaved = nullptr;

LRESULT CALLBACK HostBoxProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    return CallWindowProcA(g_pfnSaved, hWnd, uMsg, wParam, lParam);
}

void HostSubclasses(HWND hBox)
{
    const LONG_PTR nHost = reinterpret_cast<LONG_PTR>(HostBoxProc);
    g_pfnSaved = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(hBox, GWLP_WNDPROC, nHost));
}

// What a host does that "restores" its subclass: the sink's procedure, in
// front of the host's, is cut out with it.
void HostPutsBack(HWND hBox) { SetWindowLongPtrA(hBox, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_pfnSaved)); }

struct PutBackCase
{
    const char* pszName;
    bool bBetweenRuns;  // put back after a first run, else in the handler of the run's first batch
    bool bDestroyBox;   // and then the box is destroyed, while the output flows
};

volatile LONG g_bPutBack = 0;

class HostPutsBackItsProcedure : public ::testing::TestWithParam<PutBackCase>
{
};

TEST_P(HostPutsBackItsProcedure, RunEndsAndTheBoxGetsItsOutput)
{
    const PutBackCase& c = GetParam();
    HandleCount handles;
    OutputBox box;
    HostSubclasses(box.Box());
    {
        CountingRunner runner(box.Box(), KEPT | RF_COALESCE);
        std::string strAll;
        if (c.bBetweenRuns)
        {
            ASSERT_TRUE(Launched(runner, Child("bytes 100")));
            ASSERT_TRUE(WaitFor([&] { return box.Done().size() == 1 && !runner.IsReaderActive(); }));
            HostPutsBack(box.Box());
            strAll = NumberedLines(100);
        }
        g_bPutBack = 0;
        if (!c.bBetweenRuns)
        {
            // Right after the first batch, so that the rest of the output
            // needs batches that the sink's procedure no longer gets.
            OutputBox::s_pfnOnChange = [](HWND hBox) {
                if (InterlockedExchange(&g_bPutBack, 1) == 0) HostPutsBack(hBox);
            };
        }
        ASSERT_TRUE(Launched(runner, Child("bytes 3000000")));
        strAll += NumberedLines(3000000);
        if (!c.bBetweenRuns)
        {
            ASSERT_TRUE(WaitFor([&] { return g_bPutBack != 0; }));
            if (c.bDestroyBox) DestroyWindow(box.Box());
        }
        // The run ends by itself, within the bound once the box is gone.
        ASSERT_TRUE(WaitFor([&] { return !runner.IsReaderActive(); }, 30000)) << "the run never ended";
        if (!c.bDestroyBox)
        {
            EXPECT_EQ(size_t(c.bBetweenRuns ? 2 : 1), box.Done().size());
            EXPECT_EQ("", NewestOutputFault(box.Text(), strAll, 32766));
        }
    }
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, HostPutsBackItsProcedure,
    ::testing::Values(PutBackCase{"BetweenRuns", true, false}, PutBackCase{"DuringTheRun", false, false},
                      PutBackCase{"DuringTheRunThenTheBoxIsDestroyed", false, true}),
    [](const ::testing::TestParamInfo<PutBackCase>& info) { return std::string(info.param.pszName); });

// --- Kill from another thread in the middle of a batch ------------------------

// Every message of the run that reaches a window of the box's thread after
// the killer's Kill has returned.
volatile LONG g_bKillReturned = 0;
volatile LONG g_nAfterKill = 0;
volatile LONG g_bArmed = 0;       // the next landing handler lets the killer go
HANDLE g_hLanded = nullptr;       // set by the handler the Kill lands in
HANDLE g_hKillReturned = nullptr;  // set by the killer once Kill has returned
UINT g_uLandIn = 0;               // WM_RUNNER_TRIMMED, or WM_COMMAND for the batch's EN_CHANGE

void Arrived(UINT uMsg)
{
    if (InterlockedCompareExchange(&g_bKillReturned, 0, 0)) InterlockedIncrement(&g_nAfterKill);
    if (uMsg == g_uLandIn && InterlockedExchange(&g_bArmed, 0))
    {
        // The Kill comes while this thread is inside the batch, and may
        // return before the batch goes on (a Kill that waits for the batch
        // returns after this bound).
        SetEvent(g_hLanded);
        WaitForSingleObject(g_hKillReturned, 500);
    }
}

LRESULT CALLBACK RecordingBoxProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_RUNNER_TRIMMED) Arrived(uMsg);
    return CallWindowProcA(g_pfnSaved, hWnd, uMsg, wParam, lParam);
}

struct Landing
{
    const char* pszName;
    UINT uMsg;
};

class KillInsideABatch : public ::testing::TestWithParam<Landing>
{
};

TEST_P(KillInsideABatch, NothingReachesAWindowAfterKillReturns)
{
    HandleCount handles;
    TestHandle hLanded(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    TestHandle hReturned(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    g_hLanded = hLanded.get();
    g_hKillReturned = hReturned.get();
    g_uLandIn = GetParam().uMsg;
    for (int nRound = 0; nRound < 4; ++nRound)
    {
        OutputBox box;
        g_pfnSaved = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrA(box.Box(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(RecordingBoxProc)));
        OutputBox::s_pfnOnChange = [](HWND) { Arrived(WM_COMMAND); };
        OutputBox::s_pfnOnDone = [](WPARAM) { Arrived(WM_RUNNER_DONE); };
        g_bKillReturned = 0;
        g_nAfterKill = 0;
        CountingRunner runner(box.Box(), KEPT | RF_COALESCE);
        // A full box, so that every batch trims.
        SetWindowTextA(box.Box(), std::string(32766, 'x').c_str());
        ASSERT_TRUE(Launched(runner, Child("flood")));
        // Some batches in, then the Kill lands in the next one's message.
        ASSERT_TRUE(WaitFor([&] { return runner.Bytes() > 100000 * (nRound + 1); }));
        g_bArmed = 1;
        TestHandle hKiller(CreateThread(
            nullptr, 0,
            [](LPVOID p) TEST_WINAPI -> DWORD {
                if (WaitForSingleObject(g_hLanded, 20000) != WAIT_OBJECT_0) return 1;
                static_cast<CountingRunner*>(p)->Kill();
                InterlockedExchange(&g_bKillReturned, 1);
                SetEvent(g_hKillReturned);
                return 0;
            },
            &runner, 0, nullptr));
        ASSERT_TRUE(hKiller != nullptr);
        ASSERT_TRUE(WaitFor([&] { return WaitForSingleObject(hKiller.get(), 0) == WAIT_OBJECT_0; }, 30000));
        DWORD dwKiller = 1;
        GetExitCodeThread(hKiller.get(), &dwKiller);
        ASSERT_EQ(0u, dwKiller) << "no batch message came";
        PumpFor(300);  // anything of the run still due would arrive now
        EXPECT_EQ(0, g_nAfterKill) << "round " << nRound << ": messages after Kill returned";
    }
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

INSTANTIATE_TEST_SUITE_P(Sinks, KillInsideABatch,
                         ::testing::Values(Landing{"InItsTrimNotification", WM_RUNNER_TRIMMED},
                                           Landing{"InItsChangeNotification", WM_COMMAND}),
                         [](const ::testing::TestParamInfo<Landing>& info) { return std::string(info.param.pszName); });

// --- The box's thread ends -----------------------------------------------------

volatile LONG g_nWakesAfterEnd = 0;
volatile LONG g_bBoxThreadEnded = 0;

BOOL WINAPI CountingPost(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_RUNNER_BATCH && InterlockedCompareExchange(&g_bBoxThreadEnded, 0, 0))
        InterlockedIncrement(&g_nWakesAfterEnd);
    return PostMessageA(hWnd, uMsg, wParam, lParam);
}

struct BoxOnItsThread
{
    OutputBox* pBox;
    HANDLE hReady;
    HANDLE hEnd;
};

// Output for a box that is gone is thrown away as it comes: no model of it,
// no wake per chunk that can only fail.
TEST(Sinks, BoxWhoseThreadEndedCostsNothing)
{
    PlatformGuard guard;
    guard.ops.PostMessageA = CountingPost;
    g_nWakesAfterEnd = 0;
    g_bBoxThreadEnded = 0;
    TestHandle hReady(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    TestHandle hEnd(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    BoxOnItsThread bt = {nullptr, hReady.get(), hEnd.get()};
    TestHandle hThread(CreateThread(
        nullptr, 0,
        [](LPVOID p) TEST_WINAPI -> DWORD {
            BoxOnItsThread* pBt = static_cast<BoxOnItsThread*>(p);
            pBt->pBox = new OutputBox;
            SetEvent(pBt->hReady);
            WaitFor([&] { return WaitForSingleObject(pBt->hEnd, 0) == WAIT_OBJECT_0; }, 60000);
            return 0;
        },
        &bt, 0, nullptr));
    ASSERT_TRUE(hThread != nullptr);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hReady.get(), 20000));
    {
        CommandRunner runner(TRUE, bt.pBox->Box(), KEPT | RF_COALESCE);
        ASSERT_TRUE(Launched(runner, Child("bytes 31457280")));
        ASSERT_TRUE(WaitFor([&] { return GetWindowTextLengthA(bt.pBox->Box()) > 0; }));
        // Ended from outside, as a crashing or terminated thread ends: its
        // windows get no WM_NCDESTROY.
        TerminateThread(hThread.get(), 0);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hThread.get(), 20000));
        InterlockedExchange(&g_bBoxThreadEnded, 1);
        // Once the sink has seen the box go, it holds nothing for it.
        EXPECT_TRUE(WaitFor([&] { return RunState::PendingCharsOf(runner) == 0; }, 5000));
        EXPECT_TRUE(WaitFor([&] { return !runner.IsReaderActive(); }, 120000)) << "the run never ended";
        // One wake may find the thread gone, and the reader's end one more.
        EXPECT_LE(g_nWakesAfterEnd, 2);
    }
    SetEvent(hEnd.get());
}

// --- Whole characters at the trim ---------------------------------------------

// Lines of an "a", two emoji and CR LF: seven UTF-16 units, so that the
// trims, 255 units at a time, end at every place within a pair over the run.
const char EMOJI_LINE_HEX[] = "61f09f9880f09f98800d0a";
const wchar_t EMOJI_LINE[] = L"a\xD83D\xDE00\xD83D\xDE00\r\n";
volatile LONG g_nSplitFronts = 0;

bool StartsWithLowSurrogate(HWND hBox)
{
    wchar_t szFront[2] = {};
    return SendMessageW(hBox, WM_GETTEXT, 2, reinterpret_cast<LPARAM>(szFront)) == 1 && szFront[0] >= 0xDC00 &&
           szFront[0] <= 0xDFFF;
}

class WholeCharactersAtTheTrim : public ::testing::TestWithParam<Sink>
{
protected:
    void SetUp() override { ASSERT_TRUE(m_console.Enter()); }
    void TearDown() override { m_console.Leave(); }
    HiddenConsoleScope m_console;
};

// Whole characters at every trim of one run: the box after each change,
// and at the end the newest output.
void TrimsWholeCharacters(DWORD dwSink, int nLead)
{
    ASSERT_TRUE(SetConsoleOutputCP(65001));
    const DWORD LIMIT = 2000;
    OutputBox box(true);
    SendMessageW(box.Box(), EM_SETLIMITTEXT, LIMIT, 0);
    const std::wstring strLead(static_cast<size_t>(nLead), L'x');
    SetWindowTextW(box.Box(), strLead.c_str());
    g_nSplitFronts = 0;
    // The box as the user sees it after each change.
    OutputBox::s_pfnOnChange = [](HWND hBox) {
        if (StartsWithLowSurrogate(hBox)) InterlockedIncrement(&g_nSplitFronts);
    };
    CountingRunner runner(box.Box(), RF_KEEP_OBJECT | RF_UNICODE_BOX | dwSink);
    const int LINES = 3000;
    ASSERT_TRUE(Launched(runner, Child("repeat " + std::to_string(LINES) + " " + EMOJI_LINE_HEX)));
    ASSERT_TRUE(WaitFor([&] { return box.Done().size() == 1; }, 60000));
    EXPECT_EQ(0, g_nSplitFronts) << "the box started with half a character";
    const std::wstring strBox = box.WideText();
    std::wstring strAll = strLead;
    for (int i = 0; i < LINES; ++i) strAll += EMOJI_LINE;
    ASSERT_LE(strBox.size(), size_t(LIMIT));
    EXPECT_GT(strBox.size(), size_t(LIMIT - 3 * RUNNER_TRIM_STEP));
    EXPECT_FALSE(StartsWithLowSurrogate(box.Box()));
    EXPECT_EQ(0, strAll.compare(strAll.size() - strBox.size(), strBox.size(), strBox)) << "not the newest output";
}

TEST_P(WholeCharactersAtTheTrim, NeverSplitsASurrogatePair)
{
    // Characters in the box before the run, a line's worth of starts: where
    // the first trim ends, and with it every later one.
    for (int nLead = 0; nLead < 7; ++nLead)
    {
        SCOPED_TRACE(nLead);
        TrimsWholeCharacters(GetParam().dwFlags, nLead);
    }
}

INSTANTIATE_TEST_SUITE_P(Sinks, WholeCharactersAtTheTrim, ::testing::ValuesIn(SINKS),
                         [](const ::testing::TestParamInfo<Sink>& info) { return std::string(info.param.pszName); });

// --- The box changed while output flows ---------------------------------------

struct ChangeCase
{
    const char* pszName;
    void (*pfnChange)(HWND hBox);
    DWORD dwLimitAfter;
};

const ChangeCase CHANGES[] = {
    {"Cleared", [](HWND h) { SetWindowTextA(h, ""); }, 32766},
    {"PartlyDeleted",
     [](HWND h) {
         SendMessageA(h, EM_SETSEL, 0, 10000);
         SendMessageA(h, WM_CLEAR, 0, 0);
     },
     32766},
    {"TypedIntoTheMiddle",
     [](HWND h) {
         const int nMiddle = GetWindowTextLengthA(h) / 2;
         SendMessageA(h, EM_SETSEL, nMiddle, nMiddle);
         for (const char* p = "typed"; *p; ++p) SendMessageA(h, WM_CHAR, static_cast<WPARAM>(*p), 0);
     },
     32766},
    {"LimitLowered", [](HWND h) { SendMessageA(h, EM_SETLIMITTEXT, 4096, 0); }, 4096},
    {"LimitRaised", [](HWND h) { SendMessageA(h, EM_SETLIMITTEXT, 60000, 0); }, 60000},
};

struct ChangedBoxCase
{
    Sink sink;
    ChangeCase change;
    size_t nBytes;  // the flood: the per-chunk sink takes messages per chunk, the coalescing sink ten megabytes
};

class BoxChangedMidFlood : public ::testing::TestWithParam<ChangedBoxCase>
{
};

TEST_P(BoxChangedMidFlood, BoxEndsWithTheNewestOutput)
{
    const ChangedBoxCase& c = GetParam();
    OutputBox box;
    // Full from the start, as after an earlier run, so that the change
    // comes to a full box while the output flows.
    SetWindowTextA(box.Box(), std::string(32766, 'x').c_str());
    CountingRunner runner(box.Box(), KEPT | c.sink.dwFlags);
    // The reader waits a quarter into the flood until the box has changed.
    runner.HoldAt(static_cast<LONG>(c.nBytes / 4));
    ASSERT_TRUE(Launched(runner, Child("bytes " + std::to_string(c.nBytes))));
    ASSERT_TRUE(WaitFor([&] { return runner.Held(); }, 60000));
    c.change.pfnChange(box.Box());
    // What the reader delivers from now on comes after the change.
    const size_t nAfter = c.nBytes - size_t(runner.Bytes());
    runner.GoOn();
    ASSERT_TRUE(WaitFor([&] { return box.Done().size() == 1; }, 120000));
    const std::string strAll = NumberedLines(c.nBytes);
    // A raised limit fills only as far as the output after it goes.
    const DWORD dwFill = static_cast<DWORD>(std::min<size_t>(c.change.dwLimitAfter, 32766 + nAfter));
    EXPECT_EQ("", NewestOutputFault(box.Text(), strAll, dwFill)) << nAfter << " bytes after the change";
    EXPECT_LE(box.Text().size(), size_t(c.change.dwLimitAfter));
}

std::vector<ChangedBoxCase> ChangedBoxCases()
{
    std::vector<ChangedBoxCase> vec;
    for (const Sink& sink : SINKS)
        for (const ChangeCase& change : CHANGES)
            vec.push_back({sink, change, sink.dwFlags & RF_COALESCE ? size_t(10485760) : size_t(250000)});
    return vec;
}

INSTANTIATE_TEST_SUITE_P(Sinks, BoxChangedMidFlood, ::testing::ValuesIn(ChangedBoxCases()),
                         [](const ::testing::TestParamInfo<ChangedBoxCase>& info) {
                             return std::string(info.param.sink.pszName) + info.param.change.pszName;
                         });

// --- Wakes and timers that fail -----------------------------------------------

UINT_PTR WINAPI NoTimer(HWND, UINT_PTR, UINT, TIMERPROC)
{
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return 0;
}

BOOL WINAPI NoPostedBatch(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_RUNNER_BATCH)
    {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    return PostMessageA(hWnd, uMsg, wParam, lParam);
}

struct FailureCase
{
    const char* pszName;
    void (*pfnInject)(PlatformOps& ops);
};

class BatchWakeFails : public ::testing::TestWithParam<FailureCase>
{
};

// The box still fills while the output flows, and the run ends with all of
// it in the box.
TEST_P(BatchWakeFails, BoxFillsAndTheRunEnds)
{
    PlatformGuard guard;
    GetParam().pfnInject(guard.ops);
    HandleCount handles;
    {
        OutputBox box;
        CountingRunner runner(box.Box(), KEPT | RF_COALESCE);
        // Output that never ends fills the box while it flows.
        ASSERT_TRUE(Launched(runner, Child("flood")));
        EXPECT_TRUE(WaitFor([&] { return GetWindowTextLengthA(box.Box()) > 32766 - 3 * RUNNER_TRIM_STEP; }, 30000))
            << "the box did not fill";
        runner.Kill();
        // Output that ends is all in the box, and the run ends.
        const size_t nBytes = 200000;
        SetWindowTextA(box.Box(), "");
        ASSERT_TRUE(Launched(runner, Child("bytes " + std::to_string(nBytes))));
        ASSERT_TRUE(WaitFor([&] { return box.Done().size() == 1; }, 60000)) << "the run never ended";
        EXPECT_EQ("", NewestOutputFault(box.Text(), NumberedLines(nBytes), 32766));
    }
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, BatchWakeFails,
    ::testing::Values(FailureCase{"NoTimer", [](PlatformOps& ops) { ops.SetTimer = NoTimer; }},
                      FailureCase{"NoPostedWake", [](PlatformOps& ops) { ops.PostMessageA = NoPostedBatch; }}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.pszName); });

}  // namespace
