// The main dialog in process: created modeless from the resources linked
// into this test, with real runners and real children, and driven through
// its messages on this thread. Covers what the end-to-end tests cannot see:
// what exactly typing sends to the child, and how a late end announcement
// is told from the current one.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "helpers/hidden_console_scope.h"
#include "helpers/winapi_lambda.h"
#include "main_dialog.h"
#include "platform/platform.h"
#include "resource.h"
#include "runner/command_runner.h"
#include "runner/test_support.h"

namespace {

// Everything the runners write to a child's standard input, in order. The
// writes come from the runners' writer threads.
class InputCapture
{
public:
    static void Install()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        Bytes().clear();
        Platform::Ops().WriteFile = &Capture;
    }
    static std::string Text()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        return Bytes();
    }

private:
    static BOOL WINAPI Capture(HANDLE h, LPCVOID p, DWORD n, LPDWORD pdwWritten, LPOVERLAPPED pOv)
    {
        {
            std::lock_guard<std::mutex> lock(Mutex());
            Bytes().append(static_cast<const char*>(p), n);
        }
        return ::WriteFile(h, p, n, pdwWritten, pOv);
    }
    static std::string& Bytes()
    {
        static std::string s_str;
        return s_str;
    }
    static std::mutex& Mutex()
    {
        static std::mutex s_mutex;
        return s_mutex;
    }
};

int g_nBreakEvents = 0;
BOOL WINAPI BreakDelivered(DWORD, DWORD)
{
    ++g_nBreakEvents;
    return TRUE;
}

// The dialog with its state open to the tests. Its command history is kept
// under a key of this test process, removed when the dialog goes.
class TestDialog : public MainDialog
{
public:
    TestDialog() { m_wndCommand.m_strKey = HistoryKey(); }
    ~TestDialog() override { RegDeleteTreeW(HKEY_CURRENT_USER, HistoryKey().c_str()); }
    static std::wstring HistoryKey()
    {
        return L"Software\\QuillexTests\\Dialog" + std::to_wstring(GetCurrentProcessId());
    }

    using MainDialog::m_bReuse;
    using MainDialog::m_dwSinkFlags;
    using MainDialog::m_nInputStart;
    using MainDialog::m_pRunner;
    using MainDialog::m_wndCommand;
};

class DialogTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        // The dialog's launches: Wine's transient failure is tried once more.
        Platform::Ops().CreateProcessA = CreateProcessRetrying;
        Platform::Ops().CreateProcessW = CreateProcessRetryingW;
        m_hDlg = m_dlg.Create(nullptr);
        ASSERT_NE(m_hDlg, nullptr);
        m_hOutput = GetDlgItem(m_hDlg, IDC_OUTPUT);
    }

    void TearDown() override
    {
        if (m_dlg.m_pRunner != nullptr) Click(IDC_KILL);
        DestroyWindow(m_hDlg);
        Platform::Reset();
    }

    void Click(int nId)
    {
        SendMessageA(m_hDlg, WM_COMMAND, MAKEWPARAM(nId, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(m_hDlg, nId)));
    }
    void Run(const std::string& strCommand)
    {
        SetDlgItemTextA(m_hDlg, IDC_COMMAND, strCommand.c_str());
        Click(IDOK);
    }
    bool Enabled(int nId) { return IsWindowEnabled(GetDlgItem(m_hDlg, nId)) != FALSE; }
    // Run, Break and Kill as "RBK", '-' for a disabled one.
    std::string Buttons()
    {
        return std::string(1, Enabled(IDOK) ? 'R' : '-') + (Enabled(IDC_BREAK) ? 'B' : '-') +
               (Enabled(IDC_KILL) ? 'K' : '-');
    }
    // A click with the mouse: the button takes the focus, then reports.
    void Press(int nId) { SendMessageA(GetDlgItem(m_hDlg, nId), BM_CLICK, 0, 0); }
    void Focus(int nId) { SendMessageA(m_hDlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(m_hDlg, nId)), TRUE); }
    // A key-down on a control as the dialog's loop hands it on: the dialog
    // manager first (Enter presses the default button), else the control.
    void DialogKey(int nId, WPARAM vk)
    {
        MSG msg = {GetDlgItem(m_hDlg, nId), WM_KEYDOWN, vk, 0, GetTickCount(), {0, 0}};
        if (!IsDialogMessageA(m_hDlg, &msg))
        {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }

    // Text that arrives in the box without a key press, as child output does.
    void Output(const char* pszText)
    {
        int n = GetWindowTextLengthA(m_hOutput);
        SendMessageA(m_hOutput, EM_SETSEL, n, n);
        SendMessageA(m_hOutput, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(pszText));
    }
    void Select(int nStart, int nEnd) { SendMessageA(m_hOutput, EM_SETSEL, nStart, nEnd); }
    void CaretToEnd()
    {
        int n = GetWindowTextLengthA(m_hOutput);
        Select(n, n);
    }
    // A key as the keyboard makes it: the key-down, then its character.
    void Key(WPARAM vk, char ch)
    {
        SendMessageA(m_hOutput, WM_KEYDOWN, vk, 0);
        if (ch != 0) SendMessageA(m_hOutput, WM_CHAR, static_cast<unsigned char>(ch), 0);
    }
    void Type(const char* pszText)
    {
        for (const char* p = pszText; *p; ++p) Key(LOBYTE(VkKeyScanA(*p)), *p);
    }
    void Enter() { Key(VK_RETURN, '\r'); }
    // The same in UTF-16, for characters beyond the ANSI code page: each
    // comes as a packet key, as an input method delivers it.
    void OutputW(const wchar_t* pwszText)
    {
        int n = GetWindowTextLengthW(m_hOutput);
        SendMessageW(m_hOutput, EM_SETSEL, n, n);
        SendMessageW(m_hOutput, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(pwszText));
    }
    void TypeW(const wchar_t* pwszText)
    {
        for (const wchar_t* p = pwszText; *p; ++p)
        {
            SendMessageW(m_hOutput, WM_KEYDOWN, VK_PACKET, 0);
            SendMessageW(m_hOutput, WM_CHAR, *p, 0);
        }
    }
    std::wstring BoxTextW()
    {
        std::wstring str(static_cast<size_t>(GetWindowTextLengthW(m_hOutput)) + 1, L'\0');
        str.resize(static_cast<size_t>(GetWindowTextW(m_hOutput, &str[0], static_cast<int>(str.size()))));
        return str;
    }
    // Text that the runner's own sink appends, trimming the box as it does
    // for the child's output (handed over on this thread, as its break
    // marker is). Returns once the text is in the box: a coalescing sink
    // inserts it with its next batch.
    void SinkOutput(const std::string& strText)
    {
        m_dlg.m_pRunner->OnOutput(strText.c_str());
        EXPECT_TRUE(WaitFor([&] {
            std::string strBox = BoxText();
            return strBox.size() >= strText.size() &&
                   strBox.compare(strBox.size() - strText.size(), strText.size(), strText) == 0;
        })) << "the sink did not insert its text";
    }
    // Whole lines of filler up to nLength characters.
    static std::string Filler(size_t nLength)
    {
        std::string strFill;
        while (strFill.size() + 100 <= nLength) strFill += std::string(98, 'f') + "\r\n";
        strFill += std::string(nLength - strFill.size(), 'f');
        return strFill;
    }
    std::string BoxText()
    {
        std::string str(static_cast<size_t>(GetWindowTextLengthA(m_hOutput)) + 1, '\0');
        str.resize(static_cast<size_t>(GetWindowTextA(m_hOutput, &str[0], static_cast<int>(str.size()))));
        return str;
    }

    // What typing has sent so far: a marker goes through the runner's
    // queue last, so once it has been written nothing sent before it is
    // still on its way.
    std::string Sent()
    {
        static const char MARKER[] = "<marker>";
        m_dlg.m_pRunner->SendInput(MARKER);
        EXPECT_TRUE(WaitFor([] {
            std::string str = InputCapture::Text();
            return str.size() >= 8 && str.compare(str.size() - 8, 8, MARKER) == 0;
        }));
        std::string str = InputCapture::Text();
        str.resize(str.size() - 8);
        return str;
    }

    // Closes the dialog's message boxes as they open (a timer of this
    // thread, which the box's loop runs) and keeps their texts.
    static void CALLBACK CloseBox(HWND, UINT, UINT_PTR, DWORD)
    {
        EnumThreadWindows(GetCurrentThreadId(), &CloseIfMessageBox, 0);
    }
    static BOOL CALLBACK CloseIfMessageBox(HWND hWnd, LPARAM)
    {
        char szCaption[16] = {};
        GetWindowTextA(hWnd, szCaption, sizeof(szCaption));
        if (lstrcmpA(szCaption, "Demo") != 0 || !IsWindowVisible(hWnd)) return TRUE;
        char szText[512] = {};
        GetDlgItemTextA(hWnd, 0xFFFF, szText, sizeof(szText));
        s_vecBoxTexts.push_back(szText);
        PostMessageA(hWnd, WM_COMMAND, IDOK, 0);
        return FALSE;
    }
    static std::vector<std::string> s_vecBoxTexts;

    TestDialog m_dlg;
    HWND m_hDlg = nullptr;
    HWND m_hOutput = nullptr;
};

