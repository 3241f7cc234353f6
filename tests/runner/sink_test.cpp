// The output-box sink against a real multi-line edit control, fed directly
// and from a real reader thread.
#include <gtest/gtest.h>

#include "helpers/numbered_lines.h"
#include "runner/box_fixture.h"
#include "runner/test_support.h"

namespace {

struct TrimCase
{
    size_t nInitial;
    bool bTrimmed;
};

class SinkTrim : public ::testing::TestWithParam<TrimCase>
{
};

TEST_P(SinkTrim, DropsTheFirst255CharactersOnlyAboveTheBoundary)
{
    OutputBox box;
    CommandRunner runner(TRUE, box.Box(), RF_KEEP_OBJECT);
    // Lines of 13 characters: the cut at 255 falls inside a line.
    const std::string strInitial = NumberedLines(GetParam().nInitial);
    box.SetText(strInitial);
    ASSERT_EQ(strInitial.size(), box.Text().size());
    runner.OnOutput("new");
    std::string strExpected = (GetParam().bTrimmed ? strInitial.substr(255) : strInitial) + "new";
    EXPECT_EQ(strExpected, box.Text());
    // The caret stands after the new text.
    DWORD dwStart = 0, dwEnd = 0;
    SendMessageA(box.Box(), EM_GETSEL, reinterpret_cast<WPARAM>(&dwStart), reinterpret_cast<LPARAM>(&dwEnd));
    EXPECT_EQ(strExpected.size(), dwStart);
}

INSTANTIATE_TEST_SUITE_P(Runner, SinkTrim,
                         ::testing::Values(TrimCase{0, false}, TrimCase{32766 - 255, false},
                                           TrimCase{32766 - 255 + 1, true}, TrimCase{32766 - 3, true}));

struct PrefixCase
{
    const char* pszName;
    const char* pszInitial;
    std::vector<std::string> vecChunks;
    const char* pszExpected;  // '#' stands for the runner's tag
};

class SinkPrefix : public ::testing::TestWithParam<PrefixCase>
{
};

TEST_P(SinkPrefix, TagsEveryLineThatBeginsInTheBox)
{
    const PrefixCase& c = GetParam();
    OutputBox box;
    CommandRunner runner(TRUE, box.Box(), RF_KEEP_OBJECT | RF_PREFIX_LINES);
    box.SetText(c.pszInitial);
    for (const std::string& s : c.vecChunks) runner.OnOutput(s.c_str());
    std::string strExpected;
    for (const char* p = c.pszExpected; *p; ++p) strExpected += *p == '#' ? TagOf(&runner) : std::string(1, *p);
    EXPECT_EQ(strExpected, box.Text());
}

INSTANTIATE_TEST_SUITE_P(
    Runner, SinkPrefix,
    ::testing::Values(PrefixCase{"EmptyBoxTwoLines", "", {"a\r\nb\r\n"}, "#a\r\n#b\r\n"},
                      PrefixCase{"FollowingChunk", "", {"a\r\nb\r\n", "c"}, "#a\r\n#b\r\n#c"},
                      PrefixCase{"NoBreakAfterNonEmptyLine", "xy", {"z"}, "xyz"},
                      PrefixCase{"SplitPairLoneLineFeed", "", {"a\r", "\n", "b"}, "#a\r\n#b"},
                      PrefixCase{"BreakInsideChunk", "", {"a\r\nb"}, "#a\r\n#b"}),
    [](const ::testing::TestParamInfo<PrefixCase>& info) { return std::string(info.param.pszName); });

// A chunk ending in a line feed without a carriage return loses nothing.
// Whether the next chunk gets a tag depends on whether the edit control
// counts a bare line feed as a line break.
TEST(Sink, PrefixKeepsAFinalBareLineFeedAndItsCharacter)
{
    OutputBox box;
    CommandRunner runner(TRUE, box.Box(), RF_KEEP_OBJECT | RF_PREFIX_LINES);
    runner.OnOutput("ab\n");
    EXPECT_EQ(TagOf(&runner) + "ab\n", box.Text());
    runner.OnOutput("c");
    std::string strText = box.Text();
    EXPECT_TRUE(strText == TagOf(&runner) + "ab\nc" || strText == TagOf(&runner) + "ab\n" + TagOf(&runner) + "c")
        << strText;
}

TEST(Sink, WithoutPrefixChunksAreInsertedExactlyAsReceived)
{
    OutputBox box;
    CommandRunner runner(TRUE, box.Box(), RF_KEEP_OBJECT);
    for (const char* psz : {"a\nb", "\r", "\n", "c"}) runner.OnOutput(psz);
    EXPECT_EQ("a\nb\r\nc", box.Text());
}

// A chunk whose tagged text is longer than one trim step still lands whole.
TEST(Sink, TaggedChunkLongerThanOneStepIsNeverCutOff)
{
    OutputBox box;
    CommandRunner runner(TRUE, box.Box(), RF_KEEP_OBJECT | RF_PREFIX_LINES);
    box.SetText(NumberedLines(13 * 2500));  // whole lines, under the first trim boundary
    std::string strChunk;
    while (strChunk.size() < 240) strChunk += "ab\r\n";
    runner.OnOutput(strChunk.c_str());
    std::string strTagged;
    for (size_t i = 0; i < strChunk.size(); i += 4) strTagged += TagOf(&runner) + "ab\r\n";
    std::string strText = box.Text();
    EXPECT_LE(strText.size(), 32766u);
    ASSERT_GE(strText.size(), strTagged.size());
    EXPECT_EQ(strTagged, strText.substr(strText.size() - strTagged.size()));
}

TEST(Sink, DestroyedBoxDropsChunksAndBaseEndChangesNothing)
{
    OutputBox box;
    CommandRunner runner(TRUE, box.Box(), RF_KEEP_OBJECT);
    box.SetText("kept");
    runner.OnOutput(nullptr);
    EXPECT_EQ("kept", box.Text());
    DestroyWindow(box.Box());
    runner.OnOutput("dropped");  // must not crash or reach any window
}

int g_nDestroyedAtDone = -1;
int g_nDestroyed = 0;

class CountedNotifier : public NotifyingRunner
{
public:
    using NotifyingRunner::NotifyingRunner;
    ~CountedNotifier() override { ++g_nDestroyed; }
};

TEST(Sink, ReaderFillsTheBoxAndTheEndReachesTheParentBeforeRelease)
{
    HandleCount handles;
    OutputBox box;
    g_nDestroyed = 0;
    g_nDestroyedAtDone = -1;
    OutputBox::s_pfnOnDone = [](WPARAM) { g_nDestroyedAtDone = g_nDestroyed; };
    auto* pRunner = new CountedNotifier(TRUE, box.Box(), RF_NO_OEM);
    ASSERT_TRUE(Launched(*pRunner, Child("bytes 3000")));
    ASSERT_TRUE(WaitFor([&] { return g_nDestroyed == 1; }));
    ASSERT_EQ(1u, box.Done().size());
    EXPECT_EQ(reinterpret_cast<WPARAM>(pRunner), box.Done()[0]);
    EXPECT_EQ(0, g_nDestroyedAtDone) << "the runner went before its end was handled";
    std::string strText = box.Text();
    EXPECT_EQ(3000u, strText.size());
    EXPECT_EQ(0u, strText.find("line 000000\r\nline 000001\r\n"));
    // The reader closes the last handles as the runner's base part goes.
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

}  // namespace
