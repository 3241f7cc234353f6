// The coalescing output-box sink against real children and a real box: it
// leaves the box exactly as the per-chunk sink would, announces the end only
// after the last output is in, inserts nothing after a stop, and holds no
// more output than the box can show.
#include <gtest/gtest.h>

#include <algorithm>

#include "runner/box_fixture.h"
#include "runner/run_state.h"
#include "runner/test_support.h"

namespace {

std::string ReplaceAll(std::string str, const std::string& strFrom, const std::string& strTo)
{
    for (size_t n = str.find(strFrom); n != std::string::npos; n = str.find(strFrom, n + strTo.size()))
        str.replace(n, strFrom.size(), strTo);
    return str;
}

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
            LeaveCriticalSection(&m_cs);
        }
        else
        {
            SetEvent(m_hOutputEnded);  // the pipe has ended; the box may still be filling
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
};

class CoalescedText : public ::testing::TestWithParam<SameTextCase>
{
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
    auto* pRunner = new RecordingRunner(box.Box(), COALESCING | c.dwExtraFlags);
    ASSERT_TRUE(Launched(*pRunner, Child(c.pszArgs)));
    ASSERT_TRUE(WaitFor([&] { return !box.Done().empty() && !pRunner->IsReaderActive(); }, 120000));
    const std::string strCoalesced = box.Text();
    const size_t nLimit = static_cast<size_t>(SendMessageA(box.Box(), EM_GETLIMITTEXT, 0, 0));
    // Everything was in the box when the end was announced.
    EXPECT_EQ(strCoalesced, g_strTextAtDone);

    // The same chunks, one by one, through the per-chunk sink into a box of
    // its own (out of sight: only its text matters here).
    OutputBox reference;
    CommandRunner perChunk(TRUE, reference.Box(), RF_KEEP_OBJECT | RF_NO_OEM | c.dwExtraFlags);
    std::string strExpected;
    {
        std::vector<std::string> vecChunks = pRunner->Chunks();
        ASSERT_FALSE(vecChunks.empty());
        if (c.bRealPerChunk)
        {
            for (const std::string& s : vecChunks) perChunk.OnOutput(s.c_str());
            strExpected = reference.Text();
            if (!(c.dwExtraFlags & RF_PREFIX_LINES))
            {
                EXPECT_EQ(strExpected, PerChunkBox(vecChunks, nLimit)) << "the rule is not the sink's";
            }
        }
        else
        {
            strExpected = PerChunkBox(vecChunks, nLimit);
        }
    }
    if (c.dwExtraFlags & RF_PREFIX_LINES)
    {
        // The tag names the runner; the two tags must be as long for the
        // trims to fall alike.
        ASSERT_EQ(TagOf(&perChunk).size(), TagOf(pRunner).size());
        strExpected = ReplaceAll(strExpected, TagOf(&perChunk), TagOf(pRunner));
    }
    EXPECT_EQ(strExpected.size(), strCoalesced.size());
    EXPECT_TRUE(strExpected == strCoalesced) << "first difference at "
                                             << std::mismatch(strExpected.begin(), strExpected.end(),
                                                              strCoalesced.begin(), strCoalesced.end())
                                                        .first -
                                                    strExpected.begin();
    delete pRunner;
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

INSTANTIATE_TEST_SUITE_P(
    Runner, CoalescedText,
    ::testing::Values(SameTextCase{"Short", "bytes 100", 0, true},
                      SameTextCase{"TwoHundredKilobytes", "bytes 204800", 0, true},
                      SameTextCase{"TwoMegabytes", "bytes 2097152", 0, false},
                      SameTextCase{"OneMegabyteLineWithoutBreak", "line 1048576", 0, false},
                      SameTextCase{"PrefixLinesCutAcrossReads", "bytes 300000", RF_PREFIX_LINES, true}),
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
    // No messages handled here until the pipe has ended.
    while (WaitForSingleObject(pRunner->m_hOutputEnded, 2) == WAIT_TIMEOUT && GetTickCount() - dwStart < 120000)
        nPeak = std::max(nPeak, RunState::PendingBytesOf(*pRunner));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pRunner->m_hOutputEnded, 0)) << "the flood did not end";
    EXPECT_GT(pRunner->ChunkCount(), 10485760u / RUNNER_READ_SIZE);
    EXPECT_GT(nPeak, 0u);
    // The kept text, and what the trim has passed over but not yet let go.
    EXPECT_LE(nPeak, 3 * nLimit);
    ASSERT_TRUE(WaitFor([&] { return !box.Done().empty(); }));
    // The box ends with the flood's last lines.
    std::string strText = box.Text();
    EXPECT_LE(strText.size(), nLimit);
    EXPECT_GT(strText.size(), nLimit - 2 * RUNNER_TRIM_STEP);
    delete pRunner;
}

}  // namespace
