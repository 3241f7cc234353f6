// The output box's menu, Clear output, Save output as... and Find..., on
// the real main dialog in process (created modeless from the resources
// linked into this test), with real runners and real children. Keys are
// posted and taken from the queue as the dialog's own loop takes them, so
// they pass the message filter that gives the dialog its shortcut keys and
// the find box its dialog keys.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "helpers/numbered_lines.h"
#include "helpers/winapi_lambda.h"
#include "main_dialog.h"
#include "output_menu.h"
#include "output_save.h"
#include "platform/platform.h"
#include "resource.h"
#include "runner/test_support.h"

namespace {

class ToolsDialog : public MainDialog
{
public:
    using MainDialog::m_nInputStart;
    using MainDialog::m_outputTools;
    using MainDialog::m_pRunner;
};

// Message boxes of the application ("Demo"), closed as soon as they show,
// from a timer that their own message loop runs; their texts are kept.
class MessageBoxes
{
public:
    MessageBoxes() { s_vecTexts.clear(); m_nTimer = SetTimer(nullptr, 0, 20, &Close); }
    ~MessageBoxes() { KillTimer(nullptr, m_nTimer); }
    static std::vector<std::wstring> s_vecTexts;

private:
    static void CALLBACK Close(HWND, UINT, UINT_PTR, DWORD) { EnumThreadWindows(GetCurrentThreadId(), &CloseOne, 0); }
    static BOOL CALLBACK CloseOne(HWND hWnd, LPARAM)
    {
        wchar_t szCaption[16] = {};
        GetWindowTextW(hWnd, szCaption, 16);
        if (lstrcmpW(szCaption, L"Demo") != 0 || !IsWindowVisible(hWnd)) return TRUE;
        wchar_t szText[1024] = {};
        GetDlgItemTextW(hWnd, 0xFFFF, szText, 1024);
        s_vecTexts.push_back(szText);
        PostMessageW(hWnd, WM_COMMAND, IDOK, 0);
        return FALSE;
    }
    UINT_PTR m_nTimer;
};
std::vector<std::wstring> MessageBoxes::s_vecTexts;

// A visible window of this thread with this caption: FindWindow would also
// find the dialogs of other tests that run at the same time.
HWND ThreadWindow(const wchar_t* pwszCaption)
{
    struct Search
    {
        const wchar_t* pwszCaption;
        HWND hFound;
    } search = {pwszCaption, nullptr};
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND hWnd, LPARAM lParam) TEST_WINAPI -> BOOL {
            Search* p = reinterpret_cast<Search*>(lParam);
            wchar_t szCaption[64] = {};
            GetWindowTextW(hWnd, szCaption, 64);
            if (!IsWindowVisible(hWnd) || lstrcmpW(szCaption, p->pwszCaption) != 0) return TRUE;
            p->hFound = hWnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.hFound;
}

// The items of a menu, one line each: its text, " (off)" when disabled; "-"
// for a separator.
std::wstring DescribeMenu(HMENU hMenu)
{
    std::wstring str;
    for (int i = 0; i < GetMenuItemCount(hMenu); ++i)
    {
        wchar_t szText[64] = {};
        MENUITEMINFOW mii = {};
        mii.cbSize = sizeof(mii);
        mii.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING | MIIM_ID;
        mii.dwTypeData = szText;
        mii.cch = 64;
        GetMenuItemInfoW(hMenu, static_cast<UINT>(i), TRUE, &mii);
        if (mii.fType & MFT_SEPARATOR)
        {
            str += L"-\n";
            continue;
        }
        str += szText;
        if (mii.fState & MFS_DISABLED) str += L" (off)";
        str += L"\n";
    }
    return str;
}

// The popup menu the thread shows next, as the user sees it: read from its
// window while it is open (from a timer its loop runs), then dismissed.
class MenuReader
{
public:
    MenuReader() { s_strMenu.clear(); m_nTimer = SetTimer(nullptr, 0, 20, &Read); }
    ~MenuReader() { KillTimer(nullptr, m_nTimer); }
    static std::wstring s_strMenu;

private:
    static void CALLBACK Read(HWND, UINT, UINT_PTR, DWORD) { EnumThreadWindows(GetCurrentThreadId(), &ReadOne, 0); }
    static BOOL CALLBACK ReadOne(HWND hWnd, LPARAM)
    {
        char szClass[16] = {};
        GetClassNameA(hWnd, szClass, sizeof(szClass));
        if (lstrcmpA(szClass, "#32768") != 0 || !IsWindowVisible(hWnd)) return TRUE;
        HMENU hMenu = reinterpret_cast<HMENU>(SendMessageW(hWnd, MN_GETHMENU, 0, 0));
        if (hMenu == nullptr) return TRUE;
        s_strMenu = DescribeMenu(hMenu);
        EndMenu();
        return FALSE;
    }
    UINT_PTR m_nTimer;
};
std::wstring MenuReader::s_strMenu;

const wchar_t MENU_ALL_OFF[] =
    L"Cu&t\tCtrl+X (off)\n&Copy\tCtrl+C (off)\n&Paste\tCtrl+V (off)\n&Delete\tDel (off)\n-\n"
    L"Select &All (off)\n-\nC&lear output (off)\n&Save output as... (off)\n&Find...\tCtrl+F (off)\n";

class OutputBoxTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        Platform::Ops().CreateProcessA = CreateProcessRetrying;
        m_hDlg = m_dlg.Create(nullptr);
        ASSERT_NE(m_hDlg, nullptr);
        ShowWindow(m_hDlg, SW_SHOW);
        m_hOutput = GetDlgItem(m_hDlg, IDC_OUTPUT);
        m_hCommand = GetDlgItem(m_hDlg, IDC_COMMAND);
        ASSERT_TRUE(WaitFor([&] {
            if (GetActiveWindow() == m_hDlg) return true;
            SetActiveWindow(m_hDlg);
            return false;
        }));
        GetKeyboardState(m_abKeys);
    }
    void TearDown() override
    {
        SetKeyboardState(m_abKeys);
        if (m_dlg.m_pRunner != nullptr) Command(IDC_KILL);
        DestroyWindow(m_hDlg);
        Platform::Reset();
    }

    void Command(UINT nId) { SendMessageW(m_hDlg, WM_COMMAND, nId, 0); }
    void Run(const std::string& strCommand)
    {
        SetDlgItemTextA(m_hDlg, IDC_COMMAND, strCommand.c_str());
        Command(IDOK);
    }
    void SetBox(const std::wstring& str) { SetWindowTextW(m_hOutput, str.c_str()); }
    std::wstring Box() { return OutputText(m_hOutput); }
    static std::wstring OutputText(HWND h)
    {
        std::wstring str(static_cast<size_t>(GetWindowTextLengthW(h)) + 1, L'\0');
        str.resize(static_cast<size_t>(GetWindowTextW(h, &str[0], static_cast<int>(str.size()))));
        return str;
    }
    std::pair<int, int> Selection()
    {
        DWORD dwStart = 0;
        DWORD dwEnd = 0;
        SendMessageW(m_hOutput, EM_GETSEL, reinterpret_cast<WPARAM>(&dwStart), reinterpret_cast<LPARAM>(&dwEnd));
        return {static_cast<int>(dwStart), static_cast<int>(dwEnd)};
    }

    // Waits until pred() holds, checking it after every message handled:
    // during a flood the box's messages never run out.
    template <typename Pred>
    bool WaitEach(Pred pred, DWORD dwTimeoutMs = 20000)
    {
        const DWORD dwStart = GetTickCount();
        while (!pred())
        {
            if (GetTickCount() - dwStart > dwTimeoutMs) return false;
            MSG msg;
            if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            {
                MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
                continue;
            }
            if (!IsDialogMessageW(m_hDlg, &msg))
            {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        return true;
    }

    // The messages posted so far, taken as the dialog's loop takes them.
    void Pump()
    {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        {
            if (!IsDialogMessageW(m_hDlg, &msg))
            {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
    }
    // A key posted to a window with the modifiers held (VK_CONTROL,
    // VK_SHIFT), as the keyboard makes it; handled when this returns.
    void PostKey(HWND hWnd, WPARAM vk, std::initializer_list<int> modifiers = {}, UINT uMsg = WM_KEYDOWN)
    {
        BYTE abKeys[256];
        GetKeyboardState(abKeys);
        for (int vkHeld : modifiers) abKeys[vkHeld] |= 0x80;
        SetKeyboardState(abKeys);
        PostMessageW(hWnd, uMsg, vk, 1);
        Pump();
        for (int vkHeld : modifiers) abKeys[vkHeld] &= ~0x80;
        SetKeyboardState(abKeys);
        Pump();
    }

    // The focus within hTop. Other test programs on the display may take
    // the activation meanwhile (and with it the focus): hTop is made active
    // again, and its dialog manager gives the focus back to the control
    // that had it, until it stays active while the focus is read.
    HWND FocusIn(HWND hTop)
    {
        for (int nTry = 0; nTry < 20; ++nTry)
        {
            EXPECT_TRUE(WaitFor([&] {
                if (GetActiveWindow() == hTop) return true;
                SetActiveWindow(hTop);
                return false;
            })) << "the window cannot be made active";
            Pump();
            HWND hFocus = GetFocus();
            if (GetActiveWindow() == hTop) return hFocus;
        }
        return nullptr;
    }

    HWND FindBox() { return m_dlg.m_outputTools.m_findBox.m_hWnd; }
    HWND FindItem(int nId) { return GetDlgItem(FindBox(), nId); }

    ToolsDialog m_dlg;
    HWND m_hDlg = nullptr;
    HWND m_hOutput = nullptr;
    HWND m_hCommand = nullptr;
    BYTE m_abKeys[256] = {};
};

// The clipboard is shared with every other program of the display, other
// tests among them: it is set, the menu read, and the two tried again when
// the clipboard changed meanwhile.
void SetClipboardText(const wchar_t* pwszText)
{
    ASSERT_TRUE(WaitFor([] { return OpenClipboard(nullptr) != FALSE; })) << "the clipboard stays taken";
    EmptyClipboard();
    if (pwszText != nullptr)
    {
        const size_t cb = (wcslen(pwszText) + 1) * sizeof(wchar_t);
        HGLOBAL hMem = GlobalAlloc(GMEM_MOVEABLE, cb);
        memcpy(GlobalLock(hMem), pwszText, cb);
        GlobalUnlock(hMem);
        SetClipboardData(CF_UNICODETEXT, hMem);
    }
    CloseClipboard();
}

// Paste's state depends on the clipboard: left out where it is not the point.
std::wstring WithoutPasteState(std::wstring str)
{
    const std::wstring strOff = L"&Paste\tCtrl+V (off)";
    const size_t n = str.find(strOff);
    if (n != std::wstring::npos) str.replace(n, strOff.size(), L"&Paste\tCtrl+V");
    return str;
}

// ---------------------------------------------------------------------------
// The menu: its items and which of them are enabled, as the box stands.

struct MenuCase
{
    const char* pszName;
    const wchar_t* pwszBox;
    int nSelStart, nSelEnd;
    const wchar_t* pwszClipboard;
    const wchar_t* pwszMenu;
};

class OutputMenuTest : public OutputBoxTest, public ::testing::WithParamInterface<MenuCase>
{
};

TEST_P(OutputMenuTest, ItemsAreEnabledWhereTheyHaveSomethingToActOn)
{
    SetBox(GetParam().pwszBox);
    SendMessageW(m_hOutput, EM_SETSEL, GetParam().nSelStart, GetParam().nSelEnd);
    std::wstring strMenu;
    for (int nTry = 0; nTry < 50; ++nTry)
    {
        SetClipboardText(GetParam().pwszClipboard);
        const DWORD dwClipboard = GetClipboardSequenceNumber();
        HMENU hMenu = CreateOutputMenu(m_hOutput);
        ASSERT_NE(hMenu, nullptr);
        strMenu = DescribeMenu(hMenu);
        DestroyMenu(hMenu);
        if (GetClipboardSequenceNumber() == dwClipboard) break;
    }
    EXPECT_EQ(strMenu, GetParam().pwszMenu);
}

const MenuCase MENU_CASES[] = {
    {"EmptyBoxEmptyClipboard", L"", 0, 0, nullptr, MENU_ALL_OFF},
    {"EmptyBoxTextOnTheClipboard", L"", 0, 0, L"clip",
     L"Cu&t\tCtrl+X (off)\n&Copy\tCtrl+C (off)\n&Paste\tCtrl+V\n&Delete\tDel (off)\n-\n"
     L"Select &All (off)\n-\nC&lear output (off)\n&Save output as... (off)\n&Find...\tCtrl+F (off)\n"},
    {"TextWithoutSelection", L"some output\r\n", 3, 3, nullptr,
     L"Cu&t\tCtrl+X (off)\n&Copy\tCtrl+C (off)\n&Paste\tCtrl+V (off)\n&Delete\tDel (off)\n-\n"
     L"Select &All\n-\nC&lear output\n&Save output as...\n&Find...\tCtrl+F\n"},
    {"TextWithSelection", L"some output\r\n", 0, 4, L"clip",
     L"Cu&t\tCtrl+X\n&Copy\tCtrl+C\n&Paste\tCtrl+V\n&Delete\tDel\n-\n"
     L"Select &All\n-\nC&lear output\n&Save output as...\n&Find...\tCtrl+F\n"},
};

INSTANTIATE_TEST_SUITE_P(Box, OutputMenuTest, ::testing::ValuesIn(MENU_CASES),
                         [](const ::testing::TestParamInfo<MenuCase>& info) { return std::string(info.param.pszName); });

// Right-click, Shift+F10 and the menu key open the menu; during a run none
// of them reaches the edit control or records a typed-input start.
TEST_F(OutputBoxTest, MouseAndKeysOpenTheMenu)
{
    {
        MenuReader reader;
        RECT rc;
        GetWindowRect(m_hOutput, &rc);
        PostMessageW(m_hOutput, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(m_hOutput), MAKELPARAM(rc.left + 5, rc.top + 5));
        ASSERT_TRUE(WaitFor([&] { return !MenuReader::s_strMenu.empty(); }));
        EXPECT_EQ(WithoutPasteState(MenuReader::s_strMenu), WithoutPasteState(MENU_ALL_OFF)) << "right-click, empty box";
    }
    EXPECT_EQ(FocusIn(m_hDlg), m_hOutput) << "the menu acts on the box, which takes the focus";

    Run(Child("drain 1000000"));
    ASSERT_NE(m_dlg.m_pRunner, nullptr);
    SetBox(L"prompt> ");
    SendMessageW(m_hOutput, EM_SETSEL, 8, 8);
    const std::wstring strMenu =
        L"Cu&t\tCtrl+X (off)\n&Copy\tCtrl+C (off)\n&Paste\tCtrl+V (off)\n&Delete\tDel (off)\n-\n"
        L"Select &All\n-\nC&lear output\n&Save output as...\n&Find...\tCtrl+F\n";
    {
        MenuReader reader;
        PostKey(m_hOutput, VK_APPS);
        ASSERT_TRUE(WaitFor([&] { return !MenuReader::s_strMenu.empty(); }));
        EXPECT_EQ(WithoutPasteState(MenuReader::s_strMenu), WithoutPasteState(strMenu)) << "the menu key";
        PostKey(m_hOutput, VK_APPS, {}, WM_KEYUP);
    }
    {
        MenuReader reader;
        PostKey(m_hOutput, VK_F10, {VK_SHIFT}, WM_SYSKEYDOWN);
        ASSERT_TRUE(WaitFor([&] { return !MenuReader::s_strMenu.empty(); }));
        EXPECT_EQ(WithoutPasteState(MenuReader::s_strMenu), WithoutPasteState(strMenu)) << "Shift+F10";
        PostKey(m_hOutput, VK_F10, {}, WM_SYSKEYUP);
    }
    EXPECT_EQ(m_dlg.m_nInputStart, -1) << "the menu keys are no typing";
    EXPECT_EQ(Box(), L"prompt> ");
}

// ---------------------------------------------------------------------------
// Clear output.

const size_t LIMIT = MAIN_OUTPUT_LIMIT;

// In the middle of a flood: the box fills again from empty and ends with the
// newest output, in order, up to its limit, as if it had never been cleared.
// Typing begun before the clear starts afresh. The child writes its second
// half only when it reads a line, sent after the clear: a pipe is read far
// faster than the box fills, so without the pause the whole flood has been
// read before the box is a quarter full, the box takes the rest before the
// test sees it again, and the clear comes after the last output (leaving
// the box empty, rightly).
TEST_F(OutputBoxTest, ClearDuringAFloodFillsTheBoxFromEmpty)
{
    const size_t nTotal = 10000000;
    Run(Child("bytes " + std::to_string(nTotal) + " " + std::to_string(nTotal / 2)));
    ASSERT_NE(m_dlg.m_pRunner, nullptr);
    ASSERT_TRUE(WaitEach([&] { return Box().size() >= LIMIT / 4 || m_dlg.m_pRunner == nullptr; }));
    SendMessageW(m_hOutput, WM_KEYDOWN, VK_END, 0);
    ASSERT_NE(m_dlg.m_nInputStart, -1) << "the run ended before the clear; nothing was tested";

    Command(ID_EDIT_CLEAR_ALL);
    EXPECT_EQ(m_dlg.m_nInputStart, -1) << "typing starts afresh, as after Enter";
    EXPECT_LT(Box().size(), LIMIT / 4) << "the box was not cleared";
    m_dlg.m_pRunner->SendInput("\r\n");  // the second half

    ASSERT_TRUE(WaitFor([&] { return m_dlg.m_pRunner == nullptr; }, 120000)) << "the run did not end";
    const std::string strAll = NumberedLines(nTotal);
    std::wstring strBox = Box();
    const std::string strNarrow(strBox.begin(), strBox.end());
    EXPECT_LE(strNarrow.size(), LIMIT);
    EXPECT_GT(strNarrow.size(), LIMIT - 2 * RUNNER_TRIM_STEP) << "the box is not full at the end";
    EXPECT_EQ(strNarrow, strAll.substr(strAll.size() - std::min(strAll.size(), strNarrow.size())))
        << "the box does not end with the newest output";
}

TEST_F(OutputBoxTest, ClearAfterARunLeavesTheNextRunAnEmptyBox)
{
    Run(Child("bytes 45000"));
    ASSERT_TRUE(WaitFor([&] { return m_dlg.m_pRunner == nullptr; }));
    ASSERT_FALSE(Box().empty());
    Command(ID_EDIT_CLEAR_ALL);
    EXPECT_EQ(Box(), L"");
    Run("echo after");
    ASSERT_TRUE(WaitFor([&] { return m_dlg.m_pRunner == nullptr; }));
    ASSERT_TRUE(WaitFor([&] { return Box() == L"after\r\n"; })) << "the box holds more than the next run";
}

// ---------------------------------------------------------------------------
// Save output as...: the Save dialog is replaced by one that records what it
// was asked and answers with the test's file.

struct SaveDialogCall
{
    int nCalls = 0;
    DWORD dwFlags = 0;
    std::wstring strTitle, strDefExt, strInitialDir, strSuggested;
    std::wstring strFilter;  // its strings, each with its NUL
};
SaveDialogCall g_saveCall;
std::wstring g_strChosen;

BOOL APIENTRY ChooseTestFile(LPOPENFILENAMEW pOfn)
{
    ++g_saveCall.nCalls;
    g_saveCall.dwFlags = pOfn->Flags;
    g_saveCall.strTitle = pOfn->lpstrTitle ? pOfn->lpstrTitle : L"";
    g_saveCall.strDefExt = pOfn->lpstrDefExt ? pOfn->lpstrDefExt : L"";
    g_saveCall.strInitialDir = pOfn->lpstrInitialDir ? pOfn->lpstrInitialDir : L"";
    g_saveCall.strSuggested = pOfn->lpstrFile;
    g_saveCall.strFilter.clear();
    for (const wchar_t* p = pOfn->lpstrFilter; p != nullptr && *p != 0; p += wcslen(p) + 1)
        g_saveCall.strFilter.append(p, wcslen(p) + 1);
    if (g_strChosen.size() + 1 > pOfn->nMaxFile) return FALSE;
    lstrcpyW(pOfn->lpstrFile, g_strChosen.c_str());
    return TRUE;
}

std::string ReadBytes(const std::wstring& strPath)
{
    HANDLE h = CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string str;
    char buf[4096];
    DWORD dwRead = 0;
    while (ReadFile(h, buf, sizeof(buf), &dwRead, nullptr) && dwRead > 0) str.append(buf, dwRead);
    CloseHandle(h);
    return str;
}

void WriteBytes(const std::wstring& strPath, const std::string& strBytes)
{
    HANDLE h = CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD dw = 0;
    WriteFile(h, strBytes.data(), static_cast<DWORD>(strBytes.size()), &dw, nullptr);
    CloseHandle(h);
}

// The names in a folder, "." and ".." left out.
std::vector<std::wstring> FolderNames(const std::wstring& strFolder)
{
    std::vector<std::wstring> vec;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((strFolder + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return vec;
    do
    {
        if (lstrcmpW(fd.cFileName, L".") != 0 && lstrcmpW(fd.cFileName, L"..") != 0) vec.push_back(fd.cFileName);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return vec;
}

class SaveTest : public OutputBoxTest
{
public:
    void SetUp() override
    {
        OutputBoxTest::SetUp();
        g_saveCall = SaveDialogCall();
        m_dlg.m_outputTools.m_saver.m_pfnGetSaveFileName = &ChooseTestFile;
        wchar_t szTemp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, szTemp);
        m_strFolder = std::wstring(szTemp) + L"quillex-save-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(m_strFolder.c_str(), nullptr);
    }
    void TearDown() override
    {
        for (const std::wstring& strName : FolderNames(m_strFolder))
        {
            const std::wstring strPath = m_strFolder + L"\\" + strName;
            if (!DeleteFileW(strPath.c_str())) RemoveDirectoryW(strPath.c_str());
        }
        RemoveDirectoryW(m_strFolder.c_str());
        OutputBoxTest::TearDown();
    }
    std::wstring m_strFolder;
};

// Greek, Japanese and a face beyond the basic plane; a lone LF, which the
// box may show as a line break, is written as CR LF.
const wchar_t SAVED_TEXT[] = L"caf\u00e9 \u03a9\u03bc\u03ad\u03b3\u03b1\r\n\u65e5\u672c\u8a9e\xD83D\xDE00\nlast";
const char SAVED_BYTES[] =
    "caf\xC3\xA9 \xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1\r\n\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xF0\x9F\x98\x80\r\nlast";

TEST_F(SaveTest, WritesUtf8WithCrLfAndNoByteOrderMark)
{
    SetBox(SAVED_TEXT);
    g_strChosen = m_strFolder + L"\\saved.txt";
    Command(ID_FILE_SAVE_AS);
    EXPECT_EQ(ReadBytes(g_strChosen), SAVED_BYTES);
    EXPECT_EQ(Box(), SAVED_TEXT) << "saving changes nothing in the box";

    // What the dialog was asked: it confirms a replacement itself.
    ASSERT_EQ(g_saveCall.nCalls, 1);
    EXPECT_TRUE(g_saveCall.dwFlags & OFN_OVERWRITEPROMPT);
    EXPECT_TRUE(g_saveCall.dwFlags & OFN_NOCHANGEDIR);
    EXPECT_EQ(g_saveCall.strTitle, L"Save output as");
    EXPECT_EQ(g_saveCall.strDefExt, L"txt");
    EXPECT_EQ(g_saveCall.strFilter, std::wstring(L"Text files (*.txt)\0*.txt\0All files (*.*)\0*.*\0", 45));
    EXPECT_EQ(g_saveCall.strSuggested.find(L"Quillex output "), 0u) << std::string(g_saveCall.strSuggested.begin(), g_saveCall.strSuggested.end());
    EXPECT_EQ(g_saveCall.strSuggested.size(), std::wstring(L"Quillex output 2026-12-26 023000.txt").size());
    wchar_t szDocuments[MAX_PATH] = {};
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, szDocuments)));
    EXPECT_EQ(g_saveCall.strInitialDir, szDocuments) << "the first save starts in the documents";

    // The next save starts where this one went.
    Command(ID_FILE_SAVE_AS);
    EXPECT_EQ(g_saveCall.strInitialDir, m_strFolder);
    EXPECT_EQ(FolderNames(m_strFolder), std::vector<std::wstring>{L"saved.txt"}) << "a temporary file was left";
}

TEST_F(SaveTest, ReplacesAnExistingFileWhole)
{
    g_strChosen = m_strFolder + L"\\existing.txt";
    WriteBytes(g_strChosen, std::string(100000, 'o'));
    SetBox(L"short\r\n");
    Command(ID_FILE_SAVE_AS);
    EXPECT_EQ(ReadBytes(g_strChosen), "short\r\n");
    EXPECT_EQ(FolderNames(m_strFolder), std::vector<std::wstring>{L"existing.txt"});
}

TEST_F(SaveTest, NothingToSaveInAnEmptyBox)
{
    g_strChosen = m_strFolder + L"\\empty.txt";
    Command(ID_FILE_SAVE_AS);
    EXPECT_EQ(g_saveCall.nCalls, 0) << "no dialog for an empty box";
    EXPECT_EQ(FolderNames(m_strFolder), std::vector<std::wstring>{});
}

// A write that fails says which file and why, and changes nothing: the box
// keeps its text, an existing file its bytes, and no temporary file stays.
struct FailureCase
{
    const char* pszName;
    std::function<std::wstring(SaveTest&)> fnTarget;  // prepares the folder, gives the file chosen
    DWORD dwError;                                    // the error expected; 0: any
};

class SaveFailureTest : public SaveTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(SaveFailureTest, SaysTheFileAndTheReasonAndChangesNothing)
{
    g_strChosen = GetParam().fnTarget(*this);
    if (g_strChosen.empty()) GTEST_SKIP() << "no such folder here";
    const std::vector<std::wstring> vecBefore = FolderNames(m_strFolder);
    SetBox(SAVED_TEXT);
    {
        MessageBoxes boxes;
        Command(ID_FILE_SAVE_AS);
        ASSERT_EQ(MessageBoxes::s_vecTexts.size(), 1u) << "no message";
    }
    const DWORD dwError = m_dlg.m_outputTools.m_saver.m_dwLastError;
    EXPECT_NE(dwError, DWORD(ERROR_SUCCESS));
    if (GetParam().dwError != 0) { EXPECT_EQ(dwError, GetParam().dwError); }
    wchar_t szReason[512] = {};
    ASSERT_NE(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError, 0,
                             szReason, 512, nullptr),
              0u);
    std::wstring strReason = szReason;
    while (!strReason.empty() && (strReason.back() == L'\n' || strReason.back() == L'\r' || strReason.back() == L' '))
        strReason.pop_back();
    EXPECT_EQ(MessageBoxes::s_vecTexts[0], L"Cannot save the output to\n" + g_strChosen + L"\n\n" + strReason);
    EXPECT_EQ(Box(), SAVED_TEXT);
    EXPECT_EQ(FolderNames(m_strFolder), vecBefore) << "the folder changed";
}

const FailureCase FAILURE_CASES[] = {
    {"ReadOnlyFolder",
     [](SaveTest&) {
         // Under Wine, Z: is the Unix root; /sys takes no new file, not
         // even from root (Wine gives its own error for that).
         HMODULE hNtdll = GetModuleHandleA("ntdll.dll");
         if (hNtdll == nullptr || GetProcAddress(hNtdll, "wine_get_version") == nullptr) return std::wstring();
         return std::wstring(L"Z:\\sys\\quillex-output.txt");
     },
     0},
    {"NameOfAnExistingFolder",
     [](SaveTest& t) {
         // The temporary file is written, and its move onto a folder fails.
         const std::wstring strTarget = t.m_strFolder + L"\\taken.txt";
         CreateDirectoryW(strTarget.c_str(), nullptr);
         return strTarget;
     },
     0},
    {"FolderThatDoesNotExist", [](SaveTest& t) { return t.m_strFolder + L"\\missing\\out.txt"; }, 0},
    {"PathTooLong",
     [](SaveTest& t) { return t.m_strFolder + L"\\" + std::wstring(300, L'x') + L"\\out.txt"; }, 0},
};

INSTANTIATE_TEST_SUITE_P(Write, SaveFailureTest, ::testing::ValuesIn(FAILURE_CASES),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.pszName);
                         });