std::vector<std::string> DialogTest::s_vecBoxTexts;

// ---------------------------------------------------------------------------
// The template as the dialog shows it: controls in tab order with their ids,
// texts and the styles the handlers rely on.

TEST_F(DialogTest, ControlsFollowTheTemplate)
{
    struct Expected
    {
        int nId;
        const char* pszClass;
        const char* pszText;
        DWORD dwStyle;  // bits that must be set
        bool bEnabled;
    };
    const Expected CONTROLS[] = {
        {-1, "Static", "&Command:", WS_GROUP, true},
        {IDC_COMMAND, "Edit", "", WS_TABSTOP | ES_AUTOHSCROLL, true},
        {IDOK, "Button", "&Run", WS_TABSTOP | BS_DEFPUSHBUTTON, true},
        {IDC_BREAK, "Button", "&Break", WS_TABSTOP, false},
        {IDC_OUTPUT, "Edit", "",
         WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL, true},
        {ID_APP_ABOUT, "Button", "&About...", WS_TABSTOP, true},
        {IDCANCEL, "Button", "&Quit", WS_TABSTOP, true},
        {IDC_REUSE, "Button", "Reuse command &processor", WS_TABSTOP | BS_AUTOCHECKBOX, true},
        {IDC_KILL, "Button", "&Kill", WS_TABSTOP, false},
    };
    HWND hChild = GetWindow(m_hDlg, GW_CHILD);
    for (const Expected& e : CONTROLS)
    {
        SCOPED_TRACE(e.pszText[0] ? e.pszText : e.pszClass);
        ASSERT_NE(hChild, nullptr);
        char szClass[32] = {};
        char szText[64] = {};
        GetClassNameA(hChild, szClass, sizeof(szClass));
        GetWindowTextA(hChild, szText, sizeof(szText));
        EXPECT_EQ(GetDlgCtrlID(hChild) & 0xFFFF, e.nId & 0xFFFF);
        EXPECT_STRCASEEQ(szClass, e.pszClass);
        EXPECT_STREQ(szText, e.pszText);
        DWORD dwStyle = static_cast<DWORD>(GetWindowLongA(hChild, GWL_STYLE));
        EXPECT_EQ(dwStyle & e.dwStyle, e.dwStyle);
        if (lstrcmpiA(szClass, "Edit") == 0)
        {
            // An edit control shows its border as a sunken client edge.
            DWORD dwExStyle = static_cast<DWORD>(GetWindowLongA(hChild, GWL_EXSTYLE));
            EXPECT_TRUE((dwStyle & WS_BORDER) || (dwExStyle & WS_EX_CLIENTEDGE)) << "edits have a border";
        }
        EXPECT_EQ(IsWindowEnabled(hChild) != FALSE, e.bEnabled);
        hChild = GetWindow(hChild, GW_HWNDNEXT);
    }
    EXPECT_EQ(hChild, nullptr);

    char szCaption[32] = {};
    GetWindowTextA(m_hDlg, szCaption, sizeof(szCaption));
    EXPECT_STREQ(szCaption, "Quillex");
    DWORD dwStyle = static_cast<DWORD>(GetWindowLongA(m_hDlg, GWL_STYLE));
    EXPECT_EQ(dwStyle & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0u) << "the dialog is not resizable";
    EXPECT_EQ(SendMessageA(m_hOutput, EM_GETLIMITTEXT, 0, 0), LRESULT(MAIN_OUTPUT_LIMIT));
    EXPECT_NE(SendMessageA(m_hDlg, WM_GETICON, ICON_BIG, 0), 0);
    EXPECT_NE(SendMessageA(m_hDlg, WM_GETICON, ICON_SMALL, 0), 0);
    EXPECT_EQ(SendMessageA(m_hOutput, WM_GETDLGCODE, VK_TAB, 0), LRESULT(DLGC_WANTALLKEYS));
}

