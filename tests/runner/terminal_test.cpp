// RF_TERMINAL against real children: each text of the table, written in
// parts that arrive in reads of their own, leaves the box a terminal would
// show, through both sinks, in an ANSI and in a Unicode box, with and
// without prefix mode; without the option the box holds the bytes as they
// came.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "helpers/hidden_console_scope.h"
#include "runner/box_fixture.h"
#include "runner/console_text.h"
#include "runner/test_support.h"

namespace {

// A front-end runner that counts the chunks its sink was given, so that a
// test can wait for a part to have arrived before the child writes the next.
class CountingRunner : public NotifyingRunner
{
public:
    CountingRunner(HWND hBox, DWORD dwFlags) : NotifyingRunner(TRUE, hBox, dwFlags) {}
    ~CountingRunner() override { Cleanup(); }
    void OnOutput(const char* pszChunk) override
    {
        if (pszChunk != nullptr) InterlockedIncrement(&m_nChunks);
        NotifyingRunner::OnOutput(pszChunk);
    }
    LONG Chunks() { return InterlockedCompareExchange(&m_nChunks, 0, 0); }

private:
    volatile LONG m_nChunks = 0;
};

struct TerminalRun
{
    const char* pszName;
    UINT uCp;  // the console's output code page for the run; 0: as it is
    std::vector<std::string> vecParts;
    std::wstring strShown;  // the box without prefix mode
};

const std::string ESC = "\x1b";

const TerminalRun TERMINAL_RUNS[] = {
    {"Colour", 0, {ESC + "[32mgreen" + ESC + "[0m plain\r\n"}, L"green plain\r\n"},
    {"Progress", 0, {"progress 10%\rprogress 50%\rprogress 100% done\r\n"}, L"progress 100% done\r\n"},
    {"ProgressAcrossReads", 0, {"progress 10%\r", "progress 50%\r", "progress 100% done\r\n"},
     L"progress 100% done\r\n"},
    {"SgrOfManyParameters", 0, {ESC + "[1;4;38;5;208;48;2;10;20;30mX" + ESC + "[m\r\n"}, L"X\r\n"},
    {"CsiCutAtEveryByte", 0, {"red:", ESC, "[", "1", ";", "3", "1", "m", "R", ESC + "[", "0m!\r\n"}, L"red:R!\r\n"},
    {"OscWithBel", 0, {ESC + "]0;a title\x07", "after\r\n"}, L"after\r\n"},
    {"OscWithStringTerminator", 0, {ESC + "]8;;http://x/" + ESC, "\\link" + ESC + "]8;;" + ESC + "\\\r\n"},
     L"link\r\n"},
    {"UnterminatedPastTheBound", 0, {"a" + ESC + "[" + std::string(300, '1') + "\r\n"},
     L"a\x1b[" + std::wstring(300, L'1') + L"\r\n"},
    {"CrThenShorterLine", 0, {"abcdef\r", "xy\r\n"}, L"xycdef\r\n"},
    {"CrThenShorterLineErased", 0, {"abcdef\r", "xy" + ESC + "[K\r\n"}, L"xy\r\n"},
    {"CrAtTheEndOfOutput", 0, {"done\r\n50%\r"}, L"done\r\n50%"},
    {"CrThenLfInTheNextRead", 0, {"one\r", "\ntwo\r\n"}, L"one\r\ntwo\r\n"},
    {"BackspaceAtLineStart", 0, {"\b", "ab\bc\r\n"}, L"ac\r\n"},
    {"Utf8AfterCr", 65001, {"caf\xc3\xa9 1\r", "\xc3\xa9t\xc3\xa9\r\n"}, L"\u00e9t\u00e9\u00e9 1\r\n"},
    {"DoubleByteAfterCr", 932, {"\x82\xa0\x82\xa2\x82\xa4\r", "\x82\xa6\r\n"}, L"\u3048\u3044\u3046\r\n"},
};

std::string Hex(const std::string& strBytes)
{
    std::string strHex;
    for (unsigned char c : strBytes)
    {
        char sz[3];
        std::snprintf(sz, sizeof(sz), "%02x", c);
        strHex += sz;
    }
    return strHex;
}

// Prefix mode: the tag starts every line the text has.
std::wstring Tagged(const std::wstring& strText, const std::wstring& strTag)
{
    if (strText.empty()) return strText;
    std::wstring strOut = strTag;
    for (size_t i = 0; i < strText.size(); ++i)
    {
        strOut += strText[i];
        if (strText[i] == L'\n' && i > 0 && strText[i - 1] == L'\r' && i + 1 < strText.size()) strOut += strTag;
    }
    return strOut;
}

// What an ANSI box can hold of the text: its characters through the ANSI code page.
std::wstring InAnsiBox(const std::wstring& strText)
{
    const std::string strAnsi = EncodeText(strText.data(), strText.size(), CP_ACP);
    return DecodeText(strAnsi.data(), strAnsi.size(), CP_ACP);
}

// The parts, each in a read of its own, into a new box; the box's text.
std::wstring RunParts(const std::vector<std::string>& vecParts, DWORD dwFlags, bool bUnicodeWindow,
                      std::wstring* pstrTag)
{
    OutputBox box(bUnicodeWindow);
    CountingRunner runner(box.Box(), RF_KEEP_OBJECT | dwFlags);
    std::string strArgs = "parts";
    for (const std::string& s : vecParts) strArgs += " " + Hex(s);
    EXPECT_TRUE(Launched(runner, Child(strArgs)));
    for (size_t i = 1; i < vecParts.size(); ++i)
    {
        EXPECT_TRUE(WaitFor([&] { return runner.Chunks() >= static_cast<LONG>(i); })) << "part " << i;
        runner.SendInput("\r\n");
    }
    EXPECT_TRUE(WaitFor([&] { return box.Done().size() == 1 && !runner.IsReaderActive(); }));
    const std::string strTag = TagOf(&runner);
    *pstrTag = std::wstring(strTag.begin(), strTag.end());
    return box.WideText();
}

class TerminalRuns : public ::testing::TestWithParam<TerminalRun>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_console.Enter());
        if (GetParam().uCp != 0)
        {
            ASSERT_TRUE(SetConsoleOutputCP(GetParam().uCp)) << GetParam().uCp;
        }
    }
    void TearDown() override { m_console.Leave(); }
    HiddenConsoleScope m_console;
};

