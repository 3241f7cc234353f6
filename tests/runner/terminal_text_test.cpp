// The terminal model on its own: each text of the table, fed whole, cut at
// every position and fed a unit at a time, leaves the same box, and a cut
// sequence never shows in part.
#include <gtest/gtest.h>

#include <string>

#include "runner/terminal_text.h"

namespace {

struct TerminalCase
{
    const char* pszName;
    std::string strInput;
    std::string strBox;    // the box after the whole input and the end of output
    bool bPrefix = false;  // with the tag "T: " on a box that ends at a line start
};

const std::string ESC = "\x1b";

std::vector<TerminalCase> Cases()
{
    return {
        {"Colour", ESC + "[32mgreen" + ESC + "[0m plain\r\n", "green plain\r\n"},
        {"ProgressRedrawn", "progress 10%\rprogress 50%\rprogress 100% done\r\n", "progress 100% done\r\n"},
        {"SgrOfManyParameters", ESC + "[1;4;38;5;208;48;2;10;20;30mX" + ESC + "[m\r\n", "X\r\n"},
        {"OscEndedByBel", ESC + "]0;a title\x07" + "after", "after"},
        {"OscEndedByStringTerminator", ESC + "]8;;http://x/" + ESC + "\\link" + ESC + "]8;;" + ESC + "\\", "link"},
        {"OtherEscapes", "a" + ESC + "7b" + ESC + "8" + ESC + "(Bc" + ESC + "=", "abc"},
        {"UnterminatedPastTheBoundIsText", ESC + "[" + std::string(300, '1') + "\r\n",
         ESC + "[" + std::string(300, '1') + "\r\n"},
        {"UnterminatedAtTheEndIsText", "a" + ESC + "[12", "a" + ESC + "[12"},
        {"BrokenSequenceDropsItsStart", "a" + ESC + "[1\x01" + "b", "a\x01" "b"},
        {"ShorterLineOverwrites", "abcdef\rxy\r\n", "xycdef\r\n"},
        {"ShorterLineWithEraseToEnd", "abcdef\rxy" + ESC + "[K\r\n", "xy\r\n"},
        {"EraseToEndWithZero", "abcdef\rxy" + ESC + "[0K", "xy"},
        {"EraseToCursor", "abcdef\rab" + ESC + "[1Kz", "  zdef"},
        {"EraseLine", "abcdef" + ESC + "[2Kxy", "      xy"},
        {"EraseLineAfterCr", "abcdef\r" + ESC + "[2Kxy", "xy"},
        {"CrAtTheEnd", "done 50%\r", "done 50%"},
        {"CrLfStaysABreak", "one\r\ntwo\r\n", "one\r\ntwo\r\n"},
        {"CrCrLfIsABreak", "one\r\r\ntwo", "one\r\ntwo"},
        {"LoneLineFeedIsABreak", "a\nb\rc", "a\nc"},
        {"BackspaceAtTheStart", "\bab\bc\r\n", "ac\r\n"},
        {"BackspaceOverwrites", "abc\b\bX", "aXc"},
        {"BelIsDropped", "a\x07" "b", "ab"},
        {"TabShows", "a\tb", "a\tb"},
        {"EachRedrawOnlyItsLine", "kept\r\n10%\r20%\r30%", "kept\r\n30%"},
        {"PrefixKeepsOneTag", "a\r\nb\rc\r\n", "T: a\r\nT: c\r\n", true},
        {"PrefixEmptyLines", "\r\n\r\n", "T: \r\nT: \r\n", true},
        {"PrefixBackspaceKeepsTheTag", "\b\bq\rz", "T: z", true},
        {"PrefixEraseKeepsTheTag", "abc\r" + ESC + "[2Kd" + ESC + "[1K", "T: ", true},
    };
}

template <typename Ch>
std::basic_string<Ch> Units(const std::string& str)
{
    return std::basic_string<Ch>(str.begin(), str.end());
}

template <typename Ch>
class Fed
{
public:
    Fed(bool bPrefix, UINT uCodePage, bool bLfBreaks = true)
        : m_uCodePage(uCodePage),
          m_model(bPrefix ? Units<Ch>("T: ") : std::basic_string<Ch>(), bLfBreaks, true, uCodePage)
    {
    }
    // Applies one edit as a sink does: erase off the end, then append.
    ::testing::AssertionResult Feed(const std::basic_string<Ch>& str)
    {
        m_model.Feed(str.data(), str.size(), m_edit);
        return Apply();
    }
    ::testing::AssertionResult Finish()
    {
        m_model.Finish(m_edit);
        return Apply();
    }
    const std::basic_string<Ch>& Box() const { return m_strBox; }

private:
    ::testing::AssertionResult Apply()
    {
        if (m_edit.nErase > m_strBox.size())
            return ::testing::AssertionFailure() << "erases " << m_edit.nErase << " of " << m_strBox.size();
        const size_t nKept = m_strBox.size() - m_edit.nErase;
        if (m_edit.nEraseChars != WideUnits(m_strBox.data() + nKept, m_edit.nErase))
            return ::testing::AssertionFailure()
                   << "erases " << m_edit.nEraseChars << " characters for " << m_edit.nErase;
        m_strBox.resize(nKept);
        m_strBox += m_edit.strText;
        return ::testing::AssertionSuccess();
    }
    size_t WideUnits(const char* p, size_t n) const
    {
        if (n == 0) return 0;
        return static_cast<size_t>(MultiByteToWideChar(m_uCodePage, 0, p, static_cast<int>(n), nullptr, 0));
    }
    size_t WideUnits(const wchar_t*, size_t n) const { return n; }
    const UINT m_uCodePage;
    TerminalText<Ch> m_model;
    TerminalEdit<Ch> m_edit;
    std::basic_string<Ch> m_strBox;
};

template <typename Ch>
void CheckEveryCut(const TerminalCase& tc)
{
    const std::basic_string<Ch> strIn = Units<Ch>(tc.strInput);
    const std::basic_string<Ch> strWant = Units<Ch>(tc.strBox);
    // The case shows no ESC when it holds none: a cut sequence never shows in part.
    const bool bNoEsc = tc.strBox.find('\x1b') == std::string::npos;
    for (size_t nCut = 0; nCut <= strIn.size(); ++nCut)
    {
        Fed<Ch> fed(tc.bPrefix, CP_ACP);
        ASSERT_TRUE(fed.Feed(strIn.substr(0, nCut)));
        if (bNoEsc)
        {
            ASSERT_EQ(std::basic_string<Ch>::npos, fed.Box().find(Ch(0x1b))) << "cut at " << nCut;
        }
        ASSERT_TRUE(fed.Feed(strIn.substr(nCut)));
        ASSERT_TRUE(fed.Finish());
        ASSERT_EQ(strWant, fed.Box()) << "cut at " << nCut;
    }
    Fed<Ch> fed(tc.bPrefix, CP_ACP);
    for (Ch c : strIn)
    {
        ASSERT_TRUE(fed.Feed(std::basic_string<Ch>(1, c)));
        if (bNoEsc)
        {
            ASSERT_EQ(std::basic_string<Ch>::npos, fed.Box().find(Ch(0x1b)));
        }
    }
    ASSERT_TRUE(fed.Finish());
    ASSERT_EQ(strWant, fed.Box()) << "a unit at a time";
}

class TerminalTable : public ::testing::TestWithParam<TerminalCase>
{
};

TEST_P(TerminalTable, AnsiTextAtEveryCut) { CheckEveryCut<char>(GetParam()); }
TEST_P(TerminalTable, WideTextAtEveryCut) { CheckEveryCut<wchar_t>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Runner, TerminalTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<TerminalCase>& info) { return info.param.pszName; });