TEST_F(DialogTest, ReuseIsTakenWhateverTheNotificationCode)
{
    SendMessageA(m_hDlg, WM_COMMAND, MAKEWPARAM(IDC_REUSE, BN_SETFOCUS), 0);
    EXPECT_TRUE(m_dlg.m_bReuse);
    EXPECT_EQ(IsDlgButtonChecked(m_hDlg, IDC_REUSE), UINT(BST_CHECKED));
    EXPECT_FALSE(Enabled(IDC_REUSE));
}

// ---------------------------------------------------------------------------
// Typing into the output box: which part of the caret's line Enter sends.

struct TypingCase
{
    const char* pszName;
    std::function<void(DialogTest&)> fnKeys;
    std::string strSent;  // bytes that reach the child
    const char* pszBox;   // the box afterwards, or null when not checked
    int nInputStart;      // the recorded input start afterwards
    const wchar_t* pwszBox = nullptr;  // the box afterwards in UTF-16, when checked so
};

class TypingTest : public DialogTest, public ::testing::WithParamInterface<TypingCase>
{
public:
    void CheckTyping()
    {
        InputCapture::Install();
        // A child that reads its input and says nothing until it ends.
        Run(Child("drain 1000000"));
        ASSERT_NE(m_dlg.m_pRunner, nullptr);

        GetParam().fnKeys(*this);

        EXPECT_EQ(Sent(), GetParam().strSent);
        if (GetParam().pszBox) { EXPECT_EQ(BoxText(), GetParam().pszBox); }
        if (GetParam().pwszBox) { EXPECT_EQ(BoxTextW(), GetParam().pwszBox); }
        EXPECT_EQ(m_dlg.m_nInputStart, GetParam().nInputStart);
    }
};

TEST_P(TypingTest, EnterSendsTheTypedPartOfTheLine)
{
    CheckTyping();
}

const TypingCase TYPING_CASES[] = {
    {"AfterAPromptWithoutLineBreak",
     [](DialogTest& t) {
         t.Output("C:\\>");
         t.CaretToEnd();
         t.Type("dir");
         t.Enter();
     },
     "dir\r\n", "C:\\>dir\r\n", -1},
    {"OnAnEmptyLastLine",
     [](DialogTest& t) {
         t.Output("output\r\n");
         t.CaretToEnd();
         t.Enter();
     },
     "\r\n", nullptr, -1},
    {"AtTheStartOfAnEarlierLine",
     [](DialogTest& t) {
         t.Output("first\r\nsecond\r\n");
         t.Select(0, 0);
         t.Enter();
     },
     "first\r\n", nullptr, -1},
    {"AtTheEndOfALine",
     [](DialogTest& t) {
         t.Output("prompt> ");
         t.CaretToEnd();
         t.Enter();
     },
     "\r\n", "prompt> \r\n", -1},
    {"CaretMovedBackBeforeTheInput",
     [](DialogTest& t) {
         t.Output("abc");
         t.CaretToEnd();
         t.Type("x");
         t.Select(1, 1);
         t.Enter();
     },
     "", "a\r\nbcx", -1},
    {"InputNeverReachesBackIntoAnEarlierLine",
     [](DialogTest& t) {
         t.Output("abc");
         t.CaretToEnd();
         t.Type("x");
         t.Output("\r\nmore");
         t.CaretToEnd();
         t.Enter();
     },
     "more\r\n", nullptr, -1},
    {"OutputAppendedToTheInputLineGoesWithIt",
     [](DialogTest& t) {
         t.Output("? ");
         t.CaretToEnd();
         t.Type("yes");
         t.Output(" (late)");
         t.CaretToEnd();
         t.Enter();
     },
     "yes (late)\r\n", nullptr, -1},
    {"SelectionCollapsesToItsStart",
     [](DialogTest& t) {
         t.Output("hello");
         t.Select(2, 5);
         t.Enter();
     },
     "llo\r\n", "he\r\nllo", -1},
    {"TypingWithoutEnterSendsNothing",
     [](DialogTest& t) {
         t.CaretToEnd();
         t.Type("abc");
     },
     "", "abc", 0},
    {"EachEnterStartsAFreshInput",
     [](DialogTest& t) {
         t.Type("one");
         t.Enter();
         t.Output("reply\r\n");
         t.CaretToEnd();
         t.Type("two");
         t.Enter();
     },
     "one\r\ntwo\r\n", "one\r\nreply\r\ntwo\r\n", -1},
};

std::string TypingCaseName(const ::testing::TestParamInfo<TypingCase>& info)
{
    return info.param.pszName;
}

INSTANTIATE_TEST_SUITE_P(Keys, TypingTest, ::testing::ValuesIn(TYPING_CASES), TypingCaseName);

// Output that arrives while the user types into a full box: the sink drops
// the box's oldest text in steps of 255 characters before it appends. The
// typed line is sent as it would be in a box with room to spare. All output
// comes through the sink, which alone knows how full the box is: the
// coalescing sink counts what it has put there, not what the user typed.
const size_t TRIM_EDGE = MAIN_OUTPUT_LIMIT - RUNNER_TRIM_STEP;  // one more and the sink trims