TEST_P(TerminalRuns, BoxShowsWhatATerminalWould)
{
    const TerminalRun& run = GetParam();
    for (DWORD dwSink : {DWORD(0), DWORD(RF_COALESCE)})
        for (bool bUnicode : {false, true})
            for (DWORD dwPrefix : {DWORD(0), DWORD(RF_PREFIX_LINES)})
            {
                SCOPED_TRACE(std::string(dwSink ? "coalescing" : "per chunk") +
                             (bUnicode ? ", Unicode box" : ", ANSI box") + (dwPrefix ? ", prefix" : ""));
                std::wstring strTag;
                const std::wstring strBox =
                    RunParts(run.vecParts, RF_TERMINAL | RF_UNICODE_BOX | dwSink | dwPrefix, bUnicode, &strTag);
                std::wstring strWant = dwPrefix ? Tagged(run.strShown, strTag) : run.strShown;
                if (!bUnicode) strWant = InAnsiBox(strWant);
                EXPECT_EQ(strWant, strBox);
            }
}

INSTANTIATE_TEST_SUITE_P(Runner, TerminalRuns, ::testing::ValuesIn(TERMINAL_RUNS),
                         [](const ::testing::TestParamInfo<TerminalRun>& info) { return info.param.pszName; });

// The user types into the box while the child's line is open, then the
// child redraws that line.
struct TypedCase
{
    const char* pszName;
    DWORD dwSink;
    bool bClearFirst;        // the user empties the box before typing
    const wchar_t* pwszTyped;
    const wchar_t* pwszBox;  // once the child redrew its line
    bool bTypedGone;         // WM_RUNNER_REDRAWN reached back to the typed text
};

const TypedCase TYPED_CASES[] = {
    // Typed text on the line goes with it, as a terminal overwrites it too.
    {"TypedTextIsOverwrittenCoalescing", RF_COALESCE, false, L"abc", L"5%\r\n", true},
    // A line the user ended stays: the redraw goes to the next line.
    {"TypedLineStaysPerChunk", 0, false, L"go\r\n", L"50%go\r\n5%\r\n", false},
    {"TypedLineStaysCoalescing", RF_COALESCE, false, L"go\r\n", L"50%go\r\n5%\r\n", false},
    // The line the child wrote is no longer in the box: the batch finds the
    // box changed and keeps it whole; the redraw erases nothing of it.
    {"ClearedLineIsNotRedrawnCoalescing", RF_COALESCE, true, L"cd", L"cd5%\r\n", false},
};

WPARAM g_nRedrawnFrom = WPARAM(-1);
WNDPROC g_pfnBoxProc = nullptr;

LRESULT CALLBACK RecordRedrawn(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_RUNNER_REDRAWN && wParam < g_nRedrawnFrom) g_nRedrawnFrom = wParam;
    return CallWindowProcW(g_pfnBoxProc, hWnd, uMsg, wParam, lParam);
}