// Characters of more than one unit are overwritten and held back whole.
TEST(Terminal, DoubleByteCharactersAreNeverSplit)
{
    // Two characters of code page 932, then one overwriting the first.
    const std::string strIn = "\x82\xa0\x82\xa2\rX";
    for (size_t nCut = 0; nCut <= strIn.size(); ++nCut)
    {
        Fed<char> fed(false, 932);
        ASSERT_TRUE(fed.Feed(strIn.substr(0, nCut)));
        size_t nWhole = 0;
        while (nWhole < fed.Box().size()) nWhole += IsDBCSLeadByteEx(932, static_cast<BYTE>(fed.Box()[nWhole])) ? 2 : 1;
        ASSERT_EQ(fed.Box().size(), nWhole) << "half a character at " << nCut;
        ASSERT_TRUE(fed.Feed(strIn.substr(nCut)));
        ASSERT_TRUE(fed.Finish());
        EXPECT_EQ("X\x82\xa2", fed.Box()) << "cut at " << nCut;
    }
    Fed<char> back(false, 932);
    ASSERT_TRUE(back.Feed("\x82\xa0\x82\xa2\bY"));
    EXPECT_EQ("\x82\xa0Y", back.Box());
}

TEST(Terminal, Utf8AndSurrogatePairsAreNeverSplit)
{
    const std::string strUtf8 = "\xc3\xa9\xe2\x82\xac\rA\b\bB";
    for (size_t nCut = 0; nCut <= strUtf8.size(); ++nCut)
    {
        Fed<char> fed(false, CP_UTF8);
        ASSERT_TRUE(fed.Feed(strUtf8.substr(0, nCut)));
        ASSERT_TRUE(fed.Feed(strUtf8.substr(nCut)));
        ASSERT_TRUE(fed.Finish());
        EXPECT_EQ("B\xe2\x82\xac", fed.Box()) << "cut at " << nCut;
    }
    const std::wstring strWide = L"\xd83d\xde00x\rA\bB";
    for (size_t nCut = 0; nCut <= strWide.size(); ++nCut)
    {
        Fed<wchar_t> fed(false, CP_ACP);
        ASSERT_TRUE(fed.Feed(strWide.substr(0, nCut)));
        ASSERT_TRUE(fed.Feed(strWide.substr(nCut)));
        ASSERT_TRUE(fed.Finish());
        EXPECT_EQ(L"Bx", fed.Box()) << "cut at " << nCut;
    }
}