const TypingCase TRIM_CASES[] = {
    {"TypedLineSurvivesATrim",
     [](DialogTest& t) {
         t.SinkOutput(DialogTest::Filler(TRIM_EDGE - 1) + "> ");
         t.CaretToEnd();
         t.Type("abc");
         t.SinkOutput("\r\nlater\r\n");
         // The user clicks back behind what they typed.
         const int nAfterInput = static_cast<int>(t.BoxText().rfind("> abc") + 5);
         t.Select(nAfterInput, nAfterInput);
         t.Enter();
     },
     "abc\r\n", nullptr, -1},
    {"OutputOnTheInputLineAfterATrim",
     [](DialogTest& t) {
         t.SinkOutput(DialogTest::Filler(TRIM_EDGE - 1) + "> ");
         t.CaretToEnd();
         t.Type("abc");
         t.SinkOutput(" (late)");
         t.Enter();
     },
     "abc (late)\r\n", nullptr, -1},
    {"TypedLineSurvivesATrimOfSeveralSteps",
     [](DialogTest& t) {
         // 1000 characters more need three steps (765 characters) at once.
         t.SinkOutput(DialogTest::Filler(TRIM_EDGE - 1) + "> ");
         t.CaretToEnd();
         t.Type("abc");
         t.SinkOutput(std::string(1000, 'y'));
         t.Enter();
     },
     "abc" + std::string(1000, 'y') + "\r\n", nullptr, -1},
    {"EnterOnTheEmptyLineAfterATrim",
     [](DialogTest& t) {
         t.SinkOutput(DialogTest::Filler(TRIM_EDGE - 1) + "> ");
         t.CaretToEnd();
         t.Type("abc");
         t.SinkOutput("\r\n");
         t.Enter();
     },
     "\r\n", nullptr, -1},
    {"InputTrimmedAwaySendsWhatRemainsOfTheLine",
     [](DialogTest& t) {
         // The input begins at character 2; output on its line fills the
         // box, and the next chunk's trim takes the prompt, the typed text
         // and 250 characters after it.
         t.SinkOutput("> ");
         t.CaretToEnd();
         t.Type("abc");
         t.SinkOutput(std::string(TRIM_EDGE - 1, 'x'));
         t.SinkOutput("yz");
         t.Enter();
     },
     std::string(TRIM_EDGE - 1 - 250, 'x') + "yz\r\n", nullptr, -1},
};

// TypingTest runs the application's own, coalescing, sink; the per-chunk
// sink announces its trims as well.
INSTANTIATE_TEST_SUITE_P(Trim, TypingTest, ::testing::ValuesIn(TRIM_CASES), TypingCaseName);

class PerChunkTypingTest : public TypingTest
{
public:
    void SetUp() override
    {
        TypingTest::SetUp();
        m_dlg.m_dwSinkFlags = 0;
    }
};

TEST_P(PerChunkTypingTest, EnterSendsTheTypedPartOfTheLine)
{
    CheckTyping();
}

INSTANTIATE_TEST_SUITE_P(Trim, PerChunkTypingTest, ::testing::ValuesIn(TRIM_CASES), TypingCaseName);

// In a double-byte ANSI code page the box counts characters where the ANSI
// text counts bytes. These run where the process's ANSI code page is 932
// (Shift-JIS). Under Wine a process takes its ANSI code page from the locale
// of its Unix environment (the glibc locale need not be installed): ctest
// starts each of these cases with a Japanese locale and QUILLEX_CODE_PAGE=932,
// and there a process of another code page fails the case. On Windows they
// run on a system set to Japanese and are skipped elsewhere.
class DoubleByteTypingTest : public TypingTest
{
public:
    void SetUp() override
    {
        if (GetACP() != 932)
        {
            char szWanted[16] = {};
            if (GetEnvironmentVariableA("QUILLEX_CODE_PAGE", szWanted, sizeof(szWanted)) != 0)
                FAIL() << "started for the ANSI code page " << szWanted << ", this process has " << GetACP();
            GTEST_SKIP() << "needs the ANSI code page 932 (a system set to Japanese), this process has "
                         << GetACP();
        }
        TypingTest::SetUp();
    }
};

TEST_P(DoubleByteTypingTest, EnterSendsTheTypedPartOfTheLine)
{
    CheckTyping();
}

// Two double-byte characters in code page 932: HIRAGANA A and I.
#define DBCS_A "\x82\xa0"
#define DBCS_I "\x82\xa2"

const TypingCase DOUBLE_BYTE_CASES[] = {
    {"TypedAfterDoubleByteOutput",
     [](DialogTest& t) {
         t.Output(DBCS_A DBCS_I);
         t.CaretToEnd();
         t.Type("abc");
         t.Enter();
     },
     "abc\r\n", DBCS_A DBCS_I "abc\r\n", -1},
    {"DoubleByteOutputOnTheInputLineGoesWithIt",
     [](DialogTest& t) {
         t.Output(DBCS_A "> ");
         t.CaretToEnd();
         t.Type("x");
         t.Output(DBCS_I);
         t.CaretToEnd();
         t.Enter();
     },
     "x" DBCS_I "\r\n", nullptr, -1},
    {"EarlierLineWithDoubleByteText",
     [](DialogTest& t) {
         t.Output(DBCS_A DBCS_I " ok\r\n" DBCS_A "next");
         t.Select(0, 0);
         t.Enter();
     },
     DBCS_A DBCS_I " ok\r\n", nullptr, -1},
    {"TypedLineAfterDoubleByteTextSurvivesATrim",
     [](DialogTest& t) {
         // One byte past the edge: in the ANSI text the sink measures, the
         // two double-byte characters count twice.
         t.SinkOutput(DialogTest::Filler(TRIM_EDGE - 5) + DBCS_A DBCS_I "> ");
         t.CaretToEnd();
         t.Type("abc");
         t.SinkOutput(" " DBCS_A);
         t.Enter();
     },
     "abc " DBCS_A "\r\n", nullptr, -1},
};

INSTANTIATE_TEST_SUITE_P(DoubleByte, DoubleByteTypingTest, ::testing::ValuesIn(DOUBLE_BYTE_CASES),
                         TypingCaseName);
// Everything else about typing holds in a double-byte code page as well.
INSTANTIATE_TEST_SUITE_P(Keys, DoubleByteTypingTest, ::testing::ValuesIn(TYPING_CASES), TypingCaseName);
INSTANTIATE_TEST_SUITE_P(Trim, DoubleByteTypingTest, ::testing::ValuesIn(TRIM_CASES), TypingCaseName);