// The real common Save dialog opens, owned by the dialog, with the name and
// folder suggested; cancelled, it writes nothing.
TEST_F(OutputBoxTest, SaveShowsTheCommonSaveDialog)
{
    SetBox(L"text\r\n");
    static std::wstring s_strName;
    static std::wstring s_strFolder;
    static HWND s_hOwner;
    s_strName.clear();
    s_strFolder.clear();
    s_hOwner = nullptr;
    const UINT_PTR nTimer = SetTimer(nullptr, 0, 50, [](HWND, UINT, UINT_PTR, DWORD) TEST_WINAPI {
        HWND hSave = ThreadWindow(L"Save output as");
        if (hSave == nullptr || !s_strName.empty()) return;
        wchar_t sz[MAX_PATH] = {};
        SendMessageW(hSave, CDM_GETSPEC, MAX_PATH, reinterpret_cast<LPARAM>(sz));
        s_strName = sz;
        SendMessageW(hSave, CDM_GETFOLDERPATH, MAX_PATH, reinterpret_cast<LPARAM>(sz));
        s_strFolder = sz;
        s_hOwner = GetWindow(hSave, GW_OWNER);
        PostMessageW(hSave, WM_COMMAND, IDCANCEL, 0);
    });
    Command(ID_FILE_SAVE_AS);
    KillTimer(nullptr, nTimer);
    EXPECT_EQ(s_strName.find(L"Quillex output "), 0u);
    wchar_t szDocuments[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, szDocuments);
    EXPECT_EQ(lstrcmpiW(s_strFolder.c_str(), szDocuments), 0) << std::string(s_strFolder.begin(), s_strFolder.end());
    EXPECT_EQ(s_hOwner, m_hDlg);
    EXPECT_EQ(m_dlg.m_outputTools.m_saver.m_dwLastError, DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(IsWindowEnabled(m_hDlg)) << "the dialog is enabled again";
}

// The real dialog, given the name of a file that exists, asks before it
// replaces it: No leaves the file as it is (and the dialog open), Yes
// replaces it with the box's text.
struct OverwriteDrive
{
    std::wstring strPath;
    int nAnswer = IDNO;
    int nState = 0;
    HWND hSave = nullptr;
    std::wstring strQuestion;
    bool bStayedOpen = false;
    int nTicks = 0;
};
OverwriteDrive g_overwrite;

BOOL CALLBACK FindThreadBox(HWND hWnd, LPARAM lParam)
{
    char szClass[16] = {};
    GetClassNameA(hWnd, szClass, sizeof(szClass));
    if (lstrcmpA(szClass, "#32770") != 0 || !IsWindowVisible(hWnd) || hWnd == g_overwrite.hSave) return TRUE;
    if (GetDlgItem(hWnd, 0xFFFF) == nullptr || GetWindow(hWnd, GW_OWNER) != g_overwrite.hSave) return TRUE;
    *reinterpret_cast<HWND*>(lParam) = hWnd;
    return FALSE;
}

void CALLBACK DriveOverwrite(HWND, UINT, UINT_PTR, DWORD)
{
    OverwriteDrive& d = g_overwrite;
    if (++d.nTicks > 400 && d.nState < 3)
    {
        // Stuck (the case fails on what it recorded): every box closed, so
        // that the save returns.
        HWND hQuestion = nullptr;
        EnumThreadWindows(GetCurrentThreadId(), &FindThreadBox, reinterpret_cast<LPARAM>(&hQuestion));
        if (hQuestion != nullptr) PostMessageW(hQuestion, WM_COMMAND, IDNO, 0);
        if (d.hSave != nullptr) PostMessageW(d.hSave, WM_COMMAND, IDCANCEL, 0);
        return;
    }
    if (d.nState == 0)
    {
        HWND hSave = ThreadWindow(L"Save output as");
        if (hSave == nullptr) return;
        d.hSave = hSave;
        // The file name box of the Explorer-style dialog.
        SendMessageW(hSave, CDM_SETCONTROLTEXT, 0x47C, reinterpret_cast<LPARAM>(d.strPath.c_str()));
        PostMessageW(hSave, WM_COMMAND, IDOK, 0);
        d.nState = 1;
    }
    else if (d.nState == 1)
    {
        HWND hQuestion = nullptr;
        EnumThreadWindows(GetCurrentThreadId(), &FindThreadBox, reinterpret_cast<LPARAM>(&hQuestion));
        if (hQuestion == nullptr) return;
        wchar_t szText[1024] = {};
        GetDlgItemTextW(hQuestion, 0xFFFF, szText, 1024);
        d.strQuestion = szText;
        PostMessageW(hQuestion, WM_COMMAND, d.nAnswer, 0);
        d.nState = 2;
    }
    else if (d.nState == 2)
    {
        HWND hQuestion = nullptr;
        EnumThreadWindows(GetCurrentThreadId(), &FindThreadBox, reinterpret_cast<LPARAM>(&hQuestion));
        if (hQuestion != nullptr) return;
        d.bStayedOpen = IsWindow(d.hSave) && IsWindowVisible(d.hSave);
        if (d.bStayedOpen) PostMessageW(d.hSave, WM_COMMAND, IDCANCEL, 0);
        d.nState = 3;
    }
}

class OverwriteTest : public SaveTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(OverwriteTest, TheSaveDialogAsksBeforeItReplacesAFile)
{
    m_dlg.m_outputTools.m_saver.m_pfnGetSaveFileName = ::GetSaveFileNameW;
    g_overwrite = OverwriteDrive();
    g_overwrite.strPath = m_strFolder + L"\\kept.txt";
    g_overwrite.nAnswer = GetParam();
    WriteBytes(g_overwrite.strPath, "old\r\n");
    SetBox(L"new\r\n");
    const UINT_PTR nTimer = SetTimer(nullptr, 0, 50, &DriveOverwrite);
    Command(ID_FILE_SAVE_AS);
    KillTimer(nullptr, nTimer);
    // Its words are the system's (Wine's do not name the file).
    EXPECT_FALSE(g_overwrite.strQuestion.empty()) << "the dialog did not ask";
    if (GetParam() == IDNO)
    {
        EXPECT_TRUE(g_overwrite.bStayedOpen) << "No closed the Save dialog";
        EXPECT_EQ(ReadBytes(g_overwrite.strPath), "old\r\n");
    }
    else
    {
        EXPECT_EQ(ReadBytes(g_overwrite.strPath), "new\r\n");
    }
    EXPECT_EQ(FolderNames(m_strFolder), std::vector<std::wstring>{L"kept.txt"});
}

INSTANTIATE_TEST_SUITE_P(Answer, OverwriteTest, ::testing::Values(IDNO, IDYES),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == IDNO ? "No" : "Yes");
                         });