class TerminalTyped : public ::testing::TestWithParam<TypedCase>
{
};

TEST_P(TerminalTyped, RedrawOfTheLineTypedOn)
{
    const TypedCase& c = GetParam();
    for (bool bUnicode : {false, true})
    {
        SCOPED_TRACE(bUnicode ? "Unicode box" : "ANSI box");
        OutputBox box(bUnicode);
        g_nRedrawnFrom = WPARAM(-1);
        g_pfnBoxProc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(box.Box(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(RecordRedrawn)));
        CountingRunner runner(box.Box(), RF_KEEP_OBJECT | RF_TERMINAL | RF_UNICODE_BOX | c.dwSink);
        ASSERT_TRUE(Launched(runner, Child("parts " + Hex("50%") + " " + Hex("\r5%" + ESC + "[K\r\n"))));
        ASSERT_TRUE(WaitFor([&] { return box.WideText() == L"50%"; }));
        if (c.bClearFirst) SendMessageW(box.Box(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
        // As the edit control puts typed text in, at the caret at the end.
        SendMessageW(box.Box(), EM_SETSEL, static_cast<WPARAM>(-1), -1);
        SendMessageW(box.Box(), EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(c.pwszTyped));
        runner.SendInput("\r\n");
        ASSERT_TRUE(WaitFor([&] { return box.Done().size() == 1 && !runner.IsReaderActive(); }));
        EXPECT_EQ(std::wstring(c.pwszBox), box.WideText());
        if (c.bTypedGone)
            EXPECT_LE(g_nRedrawnFrom, 3u) << "the typed text began at 3";
        else
            EXPECT_EQ(WPARAM(-1), g_nRedrawnFrom) << "nothing of the box was replaced";
    }
}

INSTANTIATE_TEST_SUITE_P(Runner, TerminalTyped, ::testing::ValuesIn(TYPED_CASES),
                         [](const ::testing::TestParamInfo<TypedCase>& info) { return info.param.pszName; });

// A box at its limit: trims count what the box holds, and both sinks leave
// the same box, which ends with the count's last state (the numbered
// lines, 13 bytes each, end whole).
TEST(TerminalLimit, RedrawsIntoAFullBoxLeaveTheSameBoxInBothSinks)
{
    std::wstring astrBox[2];
    for (int nSink = 0; nSink < 2; ++nSink)
    {
        OutputBox box(true);
        SendMessageW(box.Box(), EM_LIMITTEXT, 2000, 0);
        NotifyingRunner runner(TRUE, box.Box(),
                               RF_KEEP_OBJECT | RF_TERMINAL | RF_UNICODE_BOX | (nSink ? DWORD(RF_COALESCE) : 0));
        ASSERT_TRUE(Launched(runner, Child("bytes 5200") + " & " + Child("progress 3000 erase") + " & " +
                                         Child("bytes 1300") + " & " + Child("progress 3000")));
        ASSERT_TRUE(WaitFor([&] { return box.Done().size() == 1 && !runner.IsReaderActive(); }));
        astrBox[nSink] = box.WideText();
        EXPECT_LE(astrBox[nSink].size(), 2000u);
        EXPECT_GT(astrBox[nSink].size(), 1500u);
        const std::wstring strEnd = L"\r\ndone\r\n";
        ASSERT_GE(astrBox[nSink].size(), strEnd.size());
        EXPECT_EQ(strEnd, astrBox[nSink].substr(astrBox[nSink].size() - strEnd.size()));
        EXPECT_EQ(std::wstring::npos, astrBox[nSink].find(L'%')) << "every count line shows its last state";
    }
    EXPECT_EQ(astrBox[0], astrBox[1]);
}

// Without the option both sinks insert the bytes as they came.
TEST(TerminalOff, BoxHoldsTheSequencesAndCarriageReturns)
{
    HiddenConsoleScope console;
    ASSERT_TRUE(console.Enter());
    const std::vector<std::string> vecParts = {ESC + "[32mgreen" + ESC + "[0m plain\r\n", "10%\r", "50%\r\n"};
    for (DWORD dwSink : {DWORD(0), DWORD(RF_COALESCE)})
        for (bool bUnicode : {false, true})
        {
            SCOPED_TRACE(std::string(dwSink ? "coalescing" : "per chunk") +
                         (bUnicode ? ", Unicode box" : ", ANSI box"));
            std::wstring strTag;
            EXPECT_EQ(L"\x1b[32mgreen\x1b[0m plain\r\n10%\r50%\r\n",
                      RunParts(vecParts, RF_UNICODE_BOX | dwSink, bUnicode, &strTag));
        }
    console.Leave();
}

}  // namespace