// The output box is a Unicode window: it holds characters beyond the ANSI
// code page, its indexes count UTF-16 characters (a character beyond the
// basic plane counts two), and a typed line goes in the code page the
// console reads input in. These run under the runner's hidden console set
// to UTF-8 (65001), which outlives each run and is put back afterwards.
class UnicodeTypingTest : public TypingTest
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(m_console.Enter());
        ASSERT_TRUE(SetConsoleOutputCP(65001));
        ASSERT_TRUE(SetConsoleCP(65001));
        TypingTest::SetUp();
        ASSERT_TRUE(IsWindowUnicode(m_hOutput));
    }
    void TearDown() override
    {
        TypingTest::TearDown();
        m_console.Leave();
    }

private:
    HiddenConsoleScope m_console;
};

TEST_P(UnicodeTypingTest, EnterSendsTheTypedPartOfTheLine)
{
    CheckTyping();
}

// JAPAN, GREEK CAPITAL OMEGA and a face beyond the basic plane (a
// surrogate pair), with their UTF-8 forms.
#define WIDE_NIHON L"\u65e5\u672c"
#define UTF8_NIHON "\xE6\x97\xA5\xE6\x9C\xAC"
#define WIDE_FACE L"\xD83D\xDE00"
#define UTF8_FACE "\xF0\x9F\x98\x80"

const TypingCase UNICODE_CASES[] = {
    {"TypedBeyondAnsiAfterOutputBeyondAnsi",
     [](DialogTest& t) {
         t.OutputW(WIDE_NIHON L" \u03a9" WIDE_FACE L"> ");
         t.CaretToEnd();
         t.TypeW(L"caf\u00e9 \u03a9" WIDE_FACE);
         t.Enter();
     },
     "caf\xC3\xA9 \xCE\xA9" UTF8_FACE "\r\n", nullptr, -1,
     WIDE_NIHON L" \u03a9" WIDE_FACE L"> caf\u00e9 \u03a9" WIDE_FACE L"\r\n"},
    {"EarlierLineBeyondAnsi",
     [](DialogTest& t) {
         t.OutputW(WIDE_NIHON WIDE_FACE L" ok\r\nnext");
         t.Select(0, 0);
         t.Enter();
     },
     UTF8_NIHON UTF8_FACE " ok\r\n", nullptr, -1},
    {"OutputBeyondAnsiOnTheInputLineGoesWithIt",
     [](DialogTest& t) {
         t.OutputW(WIDE_FACE L"> ");
         t.CaretToEnd();
         t.Type("x");
         t.OutputW(WIDE_NIHON);
         t.CaretToEnd();
         t.Enter();
     },
     "x" UTF8_NIHON "\r\n", nullptr, -1},
    {"InputStartCountsUtf16Characters",
     [](DialogTest& t) {
         // Two faces are four UTF-16 characters before the input.
         t.OutputW(WIDE_FACE WIDE_FACE);
         t.CaretToEnd();
         t.Type("ab");
     },
     "", nullptr, 4, WIDE_FACE WIDE_FACE L"ab"},
};

// The whole typing table, and the cases beyond the ANSI code page.
INSTANTIATE_TEST_SUITE_P(Keys, UnicodeTypingTest, ::testing::ValuesIn(TYPING_CASES), TypingCaseName);
INSTANTIATE_TEST_SUITE_P(Trim, UnicodeTypingTest, ::testing::ValuesIn(TRIM_CASES), TypingCaseName);
INSTANTIATE_TEST_SUITE_P(Unicode, UnicodeTypingTest, ::testing::ValuesIn(UNICODE_CASES), TypingCaseName);

// Under 437 a line with characters 437 lacks is not sent: a message says
// why, the text stays as typed (no line break, the same input start), and
// the next line that 437 holds goes as usual. A command for the Reuse
// processor is refused alike and stays in the command edit.
class NarrowConsoleDialogTest : public DialogTest
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(m_console.Enter());
        ASSERT_TRUE(SetConsoleOutputCP(437));
        ASSERT_TRUE(SetConsoleCP(437));
        DialogTest::SetUp();
        s_vecBoxTexts.clear();
    }
    void TearDown() override
    {
        DialogTest::TearDown();
        m_console.Leave();
    }
    // Keys whose handling may open a message box, closed at once.
    void WithBoxesClosed(const std::function<void()>& fn)
    {
        const UINT_PTR nTimer = SetTimer(nullptr, 0, 20, &CloseBox);
        fn();
        KillTimer(nullptr, nTimer);
    }

private:
    HiddenConsoleScope m_console;
};

const char NOT_SENT_437[] =
    "Not sent: the console reads input in code page 437, which cannot hold every character of this text.\n\n"
    "Run chcp 65001 to let every character through.";

TEST_F(NarrowConsoleDialogTest, TypedLineTheCodePageCannotHoldStaysUnsent)
{
    InputCapture::Install();
    Run(Child("drain 1000000"));
    ASSERT_NE(m_dlg.m_pRunner, nullptr);
    OutputW(L"> ");
    CaretToEnd();
    TypeW(L"del " WIDE_NIHON L".txt");
    const int nInputStart = m_dlg.m_nInputStart;
    WithBoxesClosed([&] { Enter(); });
    EXPECT_EQ(s_vecBoxTexts, std::vector<std::string>{NOT_SENT_437});
    EXPECT_EQ(BoxTextW(), L"> del " WIDE_NIHON L".txt") << "the typed text stays, unbroken";
    EXPECT_EQ(m_dlg.m_nInputStart, nInputStart);
    EXPECT_EQ(Sent(), "");

    // Corrected to what 437 holds, the line goes.
    InputCapture::Install();
    for (int i = 0; i < 6; ++i) Key(VK_BACK, '\b');
    TypeW(L"caf\u00e9");
    Enter();
    EXPECT_EQ(Sent(), "del caf\x82\r\n");
    EXPECT_EQ(s_vecBoxTexts.size(), 1u);
}

TEST_F(NarrowConsoleDialogTest, ReuseCommandTheCodePageCannotHoldStaysInTheEdit)
{
    Click(IDC_REUSE);
    Run("echo ready");
    ASSERT_NE(m_dlg.m_pRunner, nullptr);
    ASSERT_TRUE(WaitFor([&] { return BoxText().find("ready") != std::string::npos; }));
    InputCapture::Install();
    SetDlgItemTextW(m_hDlg, IDC_COMMAND, L"del " WIDE_NIHON L".txt");
    WithBoxesClosed([&] { Click(IDOK); });
    EXPECT_EQ(s_vecBoxTexts, std::vector<std::string>{NOT_SENT_437});
    EXPECT_EQ(Sent(), "");
    wchar_t szCommand[64] = {};
    GetDlgItemTextW(m_hDlg, IDC_COMMAND, szCommand, 64);
    EXPECT_EQ(std::wstring(szCommand), L"del " WIDE_NIHON L".txt");
    EXPECT_EQ(m_dlg.m_wndCommand.m_history.Entries(), std::vector<std::wstring>{L"echo ready"})
        << "a refused command is not remembered";
}

