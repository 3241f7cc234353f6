// The built application, end to end: quillex.exe is started detached (no
// standard handles, so it allocates its hidden console as it does when
// started from the desktop), its dialog is found by process and caption, and
// it is driven only through window messages from this process. Every case
// starts a fresh application in a job, so nothing it started outlives it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "helpers/app_process.h"
#include "helpers/numbered_lines.h"
#include "helpers/winapi_lambda.h"
#include "resource.h"

namespace {

// The helper child's command text for the application's command line.
std::string Child(const std::string& strArgs)
{
    return Quoted(BinDir() + QUILLEX_TEST_CHILD) + " " + strArgs;
}

// Polls a condition on the application's windows; false after the bound.
template <typename Pred>
bool WaitFor(Pred pred, DWORD dwTimeoutMs = 20000)
{
    const DWORD dwStart = GetTickCount();
    while (!pred())
    {
        if (GetTickCount() - dwStart > dwTimeoutMs) return false;
        Sleep(20);
    }
    return true;
}

std::string WindowText(HWND hWnd)
{
    LRESULT n = SendMessageA(hWnd, WM_GETTEXTLENGTH, 0, 0);
    std::string str(static_cast<size_t>(n) + 1, '\0');
    n = SendMessageA(hWnd, WM_GETTEXT, str.size(), reinterpret_cast<LPARAM>(&str[0]));
    str.resize(static_cast<size_t>(n));
    return str;
}

class AppTest : public ::testing::Test
{
public:
    void SetUp() override { Start(); }

    // Starts the application and finds its dialog.
    void Start()
    {
        const std::string strCommandLine = Quoted(BinDir() + QUILLEX_APP);
        PROCESS_INFORMATION pi = {};
        ASSERT_TRUE(StartDetachedInJob(strCommandLine, &m_hJob, &pi))
            << "cannot start " << strCommandLine << ": error " << GetLastError();
        m_hProcess = pi.hProcess;
        m_dwProcessId = pi.dwProcessId;

        ASSERT_TRUE(WaitFor([&] { return (m_hDlg = FindAppWindow("Quillex")) != nullptr; }, 60000))
            << "the main dialog did not appear";
        m_hCommand = GetDlgItem(m_hDlg, IDC_COMMAND);
        m_hOutput = GetDlgItem(m_hDlg, IDC_OUTPUT);
    }

    void TearDown() override { Stop(); }