// Where the box does not break at a lone line feed, the line after one
// gets no tag of its own, as it does not start a line of the box.
TEST(Terminal, PrefixTagsAfterALoneLineFeedOnlyWhereTheBoxBreaksThere)
{
    Fed<char> breaks(true, CP_ACP, true);
    ASSERT_TRUE(breaks.Feed("a\nb\r\nc"));
    EXPECT_EQ("T: a\nT: b\r\nT: c", breaks.Box());
    Fed<char> joins(true, CP_ACP, false);
    ASSERT_TRUE(joins.Feed("a\nb\r\nc"));
    EXPECT_EQ("T: a\nb\r\nT: c", joins.Box());
}

// A line that never breaks is kept only in part; a redraw then goes back to
// the start of what is kept, and never erases more than the model showed.
TEST(Terminal, EndlessLineIsKeptInPart)
{
    TerminalText<char> model(std::string(), true, true, CP_ACP);
    TerminalEdit<char> edit;
    const std::string strChunk(255, 'x');
    size_t nShown = 0;
    for (size_t n = 0; n < 3 * size_t(TERMINAL_MAX_LINE); n += strChunk.size())
    {
        model.Feed(strChunk.data(), strChunk.size(), edit);
        ASSERT_EQ(0u, edit.nErase);
        nShown += edit.strText.size();
    }
    EXPECT_EQ(nShown, (3 * size_t(TERMINAL_MAX_LINE) + 254) / 255 * 255);
    model.Feed("\rab", 3, edit);
    EXPECT_LE(edit.nErase, size_t(TERMINAL_MAX_LINE));
    EXPECT_GE(edit.nErase, size_t(TERMINAL_MAX_LINE) / 2);
    EXPECT_EQ(edit.nErase, edit.strText.size());
    EXPECT_EQ("ab", edit.strText.substr(0, 2));
}

// 10,000 redraws in one chunk are one edit of the line.
TEST(Terminal, ManyRedrawsAreOneEditOfTheLine)
{
    std::string strIn = "head\r\n";
    for (int i = 0; i < 10000; ++i) strIn += "\r" + std::to_string(i % 100) + "%";
    TerminalText<char> model(std::string(), true, true, CP_ACP);
    TerminalEdit<char> edit;
    model.Feed("head\r\n50%", 9, edit);
    model.Feed(strIn.data() + 6, strIn.size() - 6, edit);
    EXPECT_EQ(3u, edit.nErase);
    EXPECT_EQ("99%", edit.strText);
}

}  // namespace