// ---------------------------------------------------------------------------
// The keyboard focus never stays on a control that is disabled under it.

struct FocusCase
{
    const char* pszName;
    std::function<void(DialogTest&)> fnDrive;
    int nFocusId;            // the control with the focus afterwards
    const char* pszButtons;  // Run, Break, Kill afterwards
};

class FocusTest : public DialogTest, public ::testing::WithParamInterface<FocusCase>
{
public:
    void SetUp() override
    {
        DialogTest::SetUp();
        ShowWindow(m_hDlg, SW_SHOW);
        Focus(IDC_COMMAND);
    }

    // The control with the focus once the dialog is the active window.
    // Other programs on the same display may take the activation away at
    // any time (and the focus with it, which the dialog manager gives back
    // when the dialog is active again): the dialog is made active again
    // until it stays so while the focus is read.
    int FocusedId()
    {
        for (int nTry = 0; nTry < 20; ++nTry)
        {
            EXPECT_TRUE(WaitFor([&] {
                if (GetActiveWindow() == m_hDlg) return true;
                SetActiveWindow(m_hDlg);
                return false;
            })) << "the dialog cannot be made active";
            // What the activation posted, before the focus is read.
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
            const int nId = GetDlgCtrlID(GetFocus());
            if (GetActiveWindow() == m_hDlg) return nId;
        }
        return -1;
    }
};

TEST_P(FocusTest, FocusIsOnAControlThatTakesKeys)
{
    ASSERT_EQ(FocusedId(), IDC_COMMAND);
    GetParam().fnDrive(*this);
    EXPECT_EQ(FocusedId(), GetParam().nFocusId);
    EXPECT_EQ(Buttons(), GetParam().pszButtons);
}

const FocusCase FOCUS_CASES[] = {
    {"KillClicked",
     [](DialogTest& t) {
         t.Run(Child("drain 1000000"));
         t.Press(IDC_KILL);
     },
     IDC_COMMAND, "R--"},
    {"KillClickedWhileTheProcessorRuns",
     [](DialogTest& t) {
         t.Press(IDC_REUSE);
         t.Run(Child("drain 1000000"));
         t.Press(IDC_KILL);
     },
     IDC_COMMAND, "R--"},
    {"RunEndsWhileBreakHasTheFocus",
     [](DialogTest& t) {
         t.Run(Child("drain 3"));
         t.Focus(IDC_BREAK);
         t.m_dlg.m_pRunner->SendInput("abc");
         ASSERT_TRUE(WaitFor([&] { return t.m_dlg.m_pRunner == nullptr; }));
     },
     IDC_COMMAND, "R--"},
    {"RunEndsWhileKillHasTheFocus",
     [](DialogTest& t) {
         t.Run(Child("drain 3"));
         t.Focus(IDC_KILL);
         t.m_dlg.m_pRunner->SendInput("abc");
         ASSERT_TRUE(WaitFor([&] { return t.m_dlg.m_pRunner == nullptr; }));
     },
     IDC_COMMAND, "R--"},
    {"RunEndsWhileTheDialogIsInactive",
     [](DialogTest& t) {
         // Kill has the focus when the user goes to another window; the run
         // ends meanwhile, and the user comes back.
         t.Run(Child("drain 3"));
         t.Focus(IDC_KILL);
         HWND hOther = CreateWindowExA(0, "STATIC", "elsewhere", WS_POPUP | WS_VISIBLE, 0, 0, 40, 40, nullptr,
                                       nullptr, nullptr, nullptr);
         ASSERT_NE(hOther, nullptr);
         SetActiveWindow(hOther);
         t.m_dlg.m_pRunner->SendInput("abc");
         ASSERT_TRUE(WaitFor([&] { return t.m_dlg.m_pRunner == nullptr; }));
         DestroyWindow(hOther);
     },
     IDC_COMMAND, "R--"},
    {"OneShotRunClickedWithTheMouse",
     [](DialogTest& t) {
         SetDlgItemTextA(t.m_hDlg, IDC_COMMAND, Child("drain 1000000").c_str());
         t.Press(IDOK);
     },
     IDC_OUTPUT, "-BK"},
    {"OneShotRunReportedByTheFocusedButton",
     [](DialogTest& t) {
         t.Focus(IDOK);
         t.Run(Child("drain 1000000"));
     },
     IDC_OUTPUT, "-BK"},
    {"OneShotRunByEnterInTheCommandEdit",
     [](DialogTest& t) {
         SetDlgItemTextA(t.m_hDlg, IDC_COMMAND, Child("drain 1000000").c_str());
         t.DialogKey(IDC_COMMAND, VK_RETURN);
     },
     IDC_COMMAND, "-BK"},
    {"RunWithReuseKeepsItsFocus",
     [](DialogTest& t) {
         t.Press(IDC_REUSE);
         SetDlgItemTextA(t.m_hDlg, IDC_COMMAND, Child("drain 1000000").c_str());
         t.Press(IDOK);
     },
     IDOK, "RBK"},
    {"ReuseTickedWithTheMouse", [](DialogTest& t) { t.Press(IDC_REUSE); }, IDC_COMMAND, "R--"},
    {"ReuseTickedWithTheMouseDuringARun",
     [](DialogTest& t) {
         t.Run(Child("drain 1000000"));
         t.Press(IDC_REUSE);
     },
     IDC_OUTPUT, "-BK"},
};

INSTANTIATE_TEST_SUITE_P(Disable, FocusTest, ::testing::ValuesIn(FOCUS_CASES),
                         [](const ::testing::TestParamInfo<FocusCase>& info) {
                             return std::string(info.param.pszName);
                         });