// ---------------------------------------------------------------------------
// Find...: the find box, driven with its keys.

// Matches of "beta" without case at 6, 17 and 23; with case at 17 only.
const wchar_t FIND_TEXT[] = L"alpha Beta gamma beta\r\nBETA end";

class FindTest : public OutputBoxTest
{
public:
    void SetUp() override
    {
        OutputBoxTest::SetUp();
        SetBox(FIND_TEXT);
        SendMessageW(m_hOutput, EM_SETSEL, 0, 0);
    }
    // Ctrl+F in the output box, then the box set as the user sets it.
    void OpenFind(const wchar_t* pwszText, bool bMatchCase, bool bDown)
    {
        SendMessageW(m_hDlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(m_hOutput), TRUE);
        PostKey(m_hOutput, 'F', {VK_CONTROL});
        ASSERT_NE(FindBox(), nullptr) << "Ctrl+F opened no find box";
        SetWindowTextW(FindItem(IDC_FIND_TEXT), pwszText);
        if ((IsDlgButtonChecked(FindBox(), IDC_FIND_MATCH_CASE) == BST_CHECKED) != bMatchCase)
            SendMessageW(FindItem(IDC_FIND_MATCH_CASE), BM_CLICK, 0, 0);
        SendMessageW(FindItem(bDown ? IDC_FIND_DOWN : IDC_FIND_UP), BM_CLICK, 0, 0);
        SendMessageW(FindBox(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(FindItem(IDC_FIND_TEXT)), TRUE);
    }
    // Enter in the find box's text: Find Next.
    std::pair<int, int> Enter()
    {
        PostKey(FindItem(IDC_FIND_TEXT), VK_RETURN);
        return Selection();
    }
    typedef std::pair<int, int> Sel;
};

struct FindCase
{
    const char* pszName;
    const wchar_t* pwszText;
    bool bMatchCase;
    bool bDown;
    std::vector<std::pair<int, int>> vecSelections;  // after each Enter
};

class FindCaseTest : public FindTest, public ::testing::WithParamInterface<FindCase>
{
};

TEST_P(FindCaseTest, EnterSelectsTheNextMatchAndWrapsAround)
{
    MessageBoxes boxes;
    OpenFind(GetParam().pwszText, GetParam().bMatchCase, GetParam().bDown);
    std::vector<Sel> vecSeen;
    for (size_t i = 0; i < GetParam().vecSelections.size(); ++i) vecSeen.push_back(Enter());
    EXPECT_EQ(vecSeen, GetParam().vecSelections);
    EXPECT_EQ(MessageBoxes::s_vecTexts, std::vector<std::wstring>{});
    EXPECT_NE(FindBox(), nullptr) << "Enter closed the find box";
}

const FindCase FIND_CASES[] = {
    {"ForwardWithoutCase", L"beta", false, true, {{6, 10}, {17, 21}, {23, 27}, {6, 10}}},
    {"ForwardWithCase", L"beta", true, true, {{17, 21}, {17, 21}}},
    {"BackwardWithoutCase", L"BETA", false, false, {{23, 27}, {17, 21}, {6, 10}, {23, 27}}},
    {"BackwardWithCase", L"BETA", true, false, {{23, 27}, {23, 27}}},
};

INSTANTIATE_TEST_SUITE_P(Box, FindCaseTest, ::testing::ValuesIn(FIND_CASES),
                         [](const ::testing::TestParamInfo<FindCase>& info) { return std::string(info.param.pszName); });

TEST_F(FindTest, NoMatchIsSaidAndLeavesTheSelection)
{
    SendMessageW(m_hOutput, EM_SETSEL, 2, 4);
    MessageBoxes boxes;
    OpenFind(L"delta", false, true);
    EXPECT_EQ(Enter(), Sel(2, 4));
    EXPECT_EQ(MessageBoxes::s_vecTexts, std::vector<std::wstring>{L"Cannot find \"delta\"."});
}

// F3 and Shift+F3 go on with what was asked after the box has closed, from
// either edit; Escape closes the box and never ends the dialog, whose own
// keys then work as before.
TEST_F(FindTest, EscapeClosesTheBoxThenF3AndShiftF3FindOn)
{
    OpenFind(L"beta", false, true);
    EXPECT_EQ(Enter(), Sel(6, 10));
    PostKey(FindItem(IDC_FIND_TEXT), VK_ESCAPE);
    EXPECT_EQ(FindBox(), nullptr) << "Escape did not close the find box";
    EXPECT_TRUE(IsWindowVisible(m_hDlg)) << "Escape in the find box ended the dialog";
    EXPECT_EQ(FocusIn(m_hDlg), m_hOutput) << "the focus is back where it was";

    PostKey(m_hOutput, VK_F3);
    EXPECT_EQ(Selection(), Sel(17, 21));
    PostKey(m_hCommand, VK_F3);
    EXPECT_EQ(Selection(), Sel(23, 27));
    PostKey(m_hCommand, VK_F3, {VK_SHIFT});
    EXPECT_EQ(Selection(), Sel(17, 21));
    EXPECT_EQ(FindBox(), nullptr) << "F3 opened the box again";
    EXPECT_EQ(Box(), FIND_TEXT);

    // Escape in the command edit quits as before.
    MSG msg = {m_hCommand, WM_KEYDOWN, VK_ESCAPE, 0, GetTickCount(), {0, 0}};
    SendMessageW(m_hDlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(m_hCommand), TRUE);
    if (!IsDialogMessageW(m_hDlg, &msg)) DispatchMessageW(&msg);
    EXPECT_FALSE(IsWindowVisible(m_hDlg)) << "Escape no longer ends the dialog";
}

TEST_F(FindTest, TabMovesThroughTheFindBox)
{
    OpenFind(L"beta", false, true);
    ASSERT_EQ(FocusIn(FindBox()), FindItem(IDC_FIND_TEXT));
    PostKey(FocusIn(FindBox()), VK_TAB);
    EXPECT_EQ(FocusIn(FindBox()), FindItem(IDC_FIND_MATCH_CASE));
    PostKey(FocusIn(FindBox()), VK_TAB);
    EXPECT_EQ(FocusIn(FindBox()), FindItem(IDC_FIND_DOWN)) << "the checked direction";
    PostKey(FocusIn(FindBox()), VK_TAB);
    EXPECT_EQ(FocusIn(FindBox()), FindItem(IDOK));
    PostKey(FocusIn(FindBox()), VK_TAB, {VK_SHIFT});
    EXPECT_EQ(FocusIn(FindBox()), FindItem(IDC_FIND_DOWN));
}

// F3 before anything was asked opens the find box; Ctrl+F in the command
// edit too, with the output box's one-line selection as the text to find.
// In the output box during a run, Ctrl+F is no typing.
TEST_F(FindTest, F3AndCtrlFOpenTheBox)
{
    PostKey(m_hCommand, VK_F3);
    ASSERT_NE(FindBox(), nullptr);
    PostKey(FindItem(IDC_FIND_TEXT), VK_ESCAPE);
    ASSERT_EQ(FindBox(), nullptr);

    SendMessageW(m_hOutput, EM_SETSEL, 11, 16);
    PostKey(m_hCommand, 'F', {VK_CONTROL});
    ASSERT_NE(FindBox(), nullptr);
    EXPECT_EQ(OutputText(FindItem(IDC_FIND_TEXT)), L"gamma");
    PostKey(FindItem(IDC_FIND_TEXT), VK_ESCAPE);

    Run(Child("drain 1000000"));
    ASSERT_NE(m_dlg.m_pRunner, nullptr);
    SendMessageW(m_hOutput, EM_SETSEL, 0, 0);
    SendMessageW(m_hDlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(m_hOutput), TRUE);
    PostKey(m_hOutput, 'F', {VK_CONTROL});
    EXPECT_NE(FindBox(), nullptr);
    EXPECT_EQ(m_dlg.m_nInputStart, -1) << "Ctrl+F recorded a typed-input start";
    EXPECT_EQ(Box(), FIND_TEXT);
}

TEST_F(OutputBoxTest, NothingToFindInAnEmptyBox)
{
    PostKey(m_hOutput, 'F', {VK_CONTROL});
    EXPECT_EQ(FindBox(), nullptr);
}

}  // namespace
