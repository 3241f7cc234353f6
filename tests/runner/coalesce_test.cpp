// The coalescing output-box sink against real children and a real box: it
// leaves the box exactly as the per-chunk sink would, announces the end only
// after the last output is in, inserts nothing after a stop, and holds no
// more output than the box can show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "helpers/winapi_lambda.h"
#include "helpers/numbered_lines.h"
#include "runner/box_fixture.h"
#include "runner/code_page_run.h"
#include "runner/run_state.h"
#include "runner/test_support.h"

namespace {

// A coalescing front-end runner that also keeps every chunk its sink was
// given, so the same chunks can be put through the per-chunk sink.
class RecordingRunner : public NotifyingRunner
{
public:
    RecordingRunner(HWND hBox, DWORD dwFlags) : NotifyingRunner(TRUE, hBox, dwFlags)
    {
        InitializeCriticalSection(&m_cs);
        m_hOutputEnded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~RecordingRunner() override
    {
        Cleanup();
        CloseHandle(m_hOutputEnded);
        DeleteCriticalSection(&m_cs);
    }
    void OnOutput(const char* pszChunk) override
    {
        if (pszChunk != nullptr)
        {
            EnterCriticalSection(&m_cs);
            m_vecChunks.emplace_back(pszChunk);
            m_nBytes += m_vecChunks.back().size();
            LeaveCriticalSection(&m_cs);
        }
        else
        {
            SetEvent(m_hOutputEnded);  // the output is in the box
        }
        NotifyingRunner::OnOutput(pszChunk);
    }
    std::vector<std::string> Chunks()
    {
        EnterCriticalSection(&m_cs);
        std::vector<std::string> vec = m_vecChunks;
        LeaveCriticalSection(&m_cs);
        return vec;
    }
    // Bytes the reader has delivered so far.
    size_t Bytes()
    {
        EnterCriticalSection(&m_cs);
        size_t n = m_nBytes;
        LeaveCriticalSection(&m_cs);
        return n;
    }
    size_t ChunkCount()
    {
        EnterCriticalSection(&m_cs);
        size_t n = m_vecChunks.size();
        LeaveCriticalSection(&m_cs);
        return n;
    }
    HANDLE m_hOutputEnded;

private:
    CRITICAL_SECTION m_cs;
    std::vector<std::string> m_vecChunks;
    size_t m_nBytes = 0;
};

const DWORD COALESCING = RF_KEEP_OBJECT | RF_NO_OEM | RF_COALESCE;

std::string g_strTextAtDone;
HWND g_hDoneBox = nullptr;

// What the per-chunk sink leaves in a box of this limit from these chunks,
// without prefixes: before each chunk the oldest 255 characters go once the
// box is within 255 of its limit, and more until the chunk fits.
std::string PerChunkBox(const std::vector<std::string>& vecChunks, size_t nLimit)
{
    std::string strBox;
    for (const std::string& s : vecChunks)
    {
        if (strBox.size() > nLimit - RUNNER_TRIM_STEP) strBox.erase(0, RUNNER_TRIM_STEP);
        while (!strBox.empty() && strBox.size() + s.size() > nLimit) strBox.erase(0, RUNNER_TRIM_STEP);
        strBox.append(s, 0, nLimit - strBox.size());
    }
    return strBox;
}

struct SameTextCase
{
    const char* pszName;
    const char* pszArgs;  // the helper child's
    DWORD dwExtraFlags;
    // The per-chunk sink itself on a real box; too slow where the box holds
    // one long line (each change measures the whole line) or for megabytes,
    // so those are compared with its rule.
    bool bRealPerChunk;
    // The reader converts from the OEM code page and keeps double-byte
    // characters whole across chunks.
    bool bConvert;
};

class CoalescedText : public ::testing::TestWithParam<SameTextCase>
{
};

// Room for one runner at a time: the coalescing runner, then the per-chunk
// runner that replays its chunks. A prefix tag names its runner by address,
// so only a runner at the same address tags lines alike, and the two boxes
// can be compared byte for byte wherever their trims cut (inside a line or
// inside a tag, which depends on the length of the address).
struct RunnerRoom
{
    alignas(RecordingRunner) alignas(CommandRunner) unsigned char
        m_bytes[sizeof(RecordingRunner) > sizeof(CommandRunner) ? sizeof(RecordingRunner) : sizeof(CommandRunner)];
};

TEST_P(CoalescedText, BoxEndsAsThePerChunkSinkLeavesIt)
{
    const SameTextCase& c = GetParam();
    HandleCount handles;
    OutputBox box;
    g_hDoneBox = box.Box();
    g_strTextAtDone = "(no end announced)";
    OutputBox::s_pfnOnDone = [](WPARAM) {
        int n = GetWindowTextLengthA(g_hDoneBox);
        std::string str(static_cast<size_t>(n) + 1, '\0');
        str.resize(static_cast<size_t>(GetWindowTextA(g_hDoneBox, &str[0], n + 1)));
        g_strTextAtDone = str;
    };
    std::unique_ptr<RunnerRoom> pRoom(new RunnerRoom);
    auto* pRunner = new (pRoom->m_bytes)
        RecordingRunner(box.Box(), (COALESCING | c.dwExtraFlags) & ~(c.bConvert ? DWORD(RF_NO_OEM) : 0));
    ASSERT_TRUE(Launched(*pRunner, Child(c.pszArgs)));
    ASSERT_TRUE(WaitFor([&] { return !box.Done().empty() && !pRunner->IsReaderActive(); }, 120000));
    const std::string strCoalesced = box.Text();
    const size_t nLimit = static_cast<size_t>(SendMessageA(box.Box(), EM_GETLIMITTEXT, 0, 0));
    // Everything was in the box when the end was announced.
    EXPECT_EQ(strCoalesced, g_strTextAtDone);
    const std::string strTag = TagOf(pRunner);
    const std::vector<std::string> vecChunks = pRunner->Chunks();
    pRunner->~RecordingRunner();
    ASSERT_FALSE(vecChunks.empty());

    // The same chunks, one by one, through the per-chunk sink of a runner in
    // the same place into a box of its own (out of sight: only its text
    // matters here).
    std::string strExpected;
    if (c.bRealPerChunk)
    {
        OutputBox reference;
        auto* pPerChunk =
            new (pRoom->m_bytes) CommandRunner(TRUE, reference.Box(), RF_KEEP_OBJECT | RF_NO_OEM | c.dwExtraFlags);
        for (const std::string& s : vecChunks) pPerChunk->OnOutput(s.c_str());
        pPerChunk->~CommandRunner();
        strExpected = reference.Text();
        // The rule counts bytes; a double-byte box counts characters.
        if (!(c.dwExtraFlags & RF_PREFIX_LINES) && !IsDBCSLeadByte('\x82'))
        {
            EXPECT_EQ(strExpected, PerChunkBox(vecChunks, nLimit)) << "the rule is not the sink's";
        }
    }
    else
    {
        strExpected = PerChunkBox(vecChunks, nLimit);
    }
    if (c.dwExtraFlags & RF_PREFIX_LINES)
    {
        // Every whole line is tagged, also where the reader cut its CR LF.
        size_t nUntagged = 0;
        size_t nPos = strCoalesced.find("\r\n");
        while (nPos != std::string::npos && nPos + 2 < strCoalesced.size())
        {
            if (strCoalesced.compare(nPos + 2, strTag.size(), strTag) != 0) ++nUntagged;
            nPos = strCoalesced.find("\r\n", nPos + 2);
        }
        EXPECT_EQ(0u, nUntagged);
    }
    EXPECT_EQ(strExpected.size(), strCoalesced.size());
    EXPECT_TRUE(strExpected == strCoalesced) << "first difference at "
                                             << std::mismatch(strExpected.begin(), strExpected.end(),
                                                              strCoalesced.begin(), strCoalesced.end())
                                                        .first -
                                                    strExpected.begin()
                                             << "\nexpected: " << strExpected.substr(0, 100)
                                             << "\ncoalesced: " << strCoalesced.substr(0, 100);
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

INSTANTIATE_TEST_SUITE_P(
    Runner, CoalescedText,
    ::testing::Values(SameTextCase{"Short", "bytes 100", 0, true, false},
                      SameTextCase{"TwoHundredKilobytes", "bytes 204800", 0, true, false},
                      SameTextCase{"TwoMegabytes", "bytes 2097152", 0, false, false},
                      SameTextCase{"OneMegabyteLineWithoutBreak", "line 1048576", 0, false, false},
                      SameTextCase{"PrefixLinesCutAcrossReads", "bytes 300000", RF_PREFIX_LINES, true, false},
                      SameTextCase{"DoubleByteLines", "kana 150000", 0, true, true},
                      SameTextCase{"DoubleByteLinesPrefixed", "kana 150000", RF_PREFIX_LINES, true, true}),
    [](const ::testing::TestParamInfo<SameTextCase>& info) { return std::string(info.param.pszName); });

// Pumps this thread's messages for a while, as an idle user interface would.
void PumpFor(DWORD dwMs)
{
    const DWORD dwStart = GetTickCount();
    WaitFor([&] { return GetTickCount() - dwStart >= dwMs; }, dwMs + 1000);
}

TEST(Coalesce, KillMidFloodInsertsNothingAfterwards)
{
    HandleCount handles;
    OutputBox box;
    auto* pRunner = new RecordingRunner(box.Box(), COALESCING);
    ASSERT_TRUE(Launched(*pRunner, Child("flood")));
    // Well into the flood, with output pending for the box.
    ASSERT_TRUE(WaitFor([&] { return pRunner->ChunkCount() > 2000 && box.Text().size() > 0; }));
    pRunner->Kill();  // kept: the runner stays
    const std::string strAtKill = box.Text();
    PumpFor(300);  // any batch still due would run now
    EXPECT_EQ(strAtKill, box.Text());
    EXPECT_TRUE(box.Done().empty());
    delete pRunner;
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

// While the box's thread does not get to the box at all, the output that
// waits for it stays within what the box can show.
TEST(Coalesce, PendingOutputStaysBoundedDuringATenMegabyteFlood)
{
    OutputBox box;
    const size_t nLimit = static_cast<size_t>(SendMessageA(box.Box(), EM_GETLIMITTEXT, 0, 0));
    auto* pRunner = new RecordingRunner(box.Box(), COALESCING);
    ASSERT_TRUE(Launched(*pRunner, Child("bytes 10485760")));
    size_t nPeak = 0;
    const DWORD dwStart = GetTickCount();
    // No messages handled here until the reader has read all of it: the end
    // itself waits for the box.
    while (pRunner->Bytes() < 10485760u && GetTickCount() - dwStart < 120000)
    {
        Sleep(2);
        nPeak = std::max(nPeak, RunState::PendingCharsOf(*pRunner));
    }
    ASSERT_EQ(10485760u, pRunner->Bytes()) << "the flood was not read";
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(pRunner->m_hOutputEnded, 0)) << "the end came before the box had it";
    EXPECT_TRUE(pRunner->IsRunning()) << "the output still waits for the box";
    EXPECT_GT(nPeak, 0u);
    // Never more than the box can show.
    EXPECT_LE(nPeak, nLimit);
    ASSERT_TRUE(WaitFor([&] { return !box.Done().empty(); }));
    // The box ends with the flood's last lines.
    std::string strText = box.Text();
    EXPECT_LE(strText.size(), nLimit);
    EXPECT_GT(strText.size(), nLimit - 2 * RUNNER_TRIM_STEP);
    delete pRunner;
}


// The last characters of everything the reader delivered.
std::string TailOf(const std::vector<std::string>& vecChunks, size_t nChars)
{
    std::string str;
    for (size_t i = vecChunks.size(); i-- > 0 && str.size() < nChars;) str.insert(0, vecChunks[i]);
    return str.size() > nChars ? str.substr(str.size() - nChars) : str;
}

bool EndsWith(const std::string& str, const std::string& strEnd)
{
    return str.size() >= strEnd.size() && str.compare(str.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
}

DWORD g_dwFull, g_dwLowest;
bool g_bFull;
int g_nSamples;

// Once the box is full it stays full: what a batch trims, the text it
// inserts makes up for, and nothing waits to be inserted after trimming.
// The per-chunk sink itself swings by up to two trim steps. The box is full
// before the flood begins (as after an earlier run), so that every batch of
// the flood is checked, however few the reader's speed leaves while output
// flows.
TEST(Coalesce, BoxNeverGetsShorterOnceFullDuringATenMegabyteFlood)
{
    HandleCount handles;
    OutputBox box;
    const DWORD dwLimit = static_cast<DWORD>(SendMessageA(box.Box(), EM_GETLIMITTEXT, 0, 0));
    const DWORD dwFull = dwLimit - 3 * RUNNER_TRIM_STEP;
    SetWindowTextA(box.Box(), std::string(dwLimit, 'x').c_str());
    auto* pRunner = new RecordingRunner(box.Box(), COALESCING);
    ASSERT_TRUE(Launched(*pRunner, Child("bytes 10485760")));
    g_dwFull = dwFull;
    g_bFull = false;
    g_dwLowest = dwLimit;
    g_nSamples = 0;
    // A batch tells its change once it is done: the box's length after
    // each batch.
    OutputBox::s_pfnOnChange = [](HWND hBox) {
        DWORD dwLen = static_cast<DWORD>(GetWindowTextLengthA(hBox));
        if (dwLen >= g_dwFull) g_bFull = true;
        if (g_bFull)
        {
            ++g_nSamples;
            if (dwLen < g_dwLowest) g_dwLowest = dwLen;
        }
    };
    ASSERT_TRUE(WaitFor([&] { return !box.Done().empty(); }, 120000));
    const bool bFull = g_bFull;
    const int nSamples = g_nSamples;
    const DWORD dwLowest = g_dwLowest;
    EXPECT_TRUE(bFull);
    // Each batch checked: at least one before the last (while output flows
    // they leave the thread free between them, and once it has ended a few
    // carry the whole box, so there are only a handful).
    EXPECT_GE(nSamples, 2);
    EXPECT_GE(dwLowest, dwFull) << "the box fell to " << dwLowest << " characters after it was full";
    EXPECT_TRUE(EndsWith(box.Text(), NumberedLines(10485760).substr(10485760 - 4096)));
    delete pRunner;
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

// --- A box that gets slower while output flows ----------------------------------

// The sink's clock runs ahead of the real one by what the box says its
// insertions cost on top of their own, so that the test decides how much
// slower the box gets than the sink has measured.
volatile LONG64 g_llClockAhead = 0;

BOOL WINAPI ClockAhead(LARGE_INTEGER* pli)
{
    const BOOL bOk = QueryPerformanceCounter(pli);
    pli->QuadPart += InterlockedCompareExchange64(&g_llClockAhead, 0, 0);
    return bOk;
}

double AheadMs()
{
    LARGE_INTEGER liFreq, liNow;
    QueryPerformanceFrequency(&liFreq);
    ClockAhead(&liNow);
    return static_cast<double>(liNow.QuadPart) * 1000.0 / static_cast<double>(liFreq.QuadPart);
}

// The box's thread only.
WNDPROC g_pfnEdit;
double g_dExtraMsPerChar;  // what each inserted character costs on top
double g_dBatchStart;      // by the clock above, at the batch's first change; 0 before it
double g_dInsertMs;        // the batch's insertions of text, by that clock
size_t g_nInserted;

LRESULT CALLBACK SlowingBoxProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg != EM_REPLACESEL) return CallWindowProcA(g_pfnEdit, hWnd, uMsg, wParam, lParam);
    const double dStart = AheadMs();
    if (g_dBatchStart == 0) g_dBatchStart = dStart;
    const LRESULT nResult = CallWindowProcA(g_pfnEdit, hWnd, uMsg, wParam, lParam);
    const size_t nChars = std::strlen(reinterpret_cast<const char*>(lParam));
    if (nChars == 0) return nResult;  // a trim
    LARGE_INTEGER liFreq;
    QueryPerformanceFrequency(&liFreq);
    InterlockedExchangeAdd64(&g_llClockAhead,
                             static_cast<LONG64>(g_dExtraMsPerChar * nChars * liFreq.QuadPart / 1000.0));
    g_dInsertMs += AheadMs() - dStart;
    g_nInserted += nChars;
    return nResult;
}

enum { MEASURED_BATCHES = 4, SLOW_BATCHES = 6 };
int g_nBatches;
double g_dMeasuredMs, g_dWorstSlowMs;
size_t g_nMeasuredChars;

// While output flows, the box becomes four times slower than the sink has
// measured it (as when its thread loses its core to the reader and the
// child): the batch that finds out ends within a frame all the same, by the
// clock, rather than taking four times its time. The box is full, so every
// piece trims too.
TEST(Coalesce, BatchEndsInTimeWhenTheBoxGetsSlower)
{
    HandleCount handles;
    PlatformGuard guard;
    guard.ops.QueryPerformanceCounter = ClockAhead;
    OutputBox box;
    g_pfnEdit = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(box.Box(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SlowingBoxProc)));
    SetWindowTextA(box.Box(), NumberedLines(32766).c_str());
    g_dExtraMsPerChar = g_dBatchStart = g_dInsertMs = g_dMeasuredMs = g_dWorstSlowMs = 0;
    g_nInserted = g_nMeasuredChars = 0;
    g_nBatches = 0;
    // A batch tells its change once, when it is done.
    OutputBox::s_pfnOnChange = [](HWND) {
        if (g_dBatchStart == 0) return;
        const double dBatchMs = AheadMs() - g_dBatchStart;
        if (g_nBatches < MEASURED_BATCHES)
        {
            g_dMeasuredMs += g_dInsertMs;
            g_nMeasuredChars += g_nInserted;
        }
        else if (dBatchMs > g_dWorstSlowMs)
        {
            g_dWorstSlowMs = dBatchMs;
        }
        // From the next batch on, each character costs four times what it did.
        if (++g_nBatches == MEASURED_BATCHES && g_nMeasuredChars > 0)
            g_dExtraMsPerChar = 3 * g_dMeasuredMs / static_cast<double>(g_nMeasuredChars);
        g_dBatchStart = g_dInsertMs = 0;
        g_nInserted = 0;
    };
    RecordingRunner runner(box.Box(), COALESCING);
    ASSERT_TRUE(Launched(runner, Child("flood")));
    const bool bBatches = WaitFor([&] { return g_nBatches >= MEASURED_BATCHES + SLOW_BATCHES; }, 60000);
    // What is still pending goes in at once on the stop, which is not a batch.
    OutputBox::s_pfnOnChange = nullptr;
    runner.Kill();
    ASSERT_TRUE(bBatches) << g_nBatches << " batches";
    ASSERT_GT(g_dExtraMsPerChar, 0);
    EXPECT_LT(g_dWorstSlowMs, 16.0) << "a batch took " << g_dWorstSlowMs << " ms, each character "
                                    << 1000 * g_dExtraMsPerChar << " us more than the "
                                    << 1000 * g_dExtraMsPerChar / 3 << " us the sink had measured";
    runner.Cleanup();
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

// Kill or Cleanup on the box's thread while output waits for the box: what
// the reader had delivered is in the box, the last lines first of all, and
// nothing comes after.
class StopOnTheBoxThread : public ::testing::TestWithParam<bool>
{
};

TEST_P(StopOnTheBoxThread, KeepsWhatTheReaderDelivered)
{
    HandleCount handles;
    OutputBox box;
    auto* pRunner = new RecordingRunner(box.Box(), COALESCING);
    ASSERT_TRUE(Launched(*pRunner, Child("flood")));
    ASSERT_TRUE(WaitFor([&] { return pRunner->ChunkCount() > 2000 && box.Text().size() > 0; }));
    // The box's thread busy elsewhere: output piles up for the box.
    ASSERT_TRUE(WaitWithoutPumping([&] { return RunState::PendingCharsOf(*pRunner) > 0; }))
        << "no output waited for the box";
    if (GetParam())
        pRunner->Kill();  // kept: the runner stays
    else
        pRunner->Cleanup();
    const std::string strAtKill = box.Text();
    // The reader may have been stopped between recording a chunk and
    // handing it to the sink: that chunk never reached the sink.
    std::vector<std::string> vecChunks = pRunner->Chunks();
    const std::string strAll = TailOf(vecChunks, 4096);
    vecChunks.pop_back();
    const std::string strAllButLast = TailOf(vecChunks, 4096);
    EXPECT_TRUE(EndsWith(strAtKill, strAll) || EndsWith(strAtKill, strAllButLast))
        << "the box ends with: " << strAtKill.substr(strAtKill.size() > 200 ? strAtKill.size() - 200 : 0);
    EXPECT_GT(strAtKill.size(), 32766u - 3 * RUNNER_TRIM_STEP);
    PumpFor(300);
    EXPECT_EQ(strAtKill, box.Text());
    EXPECT_TRUE(box.Done().empty());
    delete pRunner;
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

INSTANTIATE_TEST_SUITE_P(Coalesce, StopOnTheBoxThread, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Kill" : "Cleanup");
                         });

// Kill from another thread while batches are due on the box's thread, which
// does not pump meanwhile: none of them inserts anything afterwards.
TEST(Coalesce, KillFromAnotherThreadInsertsNothingAfterwards)
{
    HandleCount handles;
    OutputBox box;
    auto* pRunner = new RecordingRunner(box.Box(), COALESCING);
    ASSERT_TRUE(Launched(*pRunner, Child("flood")));
    ASSERT_TRUE(WaitFor([&] { return pRunner->ChunkCount() > 2000 && box.Text().size() > 0; }));
    // Output and a wake wait for this thread.
    ASSERT_TRUE(WaitWithoutPumping([&] { return RunState::PendingCharsOf(*pRunner) > 0; }))
        << "no output waited for the box";
    TestHandle hKiller(CreateThread(
        nullptr, 0,
        [](LPVOID p) TEST_WINAPI -> DWORD {
            static_cast<RecordingRunner*>(p)->Kill();
            return 0;
        },
        pRunner, 0, nullptr));
    ASSERT_TRUE(hKiller != nullptr);
    // Not pumping: the stop must not need the box's thread.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hKiller.get(), 20000));
    const std::string strAtKill = box.Text();
    PumpFor(300);
    EXPECT_EQ(strAtKill, box.Text());
    EXPECT_TRUE(box.Done().empty());
    delete pRunner;
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

// A plain runner with a box: the end comes, by IsRunning and IsReaderActive
// as by OnOutput(null), only once all of the output is in the box, so that
// a Cleanup at that moment loses nothing.
class PlainRunner : public CommandRunner
{
public:
    explicit PlainRunner(HWND hBox) : CommandRunner(TRUE, hBox, COALESCING) {}
    ~PlainRunner() override { Cleanup(); }
    void OnOutput(const char* pszChunk) override
    {
        if (pszChunk == nullptr)
            InterlockedExchange(&m_nLengthAtEnd, GetWindowTextLengthA(m_hOutputBox));  // sent to the box's thread
        CommandRunner::OnOutput(pszChunk);
    }
    volatile LONG m_nLengthAtEnd = -1;
};

TEST(Coalesce, PlainRunnerEndsOnlyOnceItsOutputIsInTheBox)
{
    HandleCount handles;
    OutputBox box;
    PlainRunner runner(box.Box());
    ASSERT_TRUE(Launched(runner, Child("bytes 300000")));
    ASSERT_TRUE(WaitFor([&] { return !runner.IsRunning() && !runner.IsReaderActive(); }, 60000));
    const std::string strAtEnd = box.Text();
    runner.Cleanup();
    EXPECT_TRUE(EndsWith(strAtEnd, NumberedLines(300000).substr(300000 - 8192)));
    EXPECT_GT(strAtEnd.size(), 32766u - 3 * RUNNER_TRIM_STEP);
    EXPECT_EQ(static_cast<LONG>(strAtEnd.size()), runner.m_nLengthAtEnd);
    PumpFor(100);
    EXPECT_EQ(strAtEnd, box.Text());
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

// WaitForEnd on the box's own thread, which then does not pump: the wait
// itself puts the output into the box, and ends.
TEST(Coalesce, WaitForEndOnTheBoxThreadFillsTheBoxAndEnds)
{
    HandleCount handles;
    OutputBox box;
    PlainRunner runner(box.Box());
    ASSERT_TRUE(Launched(runner, Child("bytes 300000")));
    ASSERT_TRUE(runner.WaitForEnd(60000));
    EXPECT_FALSE(runner.IsReaderActive());
    EXPECT_TRUE(EndsWith(box.Text(), NumberedLines(300000).substr(300000 - 8192)));
    runner.Cleanup();
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

// A console host: Execute from a thread with no message loop, the box owned
// by a thread that pumps. All output and the end announcement arrive.
struct Launcher
{
    HWND hBox;
    const char* pszArgs;
    HANDLE hLetGo;       // set by the test: the launcher may destroy its runner
    int nResult = -1;
    std::string strWhy = std::string();  // why the launch failed
};

TEST(Coalesce, ExecuteFromAThreadWithoutAMessageLoopFillsTheBox)
{
    HandleCount handles;
    OutputBox box;
    TestHandle hLetGo(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    Launcher launcher = {box.Box(), "bytes 200000", hLetGo.get(), -1, {}};
    TestHandle hThread(CreateThread(
        nullptr, 0,
        [](LPVOID p) TEST_WINAPI -> DWORD {
            Launcher* pLauncher = static_cast<Launcher*>(p);
            auto* pRunner = new NotifyingRunner(TRUE, pLauncher->hBox, COALESCING);
            pLauncher->nResult = ExecuteRetrying(*pRunner, Child(pLauncher->pszArgs), &pLauncher->strWhy);
            WaitForSingleObject(pLauncher->hLetGo, INFINITE);  // no messages handled here
            delete pRunner;
            return 0;
        },
        &launcher, 0, nullptr));
    ASSERT_TRUE(hThread != nullptr);
    const bool bDone = WaitFor([&] { return !box.Done().empty(); }, 60000);
    SetEvent(hLetGo.get());
    ASSERT_TRUE(WaitFor([&] { return WaitForSingleObject(hThread.get(), 0) == WAIT_OBJECT_0; }));
    EXPECT_EQ(EXEC_OK, launcher.nResult) << launcher.strWhy;
    ASSERT_TRUE(bDone) << "no end announced";
    EXPECT_TRUE(EndsWith(box.Text(), NumberedLines(200000).substr(200000 - 8192)));
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

// The box goes mid-run with a batch due: its thread ends (and with it the
// box) or the box is destroyed. The run ends by itself and leaves nothing.
struct BoxThread
{
    bool bDestroy;            // destroy the box, else just end the thread
    OutputBox* pBox = nullptr;
    HANDLE hReady;            // set once the box exists
    HANDLE hOutputSeen;       // set by the test once output reaches the box
};

class BoxGoes : public ::testing::TestWithParam<bool>
{
};

TEST_P(BoxGoes, RunEndsAndLeaksNothing)
{
    HandleCount handles;
    TestHandle hReady(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    TestHandle hSeen(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    BoxThread bt = {GetParam(), nullptr, hReady.get(), hSeen.get()};
    TestHandle hThread(CreateThread(
        nullptr, 0,
        [](LPVOID p) TEST_WINAPI -> DWORD {
            BoxThread* pBt = static_cast<BoxThread*>(p);
            pBt->pBox = new OutputBox;
            SetEvent(pBt->hReady);
            // Pump until the test has seen output in the box, then stop with
            // whatever is queued.
            WaitFor([&] { return WaitForSingleObject(pBt->hOutputSeen, 0) == WAIT_OBJECT_0; }, 60000);
            if (pBt->bDestroy) DestroyWindow(pBt->pBox->Parent());
            return 0;
        },
        &bt, 0, nullptr));
    ASSERT_TRUE(hThread != nullptr);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hReady.get(), 20000));
    CommandRunner runner(TRUE, bt.pBox->Box(), COALESCING);
    ASSERT_TRUE(Launched(runner, Child("bytes 4000000")));
    ASSERT_TRUE(WaitFor([&] { return GetWindowTextLengthA(bt.pBox->Box()) > 0; }));
    SetEvent(hSeen.get());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hThread.get(), 20000));
    EXPECT_FALSE(IsWindow(bt.pBox->Box()));
    // The output goes on without a box, and the run ends by itself.
    EXPECT_TRUE(WaitFor([&] { return !runner.IsReaderActive(); }, 60000));
    runner.Cleanup();
    delete bt.pBox;  // its windows are gone already
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

INSTANTIATE_TEST_SUITE_P(Coalesce, BoxGoes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "BoxDestroyed" : "ThreadEnds");
                         });

// A batch takes the box out of sight while it changes it, and brings it
// back only if its host did not hide it meanwhile: in the parent's own
// handler of the box's EN_CHANGE, or in a procedure the host put on the
// parent after the run began (which sees the notification before the
// sink's procedure on the parent does).
enum HostHiding
{
    HOST_LEAVES_IT,
    HOST_HIDES_IN_PARENT,
    HOST_HIDES_IN_LATER_SUBCLASS,
};
HWND g_hHiddenBox = nullptr;
WNDPROC g_pfnBeforeHostSubclass = nullptr;
int g_nChanges = 0, g_nChangesOutOfSight = 0;

void HideOnceLong(HWND hBox)
{
    if (g_hHiddenBox == nullptr && GetWindowTextLengthA(hBox) > 10000)
    {
        ShowWindow(hBox, SW_HIDE);
        g_hHiddenBox = hBox;
    }
}

LRESULT CALLBACK HostSubclassProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_COMMAND && HIWORD(wParam) == EN_CHANGE) HideOnceLong(reinterpret_cast<HWND>(lParam));
    return CallWindowProcA(g_pfnBeforeHostSubclass, hWnd, uMsg, wParam, lParam);
}

class HostHides : public ::testing::TestWithParam<HostHiding>
{
};

TEST_P(HostHides, BoxStaysAsTheHostLeftIt)
{
    const HostHiding hiding = GetParam();
    OutputBox box;
    g_hHiddenBox = nullptr;
    if (hiding == HOST_HIDES_IN_PARENT) OutputBox::s_pfnOnChange = HideOnceLong;
    // Host code sees the box as it is: in sight.
    g_nChanges = g_nChangesOutOfSight = 0;
    if (hiding == HOST_LEAVES_IT)
        OutputBox::s_pfnOnChange = [](HWND hBox) {
            ++g_nChanges;
            if (!IsWindowVisible(hBox)) ++g_nChangesOutOfSight;
        };
    ShowWindow(box.Parent(), SW_SHOWNOACTIVATE);
    ASSERT_TRUE(IsWindowVisible(box.Box()));
    auto* pRunner = new RecordingRunner(box.Box(), COALESCING);
    ASSERT_TRUE(Launched(*pRunner, Child("bytes 300000")));
    // No batch has run yet: this thread has not pumped since.
    if (hiding == HOST_HIDES_IN_LATER_SUBCLASS)
        g_pfnBeforeHostSubclass = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrA(box.Parent(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(HostSubclassProc)));
    ASSERT_TRUE(WaitFor([&] { return !box.Done().empty(); }, 60000));
    if (hiding != HOST_LEAVES_IT)
    {
        EXPECT_EQ(box.Box(), g_hHiddenBox);
        EXPECT_FALSE(IsWindowVisible(box.Box()));
    }
    else
    {
        EXPECT_TRUE(IsWindowVisible(box.Box()));
        EXPECT_GT(g_nChanges, 0);
        EXPECT_EQ(0, g_nChangesOutOfSight);
    }
    EXPECT_TRUE(EndsWith(box.Text(), NumberedLines(300000).substr(300000 - 8192)));
    delete pRunner;
}

INSTANTIATE_TEST_SUITE_P(Coalesce, HostHides,
                         ::testing::Values(HOST_HIDES_IN_PARENT, HOST_HIDES_IN_LATER_SUBCLASS, HOST_LEAVES_IT),
                         [](const ::testing::TestParamInfo<HostHiding>& info) {
                             return std::string(info.param == HOST_HIDES_IN_PARENT ? "HiddenDuringABatch"
                                                : info.param == HOST_HIDES_IN_LATER_SUBCLASS
                                                    ? "HiddenByALaterSubclassOfTheParent"
                                                    : "NotHidden");
                         });

// The same final box under code page 932, where the box counts characters
// and the per-chunk sink's arithmetic counts bytes, in a copy of this program.
TEST(CodePage932, CoalescedTextCasesPass)
{
    if (GetACP() == 932) GTEST_SKIP() << "this process runs the cases itself";
    const CodePageRun run = RunUnderCodePage932("Runner/CoalescedText.*");
    if (!run.bRan) GTEST_SKIP() << "not Wine: only a system set to Japanese has code page 932";
    ASSERT_EQ(run.strError, "");
    EXPECT_EQ(run.Count("passed"), 7u) << run.strReport;
    EXPECT_EQ(run.Count("failed"), 0u) << run.strReport;
}

}  // namespace