TEST_F(DialogTest, KeysWithoutRunnerAreOnlyEditing)
{
    InputCapture::Install();
    Type("dir");
    Enter();
    EXPECT_EQ(BoxText(), "dir\r\n");
    EXPECT_EQ(m_dlg.m_nInputStart, -1) << "nothing is recorded while no runner exists";
    EXPECT_EQ(InputCapture::Text(), "");
}

// ---------------------------------------------------------------------------
// Break from the button and from Ctrl+Break in the box; Break and Kill with
// no runner. The platform's break is made to succeed so its marker shows.

TEST_F(DialogTest, BreakFromButtonAndKeyShowsTheMarker)
{
    g_nBreakEvents = 0;
    Platform::Ops().GenerateConsoleCtrlEvent = &BreakDelivered;
    Run(Child("drain 1000000"));
    ASSERT_NE(m_dlg.m_pRunner, nullptr);

    // The marker goes into the box with the sink's next batch.
    Click(IDC_BREAK);
    EXPECT_EQ(g_nBreakEvents, 1);
    EXPECT_TRUE(WaitFor([&] { return BoxText() == "<CtrlBreak>"; })) << BoxText();

    CaretToEnd();
    Key(VK_CANCEL, 0);
    EXPECT_EQ(g_nBreakEvents, 2);
    EXPECT_TRUE(WaitFor([&] { return BoxText() == "<CtrlBreak><CtrlBreak>"; })) << BoxText();
}

TEST_F(DialogTest, BreakAndKillWithoutRunnerDoNothing)
{
    g_nBreakEvents = 0;
    Platform::Ops().GenerateConsoleCtrlEvent = &BreakDelivered;
    Click(IDC_BREAK);
    Click(IDC_KILL);
    EXPECT_EQ(g_nBreakEvents, 0);
    EXPECT_EQ(m_dlg.m_pRunner, nullptr);
    EXPECT_TRUE(Enabled(IDOK));
    EXPECT_FALSE(Enabled(IDC_BREAK));
    EXPECT_EQ(BoxText(), "");
}

TEST_F(DialogTest, KillForgetsTheRunnerThenEndsTheChildWithCode10)
{
    Run(Child("drain 1000000"));
    ASSERT_NE(m_dlg.m_pRunner, nullptr);
    HANDLE hChild = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), m_dlg.m_pRunner->m_hProcess, GetCurrentProcess(),
                                &hChild, 0, FALSE, DUPLICATE_SAME_ACCESS));

    Click(IDC_KILL);
    EXPECT_EQ(m_dlg.m_pRunner, nullptr);
    EXPECT_TRUE(Enabled(IDOK));
    EXPECT_FALSE(Enabled(IDC_BREAK));
    EXPECT_FALSE(Enabled(IDC_KILL));
    ASSERT_EQ(WaitForSingleObject(hChild, 10000), WAIT_OBJECT_0);
    DWORD dwCode = 0;
    GetExitCodeProcess(hChild, &dwCode);
    EXPECT_EQ(dwCode, 10u);
    CloseHandle(hChild);
}

// ---------------------------------------------------------------------------
// The command history, through the keys of the command edit as the dialog's
// loop hands them on. Message boxes are closed as soon as they are shown,
// from a timer that their own message loop runs.

class HistoryDialogTest : public DialogTest
{
public:
    void SetUp() override
    {
        DialogTest::SetUp();
        ShowWindow(m_hDlg, SW_SHOW);
        Focus(IDC_COMMAND);
        s_vecBoxTexts.clear();
    }

    std::string CommandText()
    {
        char szText[256] = {};
        GetDlgItemTextA(m_hDlg, IDC_COMMAND, szText, sizeof(szText));
        return szText;
    }
    // Up or Down, then what the command edit shows.
    std::string CommandKey(WPARAM vk)
    {
        DialogKey(IDC_COMMAND, vk);
        return CommandText();
    }
    void RunToTheEnd(const std::string& strCommand)
    {
        Run(strCommand);
        ASSERT_TRUE(WaitFor([&] { return m_dlg.m_pRunner == nullptr; })) << strCommand;
    }
    // A Run whose message box is closed at once; the box's text is kept.
    void RunRefused(const std::string& strCommand)
    {
        const UINT_PTR nTimer = SetTimer(nullptr, 0, 20, &CloseBox);
        Run(strCommand);
        KillTimer(nullptr, nTimer);
    }
    std::vector<std::wstring> Saved()
    {
        CommandHistory history;
        history.Load(HKEY_CURRENT_USER, TestDialog::HistoryKey().c_str());
        return history.Entries();
    }

};

TEST_F(HistoryDialogTest, UpAndDownWalkTheCommandsRun)
{
    EXPECT_EQ(CommandText(), "") << "the command edit starts empty";
    EXPECT_EQ(CommandKey(VK_UP), "") << "no history yet";

    RunToTheEnd("echo one");
    RunToTheEnd("echo two");
    RunToTheEnd("echo two");
    // The edit still shows the last command: Up goes to the one before.
    EXPECT_EQ(CommandKey(VK_UP), "echo one");
    EXPECT_EQ(CommandKey(VK_DOWN), "echo two");

    SetDlgItemTextA(m_hDlg, IDC_COMMAND, "half typed");
    EXPECT_EQ(CommandKey(VK_UP), "echo two");
    DWORD dwStart = 0;
    DWORD dwEnd = 0;
    SendMessageA(GetDlgItem(m_hDlg, IDC_COMMAND), EM_GETSEL, reinterpret_cast<WPARAM>(&dwStart),
                 reinterpret_cast<LPARAM>(&dwEnd));
    EXPECT_EQ(dwStart, 8u) << "the caret follows the recalled command";
    EXPECT_EQ(dwEnd, 8u);
    EXPECT_EQ(CommandKey(VK_UP), "echo one");
    EXPECT_EQ(CommandKey(VK_UP), "echo one") << "past the oldest";
    EXPECT_EQ(CommandKey(VK_DOWN), "echo two");
    EXPECT_EQ(CommandKey(VK_DOWN), "half typed") << "past the newest: the text typed before";
    EXPECT_EQ(CommandKey(VK_DOWN), "half typed");

    // Saved with each Run, before any quit.
    EXPECT_EQ(Saved(), (std::vector<std::wstring>{L"echo two", L"echo one"}));
    EXPECT_EQ(m_dlg.m_pRunner, nullptr) << "a key of the walk runs nothing";

    // Escape in the command edit still quits.
    ASSERT_TRUE(IsWindowVisible(m_hDlg));
    DialogKey(IDC_COMMAND, VK_ESCAPE);
    EXPECT_FALSE(IsWindowVisible(m_hDlg)) << "Escape did not end the dialog";
}