    // Ends the application if it still runs.
    void Stop()
    {
        if (m_hProcess != nullptr)
        {
            if (WaitForSingleObject(m_hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(m_hProcess, 99);
            WaitForSingleObject(m_hProcess, 10000);
            CloseHandle(m_hProcess);
            m_hProcess = nullptr;
        }
        if (m_hJob != nullptr) CloseHandle(m_hJob);  // ends whatever the run left behind
        m_hJob = nullptr;
    }

    // A top-level dialog of the application with this caption.
    HWND FindAppWindow(const char* pszCaption)
    {
        struct Search
        {
            DWORD dwProcessId;
            const char* pszCaption;
            HWND hFound;
        } search = {m_dwProcessId, pszCaption, nullptr};
        EnumWindows(
            [](HWND hWnd, LPARAM lParam) TEST_WINAPI -> BOOL {
                Search* p = reinterpret_cast<Search*>(lParam);
                DWORD dwPid = 0;
                GetWindowThreadProcessId(hWnd, &dwPid);
                char szClass[16] = {};
                GetClassNameA(hWnd, szClass, sizeof(szClass));
                if (dwPid != p->dwProcessId || lstrcmpA(szClass, "#32770") != 0 || !IsWindowVisible(hWnd))
                    return TRUE;
                if (WindowText(hWnd) != p->pszCaption) return TRUE;
                p->hFound = hWnd;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.hFound;
    }

    // The texts of a dialog's static controls, one per line.
    static std::string StaticTexts(HWND hDlg)
    {
        std::string strTexts;
        for (HWND h = GetWindow(hDlg, GW_CHILD); h != nullptr; h = GetWindow(h, GW_HWNDNEXT))
        {
            char szClass[16] = {};
            GetClassNameA(h, szClass, sizeof(szClass));
            std::string strText = WindowText(h);
            if (lstrcmpiA(szClass, "Static") == 0 && !strText.empty()) strTexts += strText + "\n";
        }
        return strTexts;
    }

    // Waits for a "Demo" message box and returns its text.
    std::string WaitMessageBox(HWND* phBox)
    {
        HWND hBox = nullptr;
        EXPECT_TRUE(WaitFor([&] { return (hBox = FindAppWindow("Demo")) != nullptr; }))
            << "no message box";
        *phBox = hBox;
        return hBox ? StaticTexts(hBox) : std::string();
    }
    void CloseDialog(HWND hBox, WPARAM nId)
    {
        PostMessageA(hBox, WM_COMMAND, nId, 0);
        EXPECT_TRUE(WaitFor([&] { return !IsWindow(hBox); })) << "the box did not close";
    }

    HWND Item(int nId) { return GetDlgItem(m_hDlg, nId); }
    bool Enabled(int nId) { return IsWindowEnabled(Item(nId)) != FALSE; }
    // The state-table columns Run, Break, Kill as "RBK" with '-' for disabled.
    std::string Buttons()
    {
        std::string str;
        str += Enabled(IDOK) ? 'R' : '-';
        str += Enabled(IDC_BREAK) ? 'B' : '-';
        str += Enabled(IDC_KILL) ? 'K' : '-';
        return str;
    }
    bool WaitButtons(const char* pszState) { return WaitFor([&] { return Buttons() == pszState; }); }

    void SetCommand(const std::string& str)
    {
        SendMessageA(m_hCommand, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(str.c_str()));
    }
    // A click that the application has handled when this returns.
    void Click(int nId) { SendMessageA(Item(nId), BM_CLICK, 0, 0); }
    // A click whose handler opens a modal box: not waited for.
    void PostClick(int nId) { PostMessageA(Item(nId), BM_CLICK, 0, 0); }
    void Run(const std::string& strCommand)
    {
        SetCommand(strCommand);
        Click(IDOK);
    }
    // The same with characters beyond the ANSI code page.
    void RunW(const std::wstring& strCommand)
    {
        SendMessageW(m_hCommand, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(strCommand.c_str()));
        Click(IDOK);
    }

    std::string Output() { return WindowText(m_hOutput); }
    bool WaitOutput(const std::string& strNeedle)
    {
        return WaitFor([&] { return Output().find(strNeedle) != std::string::npos; });
    }

    // A key-down posted to the output box, as the keyboard makes it: the
    // dialog's loop offers it to the dialog manager and translates it into
    // its character. Waits until the box has grown by nGrowth characters, so
    // the next key is not translated ahead of this one.
    void PostKey(WPARAM vk, size_t nGrowth)
    {
        const size_t nBefore = Output().size();
        PostMessageA(m_hOutput, WM_KEYDOWN, vk, 1);
        if (nGrowth != 0)
        {
            EXPECT_TRUE(WaitFor([&] { return Output().size() >= nBefore + nGrowth; }))
                << "key " << vk << " was not typed";
        }
    }
    void PostType(const char* pszText)
    {
        for (const char* p = pszText; *p; ++p) PostKey(LOBYTE(VkKeyScanA(*p)), 1);
    }
    void PostEnter() { PostKey(VK_RETURN, 2); }
    // A character no key of the layout makes, as an input method sends it.
    void PostCharW(wchar_t ch)
    {
        const size_t nBefore = OutputW().size();
        PostMessageW(m_hOutput, WM_KEYDOWN, VK_PACKET, 1);
        PostMessageW(m_hOutput, WM_CHAR, ch, 1);
        EXPECT_TRUE(WaitFor([&] { return OutputW().size() >= nBefore + 1; })) << "character " << int(ch);
    }
    std::wstring OutputW()
    {
        LRESULT n = SendMessageW(m_hOutput, WM_GETTEXTLENGTH, 0, 0);
        std::wstring str(static_cast<size_t>(n) + 1, L'\0');
        n = SendMessageW(m_hOutput, WM_GETTEXT, str.size(), reinterpret_cast<LPARAM>(&str[0]));
        str.resize(static_cast<size_t>(n));
        return str;
    }

    // The application's exit code once it has ended; -1 when it did not end.
    long WaitExit(DWORD dwTimeoutMs = 20000)
    {
        if (WaitForSingleObject(m_hProcess, dwTimeoutMs) != WAIT_OBJECT_0) return -1;
        DWORD dwCode = 0;
        GetExitCodeProcess(m_hProcess, &dwCode);
        return static_cast<long>(dwCode);
    }
    bool Alive() { return WaitForSingleObject(m_hProcess, 0) == WAIT_TIMEOUT && IsWindow(m_hDlg); }

    // A quit whose persistent processor ends while a modal box is open: the
    // dialog stays until the box has closed, then it ends with 2. pfnOpen
    // opens the box, whose caption is pszCaption.
    void CheckQuitWaitsForTheBox(const char* pszCaption, void (*pfnOpen)(AppTest& t))
    {
        Click(IDC_REUSE);
        Run("echo ready");
        ASSERT_TRUE(WaitOutput("ready"));
        pfnOpen(*this);
        HWND hBox = nullptr;
        ASSERT_TRUE(WaitFor([&] { return (hBox = FindAppWindow(pszCaption)) != nullptr; })) << "no box";

        // Quit, posted as a command the box's message loop hands on; the
        // idle processor reads its "exit" and ends.
        PostMessageA(m_hDlg, WM_COMMAND, IDCANCEL, 0);
        ASSERT_TRUE(WaitButtons("R--")) << "the processor did not end";
        // The end announcement has posted the quit's next step once a sent
        // message gets through; a character posted after that step is
        // typed only when the step has been handled.
        SendMessageA(m_hDlg, WM_NULL, 0, 0);
        const size_t nCommand = WindowText(m_hCommand).size();
        PostMessageA(m_hCommand, WM_CHAR, 'x', 0);
        ASSERT_TRUE(WaitFor([&] { return WindowText(m_hCommand).size() == nCommand + 1; }));
        EXPECT_TRUE(Alive());
        EXPECT_TRUE(IsWindowVisible(m_hDlg)) << "the dialog went while the box was open";
        EXPECT_TRUE(IsWindow(hBox));

        CloseDialog(hBox, IDOK);
        EXPECT_EQ(WaitExit(), 2) << "the quit did not finish after the box closed";
    }

    HANDLE m_hJob = nullptr;
    HANDLE m_hProcess = nullptr;
    DWORD m_dwProcessId = 0;
    HWND m_hDlg = nullptr;
    HWND m_hCommand = nullptr;
    HWND m_hOutput = nullptr;
};

struct AppCase
{
    const char* pszName;
    void (*pfnDrive)(AppTest& t);
};

class AppCaseTest : public AppTest, public ::testing::WithParamInterface<AppCase>
{
};

TEST_P(AppCaseTest, Drive)
{
    GetParam().pfnDrive(*this);
}

const AppCase APP_CASES[] = {
    {"RoadOfOneCommand",
     [](AppTest& t) {
         ASSERT_EQ(t.Buttons(), "R--");
         // The child waits for five bytes of input, then reports and ends.
         t.Run(Child("drain 5"));
         EXPECT_EQ(t.Buttons(), "-BK") << "Run is disabled during a one-shot run";
         t.PostType("abc");
         t.PostEnter();
         ASSERT_TRUE(t.WaitOutput("drained 5 317\r\n"));
         ASSERT_TRUE(t.WaitButtons("R--")) << "the buttons reset after the run";
         // The typed line stays in the box, the child's report follows it.
         EXPECT_EQ(t.Output().find("abc"), 0u);
         EXPECT_EQ(WindowText(t.m_hCommand), Child("drain 5")) << "the command edit keeps its text";
     }},
    {"TwoRunsInARowLeaveBothOutputs",
     [](AppTest& t) {
         t.Run("echo first");
         ASSERT_TRUE(t.WaitButtons("R--"));
         t.Run("echo second");
         ASSERT_TRUE(t.WaitButtons("R--"));
         ASSERT_TRUE(t.WaitOutput("second"));
         EXPECT_EQ(t.Output(), "first\r\nsecond\r\n");
     }},
    {"EmptyCommandIsRefused",
     [](AppTest& t) {
         t.SetCommand("");
         t.PostClick(IDOK);
         HWND hBox = nullptr;
         EXPECT_EQ(t.WaitMessageBox(&hBox), "Please enter a command to run\n");
         EXPECT_EQ(t.Buttons(), "R--") << "nothing was started";
         t.CloseDialog(hBox, IDOK);
         EXPECT_EQ(t.Output(), "");
     }},
    {"CommandThatCannotStartIsRefusedWhole",
     [](AppTest& t) {
         // Longer than any command line the runner formats: refused, not cut.
         std::string strCommand = "echo " + std::string(2000, 'x');
         t.SetCommand(strCommand);
         t.PostClick(IDOK);
         HWND hBox = nullptr;
         EXPECT_EQ(t.WaitMessageBox(&hBox), "Can't execute that!\n");
         t.CloseDialog(hBox, IDOK);
         EXPECT_EQ(t.Buttons(), "R--");
         EXPECT_EQ(t.Output(), "");
         LRESULT sel = SendMessageA(t.m_hCommand, EM_GETSEL, 0, 0);
         EXPECT_EQ(LOWORD(sel), 0) << "the command is selected for correction";
         EXPECT_EQ(size_t(HIWORD(sel)), strCommand.size());
     }},
    {"ReuseFeedsTheSameProcessor",
     [](AppTest& t) {
         t.Click(IDC_REUSE);
         EXPECT_EQ(SendMessageA(t.Item(IDC_REUSE), BM_GETCHECK, 0, 0), BST_CHECKED);
         EXPECT_FALSE(t.Enabled(IDC_REUSE));
         t.Run("set QUILLEX_PROBE=42");
         EXPECT_EQ(t.Buttons(), "RBK") << "Run stays enabled while reusing";
         // Only the same processor knows the variable set by the first run.
         t.Run("echo probe is %QUILLEX_PROBE%");
         ASSERT_TRUE(t.WaitOutput("probe is 42"));
         EXPECT_EQ(t.Buttons(), "RBK");
     }},
    {"EnterSendsTheTypedLineToTheChild",
     [](AppTest& t) {
         t.Run(Child("echo"));
         ASSERT_EQ(t.Buttons(), "-BK");
         t.PostType("hello");
         t.PostEnter();
         ASSERT_TRUE(t.WaitOutput("echo:hello\r\n"));
         t.PostType("again");
         t.PostEnter();
         ASSERT_TRUE(t.WaitOutput("echo:again\r\n"));
         std::string strBox = t.Output();
         EXPECT_LT(strBox.find("hello"), strBox.find("echo:hello"));
         EXPECT_LT(strBox.find("echo:hello"), strBox.find("again"));
     }},
    {"KeysWithoutRunnerAreTheBoxsOwn",
     [](AppTest& t) {
         // Enter and Escape stay in the box: no Run (which would complain
         // about the empty command) and no Quit.
         t.PostType("abc");
         t.PostEnter();
         t.PostKey(VK_ESCAPE, 0);
         t.PostType("z");
         ASSERT_TRUE(t.WaitOutput("z"));
         t.PostType("y");
         ASSERT_TRUE(t.WaitOutput("y"));
         EXPECT_EQ(t.Output(), "abc\r\nzy");
         EXPECT_EQ(t.FindAppWindow("Demo"), nullptr);
         EXPECT_TRUE(t.Alive());
         EXPECT_EQ(t.Buttons(), "R--");
     }},
    {"KillDuringARunResetsTheButtons",
     [](AppTest& t) {
         t.Run(Child("sleep 60000"));
         ASSERT_EQ(t.Buttons(), "-BK");
         t.Click(IDC_KILL);
         EXPECT_EQ(t.Buttons(), "R--");
         t.Run("echo after kill");
         ASSERT_TRUE(t.WaitOutput("after kill"));
         EXPECT_TRUE(t.WaitButtons("R--"));
         EXPECT_EQ(t.Output(), "after kill\r\n");
     }},
    {"KillDuringAFloodShowsNothingMore",
     [](AppTest& t) {
         t.Run(Child("flood"));
         ASSERT_TRUE(t.WaitOutput("line 000077\r\n")) << "no output";
         t.Click(IDC_KILL);
         EXPECT_EQ(t.Buttons(), "R--");
         const std::string strKilled = t.Output();
         // The next run's output follows directly what the box held when
         // Kill returned (less what its trim takes from the front).
         const std::string strAfter = "after kill\r\n";
         t.Run("echo after kill");
         ASSERT_TRUE(t.WaitButtons("R--"));
         ASSERT_TRUE(t.WaitOutput(strAfter));
         const std::string strBox = t.Output();
         ASSERT_GE(strBox.size(), strAfter.size());
         EXPECT_EQ(strBox.substr(strBox.size() - strAfter.size()), strAfter);
         const std::string strBefore = strBox.substr(0, strBox.size() - strAfter.size());
         ASSERT_LE(strBefore.size(), strKilled.size());
         EXPECT_EQ(strKilled.substr(strKilled.size() - strBefore.size()), strBefore)
             << "output of the killed run reached the box after Kill";
     }},
    {"QuitDuringAOneShotRunEndsAtOnce",
     [](AppTest& t) {
         t.Run(Child("sleep 60000"));
         ASSERT_EQ(t.Buttons(), "-BK");
         t.Click(IDCANCEL);
         EXPECT_EQ(t.WaitExit(), 2);
     }},
    {"QuitWithAPersistentProcessorEndsWhenItExits",
     [](AppTest& t) {
         t.Click(IDC_REUSE);
         t.Run("echo ready");
         ASSERT_TRUE(t.WaitOutput("ready"));
         t.Click(IDCANCEL);
         EXPECT_EQ(t.WaitExit(), 2);
     }},
    {"QuitWithAProcessorThatDoesNotEndThenKill",
     [](AppTest& t) {
         t.Click(IDC_REUSE);
         // The processor is busy with a child that never reads its input,
         // so the "exit" that Quit sends is never read.
         t.Run(Child("sleep 60000"));
         ASSERT_EQ(t.Buttons(), "RBK");
         t.Click(IDCANCEL);
         EXPECT_TRUE(t.Alive()) << "the dialog waits for the processor";
         EXPECT_EQ(t.Buttons(), "RBK");
         t.Click(IDC_KILL);
         EXPECT_EQ(t.WaitExit(), 2);
     }},
    {"QuitWaitsForTheAboutBox",
     [](AppTest& t) { t.CheckQuitWaitsForTheBox("About", [](AppTest& t) { t.PostClick(ID_APP_ABOUT); }); }},
    {"QuitWaitsForAMessageBox",
     [](AppTest& t) {
         t.CheckQuitWaitsForTheBox("Demo", [](AppTest& t) {
             t.SetCommand("");
             t.PostClick(IDOK);
         });
     }},
    {"AboutShowsItsTextsAndClosesWithOkAndEscape",
     [](AppTest& t) {
         for (int nWay = 0; nWay < 2; ++nWay)
         {
             SCOPED_TRACE(nWay == 0 ? "OK" : "Escape");
             t.PostClick(ID_APP_ABOUT);
             HWND hAbout = nullptr;
             ASSERT_TRUE(WaitFor([&] { return (hAbout = t.FindAppWindow("About")) != nullptr; }));
             std::string strTexts = AppTest::StaticTexts(hAbout);
             EXPECT_EQ(strTexts.find("Quillex Application v1.2\n\n"), 0u) << strTexts;
             EXPECT_EQ(WindowText(GetDlgItem(hAbout, IDOK)), "ok");
             if (nWay == 0)
                 PostMessageA(GetDlgItem(hAbout, IDOK), BM_CLICK, 0, 0);
             else
                 PostMessageA(GetDlgItem(hAbout, IDOK), WM_KEYDOWN, VK_ESCAPE, 1);
             ASSERT_TRUE(WaitFor([&] { return !IsWindow(hAbout); })) << "the About box did not close";
             EXPECT_TRUE(t.Alive());
         }
     }},
    {"FindBoxTakesItsKeysUnderTheModalLoop",
     [](AppTest& t) {
         // The find box is modeless under the main dialog's modal loop: its
         // keys reach it, Escape closes it alone, and the dialog's own keys
         // work as before once it has gone.
         t.Run("echo one two one");
         ASSERT_TRUE(t.WaitButtons("R--"));
         ASSERT_TRUE(t.WaitOutput("one two one\r\n"));
         auto Selection = [&] { return static_cast<DWORD>(SendMessageA(t.m_hOutput, EM_GETSEL, 0, 0)); };
         PostMessageA(t.m_hDlg, WM_COMMAND, ID_EDIT_FIND, 0);
         HWND hFind = nullptr;
         ASSERT_TRUE(WaitFor([&] { return (hFind = t.FindAppWindow("Find")) != nullptr; })) << "no find box";
         HWND hText = GetDlgItem(hFind, IDC_FIND_TEXT);
         SendMessageA(hText, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("one"));
         PostMessageA(hText, WM_KEYDOWN, VK_RETURN, 1);
         EXPECT_TRUE(WaitFor([&] { return Selection() == MAKELONG(0, 3); })) << "Enter found nothing";
         PostMessageA(hText, WM_KEYDOWN, VK_RETURN, 1);
         EXPECT_TRUE(WaitFor([&] { return Selection() == MAKELONG(8, 11); })) << "Enter found no next match";
         PostMessageA(hText, WM_KEYDOWN, VK_ESCAPE, 1);
         ASSERT_TRUE(WaitFor([&] { return !IsWindow(hFind); })) << "Escape did not close the find box";
         EXPECT_TRUE(t.Alive()) << "Escape in the find box ended the application";
         PostMessageA(t.m_hCommand, WM_KEYDOWN, VK_F3, 1);
         EXPECT_TRUE(WaitFor([&] { return Selection() == MAKELONG(0, 3); })) << "F3 did not wrap around";
         EXPECT_TRUE(t.Alive());
         PostMessageA(t.m_hCommand, WM_KEYDOWN, VK_ESCAPE, 1);
         EXPECT_EQ(t.WaitExit(), 2) << "Escape in the command edit no longer quits";
     }},
    {"LongRunKeepsTheNewestOutputUnderTheLimit",
     [](AppTest& t) {
         const size_t nTotal = 45000;
         t.Run(Child("bytes " + std::to_string(nTotal)));
         ASSERT_TRUE(t.WaitButtons("R--"));
         std::string strBox = t.Output();
         std::string strAll = NumberedLines(nTotal);
         EXPECT_LE(strBox.size(), 32766u);
         EXPECT_GT(strBox.size(), 32766u - 2 * 255u) << "only whole trim steps were dropped";
         EXPECT_EQ(strBox, strAll.substr(strAll.size() - strBox.size())) << "the box holds the newest output";
     }},
    {"Utf8OutputAndTypingAfterChcp",
     [](AppTest& t) {
         // The hidden console is the application's own and its children's:
         // a chcp in one run holds for the next.
         t.Run("chcp 65001 >nul & " + Child("hex 636166c3a920e282ac20cea920e697a5e69cacf09f98800d0a"));
         ASSERT_TRUE(t.WaitButtons("R--"));
         EXPECT_EQ(t.OutputW(), L"caf\u00e9 \u20ac \u03a9 \u65e5\u672c\xD83D\xDE00\r\n");
         t.Run(Child("readhex"));
         ASSERT_TRUE(t.WaitButtons("-BK"));
         SendMessageW(t.m_hOutput, EM_SETSEL, static_cast<WPARAM>(-1), -1);
         t.PostType("caf");
         t.PostCharW(L'\u00e9');
         t.PostEnter();
         ASSERT_TRUE(t.WaitButtons("R--"));
         EXPECT_NE(t.OutputW().find(L"caf\u00e9\r\nhex:636166c3a90d0a\r\n"), std::wstring::npos)
             << "typed in the box, read by the child in UTF-8";
     }},
    {"ColourAndRedrawnLinesShowAsInATerminal",
     [](AppTest& t) {
         // ESC[32mgreen ESC[0m plain CR LF, then a progress line redrawn twice.
         t.Run(Child("hex 1b5b33326d677265656e1b5b306d20706c61696e0d0a"));
         ASSERT_TRUE(t.WaitButtons("R--"));
         t.Run(Child("hex 70726f6772657373203130250d70726f677265737320353025"
                     "0d70726f6772657373203130302520646f6e650d0a"));
         ASSERT_TRUE(t.WaitButtons("R--"));
         EXPECT_EQ(t.OutputW(), L"green plain\r\nprogress 100% done\r\n");
     }},
    {"FolderOfAnyNameIsMadeAndListed",
     [](AppTest& t) {
         // Every character of the command edit reaches cmd.exe, whatever
         // the console's code page; after chcp 65001 the listing shows the
         // name whole in the box.
         wchar_t szTemp[MAX_PATH] = {};
         ASSERT_NE(GetTempPathW(MAX_PATH, szTemp), 0u);
         const std::wstring strParent =
             std::wstring(szTemp) + L"quillex-app-" + std::to_wstring(GetCurrentProcessId());
         const std::wstring strFolder = strParent + L"\\\u30c7\u30fc\u30bf \u03a9 \xD83D\xDE00";
         ASSERT_TRUE(CreateDirectoryW(strParent.c_str(), nullptr));
         t.RunW(L"mkdir \"" + strFolder + L"\"");
         EXPECT_TRUE(t.WaitButtons("R--"));
         EXPECT_NE(GetFileAttributesW(strFolder.c_str()), INVALID_FILE_ATTRIBUTES) << "no folder of that name";
         t.RunW(L"chcp 65001 >nul & dir /b \"" + strParent + L"\"");
         EXPECT_TRUE(t.WaitButtons("R--"));
         EXPECT_TRUE(WaitFor([&] {
             return t.OutputW().find(L"\u30c7\u30fc\u30bf \u03a9 \xD83D\xDE00\r\n") != std::wstring::npos;
         })) << "the name is not in the box";
         RemoveDirectoryW(strFolder.c_str());
         RemoveDirectoryW(strParent.c_str());
     }},
};

INSTANTIATE_TEST_SUITE_P(App, AppCaseTest, ::testing::ValuesIn(APP_CASES),
                         [](const ::testing::TestParamInfo<AppCase>& info) {
                             return std::string(info.param.pszName);
                         });

// ---------------------------------------------------------------------------
// The command history across a restart. The application keeps it in
// HKEY_CURRENT_USER\Software\Quillex, which every other case here writes
// too: ctest runs this case in a Wine prefix of its own (a registry of its
// own, QUILLEX_OWN_PREFIX in the test wrapper), so that nothing else runs a
// command between its two starts.

const wchar_t HISTORY_KEY_PATH[] = L"Software\\Quillex";

class AppHistoryTest : public AppTest
{
public:
    // A damaged history the application must start with regardless.
    void SetUp() override
    {
        RegDeleteTreeW(HKEY_CURRENT_USER, HISTORY_KEY_PATH);
        HKEY hKey = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, HISTORY_KEY_PATH, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hKey,
                                  nullptr),
                  ERROR_SUCCESS);
        const wchar_t szDamaged[] = L"not a list";
        RegSetValueExW(hKey, L"History", 0, REG_SZ, reinterpret_cast<const BYTE*>(szDamaged), sizeof(szDamaged));
        RegCloseKey(hKey);
        AppTest::SetUp();
    }
    void TearDown() override
    {
        AppTest::TearDown();
        RegDeleteTreeW(HKEY_CURRENT_USER, HISTORY_KEY_PATH);
    }

    void Quit()
    {
        Click(IDCANCEL);
        EXPECT_EQ(WaitExit(), 2);
        Stop();
    }
    // A key posted to the command edit, as the keyboard makes it; waits
    // until the edit shows strExpected.
    bool CommandKey(WPARAM vk, const std::string& strExpected)
    {
        PostMessageA(m_hCommand, WM_KEYDOWN, vk, 1);
        return WaitFor([&] { return WindowText(m_hCommand) == strExpected; });
    }
    // The history value as it is kept: its type and its strings.
    std::wstring SavedValue(DWORD* pdwType)
    {
        std::vector<wchar_t> vecData(4096, L'\0');
        DWORD cbData = static_cast<DWORD>(vecData.size() * sizeof(wchar_t));
        *pdwType = REG_NONE;
        HKEY hKey = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, HISTORY_KEY_PATH, 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS)
            return std::wstring();
        LONG lResult =
            RegQueryValueExW(hKey, L"History", nullptr, pdwType, reinterpret_cast<BYTE*>(vecData.data()), &cbData);
        RegCloseKey(hKey);
        if (lResult != ERROR_SUCCESS) return std::wstring();
        return std::wstring(vecData.data(), cbData / sizeof(wchar_t));
    }
};

TEST_F(AppHistoryTest, CommandsRunSurviveARestart)
{
    // The damaged history is empty: Up gives nothing, and a character typed
    // after it lands in an empty edit.
    EXPECT_EQ(WindowText(m_hCommand), "");
    PostMessageA(m_hCommand, WM_KEYDOWN, VK_UP, 1);
    PostMessageA(m_hCommand, WM_CHAR, 'x', 1);
    EXPECT_TRUE(WaitFor([&] { return WindowText(m_hCommand) == "x"; })) << WindowText(m_hCommand);

    Run("echo first");
    ASSERT_TRUE(WaitButtons("R--"));
    Run("echo second");
    ASSERT_TRUE(WaitButtons("R--"));
    ASSERT_TRUE(WaitOutput("second"));
    Quit();

    DWORD dwType = REG_NONE;
    EXPECT_EQ(SavedValue(&dwType), std::wstring(L"echo second\0echo first\0\0", 24));
    EXPECT_EQ(dwType, DWORD(REG_MULTI_SZ));

    // The next start: nothing is run or shown again, and Up and Down walk
    // the commands of the start before, newest first.
    Start();
    EXPECT_EQ(WindowText(m_hCommand), "") << "the command edit starts empty";
    EXPECT_EQ(Output(), "");
    EXPECT_EQ(Buttons(), "R--");
    EXPECT_TRUE(CommandKey(VK_UP, "echo second"));
    EXPECT_TRUE(CommandKey(VK_UP, "echo first"));
    EXPECT_TRUE(CommandKey(VK_DOWN, "echo second"));
    EXPECT_TRUE(CommandKey(VK_DOWN, "")) << "past the newest: the empty edit of the start";
    Quit();
}

// The version data that file properties show.
TEST(AppVersion, IsOneTwoInUsEnglishUnicode)
{
    std::string strPath = BinDir() + QUILLEX_APP;
    DWORD dwDummy = 0;
    DWORD dwSize = GetFileVersionInfoSizeA(strPath.c_str(), &dwDummy);
    ASSERT_GT(dwSize, 0u);
    std::vector<char> vecData(dwSize);
    ASSERT_TRUE(GetFileVersionInfoA(strPath.c_str(), 0, dwSize, vecData.data()));

    VS_FIXEDFILEINFO* pFixed = nullptr;
    UINT nLen = 0;
    ASSERT_TRUE(VerQueryValueA(vecData.data(), "\\", reinterpret_cast<void**>(&pFixed), &nLen));
    EXPECT_EQ(pFixed->dwFileVersionMS, DWORD(MAKELONG(2, 1)));
    EXPECT_EQ(pFixed->dwFileVersionLS, 0u);
    EXPECT_EQ(pFixed->dwProductVersionMS, DWORD(MAKELONG(2, 1)));

    WORD* pTranslation = nullptr;
    ASSERT_TRUE(VerQueryValueA(vecData.data(), "\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&pTranslation), &nLen));
    ASSERT_GE(nLen, 4u);
    EXPECT_EQ(pTranslation[0], WORD(0x0409));
    EXPECT_EQ(pTranslation[1], WORD(1200));

    char* pszVersion = nullptr;
    ASSERT_TRUE(VerQueryValueA(vecData.data(), "\\StringFileInfo\\040904B0\\FileVersion",
                               reinterpret_cast<void**>(&pszVersion), &nLen));
    EXPECT_STREQ(pszVersion, "1, 2, 0, 0");
}

}  // namespace