// The dialog runs its commands in UTF-16, through CreateProcessW.
BOOL WINAPI LaunchFails(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR,
                        LPSTARTUPINFOW, LPPROCESS_INFORMATION)
{
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
}

// A command enters the history when a Run accepts it: a launch, or a line
// fed to a running processor. An empty command and a launch that fails do
// not; the failed one stays in the edit, selected for correction.
TEST_F(HistoryDialogTest, OnlyAcceptedRunsEnterTheHistory)
{
    RunRefused("");
    Platform::Ops().CreateProcessW = &LaunchFails;
    RunRefused("echo never");
    Platform::Reset();
    EXPECT_EQ(s_vecBoxTexts, (std::vector<std::string>{"Please enter a command to run", "Can't execute that!"}));
    EXPECT_EQ(Saved(), std::vector<std::wstring>{});

    Click(IDC_REUSE);
    Run("echo fed");
    ASSERT_NE(m_dlg.m_pRunner, nullptr);
    Run("echo again");
    EXPECT_EQ(m_dlg.m_wndCommand.m_history.Entries(), (std::vector<std::wstring>{L"echo again", L"echo fed"}));
    EXPECT_EQ(Saved(), (std::vector<std::wstring>{L"echo again", L"echo fed"}));
}

// ---------------------------------------------------------------------------
// A Run that finds its runner's reader in its end-of-run steps: the reader
// has cleared its thread and waits, inside its end announcement, for this
// thread. Run treats that runner as gone and starts a new one; the old
// runner's late announcement then leaves the new one alone.

TEST_F(DialogTest, RunDuringTheEndOfARunStartsAFreshRunner)
{
    // A command without output: the reader's first message to this thread
    // is its end announcement. Wait until the reader is in its end-of-run
    // steps, without handling any message sent to this thread.
    Run(Child("exit 0"));
    NotifyingRunner* pEnding = m_dlg.m_pRunner;
    ASSERT_NE(pEnding, nullptr);
    const DWORD dwStart = GetTickCount();
    while (pEnding->IsReaderActive() && GetTickCount() - dwStart < 20000)
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_SENDMESSAGE);
    ASSERT_FALSE(pEnding->IsReaderActive());
    EXPECT_FALSE(Enabled(IDOK));

    // Run is clicked while the announcement waits (a keyboard accelerator
    // or a message from elsewhere can get there first).
    Run(Child("drain 1000000"));
    NotifyingRunner* pFresh = m_dlg.m_pRunner;
    ASSERT_NE(pFresh, nullptr);
    EXPECT_NE(pFresh, pEnding);
    EXPECT_TRUE(pFresh->IsReaderActive());

    // Now let the old announcement in: one peek handles the pending sent
    // message.
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    EXPECT_EQ(m_dlg.m_pRunner, pFresh);
    EXPECT_FALSE(Enabled(IDOK));
    EXPECT_TRUE(Enabled(IDC_BREAK));
    EXPECT_TRUE(Enabled(IDC_KILL));

}

TEST_F(DialogTest, LateEndOfAnotherRunnerIsIgnored)
{
    Run(Child("drain 1000000"));
    NotifyingRunner* pRunner = m_dlg.m_pRunner;
    ASSERT_NE(pRunner, nullptr);
    int nOther = 0;
    SendMessageA(m_hDlg, WM_RUNNER_DONE, reinterpret_cast<WPARAM>(&nOther), 0);
    EXPECT_EQ(m_dlg.m_pRunner, pRunner);
    EXPECT_FALSE(Enabled(IDOK));
    EXPECT_TRUE(Enabled(IDC_KILL));

    SendMessageA(m_hDlg, WM_RUNNER_DONE, reinterpret_cast<WPARAM>(pRunner), 0);
    EXPECT_EQ(m_dlg.m_pRunner, nullptr);
    EXPECT_TRUE(Enabled(IDOK));
    EXPECT_FALSE(Enabled(IDC_KILL));
    pRunner->Kill();  // the announcement was only pretended; end the real run
}

}  // namespace

// ---------------------------------------------------------------------------
// The platform family is taken once, when the dialog starts, and chooses the
// command processor of every runner it creates.

namespace {

std::string g_strLaunched;

BOOL WINAPI LaunchUnderCmd(LPCSTR, LPSTR pszCmd, LPSECURITY_ATTRIBUTES pPsa, LPSECURITY_ATTRIBUTES pTsa,
                           BOOL bInherit, DWORD dwFlags, LPVOID pEnv, LPCSTR pszDir, LPSTARTUPINFOA pSi,
                           LPPROCESS_INFORMATION pPi)
{
    // command.com does not exist here: what the 9x family would run goes to
    // cmd.exe with the same arguments.
    g_strLaunched = pszCmd;
    std::string strLine = "cmd.exe" + g_strLaunched.substr(g_strLaunched.find(' '));
    return CreateProcessRetrying(nullptr, &strLine[0], pPsa, pTsa, bInherit, dwFlags, pEnv, pszDir, pSi, pPi);
}

TEST(DialogFamily, NinexFamilyRunsCommandsUnderCommandCom)
{
    Platform::Ops().GetVersionExA = [](LPOSVERSIONINFOA p) TEST_WINAPI -> BOOL {
        p->dwPlatformId = VER_PLATFORM_WIN32_WINDOWS;
        p->dwMajorVersion = 4;
        p->dwMinorVersion = 10;
        return TRUE;
    };
    Platform::Ops().CreateProcessA = LaunchUnderCmd;
    {
        TestDialog dlg;
        HWND hDlg = dlg.Create(nullptr);
        ASSERT_NE(hDlg, nullptr);
        SetDlgItemTextA(hDlg, IDC_COMMAND, "echo nine");
        SendMessageA(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        EXPECT_EQ("command.com /C echo nine", g_strLaunched);
        ASSERT_TRUE(WaitFor([&] { return dlg.m_pRunner == nullptr; }));
        DestroyWindow(hDlg);
    }
    Platform::Reset();
}

}  // namespace
