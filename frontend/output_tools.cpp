#include "output_tools.h"

#include "message_caption.h"
#include "output_menu.h"
#include "output_search.h"
#include "output_text.h"
#include "resource.h"

namespace {

// Longest selection Find... offers as the text to find.
enum { FIND_SUGGESTION_MAX = 200 };

BOOL KeyDown(int nVirtualKey)
{
    return (GetKeyState(nVirtualKey) & 0x8000) != 0;
}

}  // namespace

OutputTools::~OutputTools()
{
    Detach();
}

void OutputTools::Attach(HWND hDlg, HWND hOutput, HWND hCommand)
{
    Detach();
    m_hDlg = hDlg;
    m_hOutput = hOutput;
    m_hCommand = hCommand;
    m_bAttached = AddMessageFilter(this);
}

void OutputTools::Detach()
{
    if (m_bAttached) RemoveMessageFilter(this);
    m_bAttached = FALSE;
    m_findBox.Close();
}

UINT OutputTools::TrackMenu(LPARAM lParamPoint)
{
    // The menu acts on the box: it takes the focus, as a click would.
    if (GetFocus() != m_hOutput) SendMessageW(m_hDlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(m_hOutput), TRUE);
    m_bInMenu = TRUE;
    const UINT nId = TrackOutputMenu(m_hDlg, m_hOutput, lParamPoint);
    m_bInMenu = FALSE;
    m_bMenuKeyDown = FALSE;  // its key-up, if any, went to the menu
    return nId;
}

void OutputTools::Do(UINT nId)
{
    const BOOL bHasText = GetWindowTextLengthW(m_hOutput) > 0;
    switch (nId)
    {
    case ID_EDIT_CUT:
        SendMessageW(m_hOutput, WM_CUT, 0, 0);
        break;
    case ID_EDIT_COPY:
        SendMessageW(m_hOutput, WM_COPY, 0, 0);
        break;
    case ID_EDIT_PASTE:
        SendMessageW(m_hOutput, WM_PASTE, 0, 0);
        break;
    case ID_EDIT_CLEAR:
        SendMessageW(m_hOutput, WM_CLEAR, 0, 0);
        break;
    case ID_EDIT_SELECT_ALL:
        SendMessageW(m_hOutput, EM_SETSEL, 0, -1);
        break;
    case ID_EDIT_CLEAR_ALL:
        SetWindowTextW(m_hOutput, L"");
        break;
    case ID_FILE_SAVE_AS:
        if (bHasText) m_saver.SaveAs(m_hDlg, m_hOutput);
        break;
    case ID_EDIT_FIND:
        if (bHasText) m_findBox.Open(m_hDlg, SelectedLine());
        break;
    case ID_EDIT_REPEAT:
        if (bHasText) Find(m_findBox.Request().bDown);
        break;
    case ID_EDIT_REPEAT_BACK:
        if (bHasText) Find(!m_findBox.Request().bDown);
        break;
    default:
        break;
    }
}

// F3 before anything was asked for opens the find box; a text found nowhere
// is said in a message box over the find box, or over the dialog when the
// find box is closed.
void OutputTools::Find(BOOL bDown)
{
    const FindRequest& request = m_findBox.Request();
    if (request.strText.empty())
    {
        m_findBox.Open(m_hDlg, SelectedLine());
        return;
    }
    if (FindInOutput(m_hOutput, request, bDown)) return;
    const std::wstring strText = L"Cannot find \"" + request.strText + L"\".";
    MessageBoxW(m_findBox.IsOpen() ? m_findBox.m_hWnd : m_hDlg, strText.c_str(), L"" QUILLEX_MESSAGE_CAPTION,
                MB_OK | MB_ICONINFORMATION);
}

// The box's selection when it is a short part of one line: what Find...
// offers to look for.
std::wstring OutputTools::SelectedLine()
{
    DWORD dwStart = 0;
    DWORD dwEnd = 0;
    SendMessageW(m_hOutput, EM_GETSEL, reinterpret_cast<WPARAM>(&dwStart), reinterpret_cast<LPARAM>(&dwEnd));
    if (dwStart == dwEnd) return std::wstring();
    const std::wstring strBox = OutputBoxText(m_hOutput);
    const int nStart = TextIndexFromBox(m_hOutput, strBox, static_cast<int>(dwStart));
    const int nEnd = TextIndexFromBox(m_hOutput, strBox, static_cast<int>(dwEnd));
    if (nEnd <= nStart || nEnd - nStart > FIND_SUGGESTION_MAX) return std::wstring();
    const std::wstring strSelected = strBox.substr(static_cast<size_t>(nStart), static_cast<size_t>(nEnd - nStart));
    if (strSelected.find_first_of(L"\r\n") != std::wstring::npos) return std::wstring();
    return strSelected;
}

UINT OutputTools::ShortcutCommand(const MSG& msg) const
{
    if (msg.message != WM_KEYDOWN) return 0;
    if (KeyDown(VK_MENU)) return 0;
    if (msg.wParam == 'F' && KeyDown(VK_CONTROL) && !KeyDown(VK_SHIFT) &&
        (msg.hwnd == m_hOutput || msg.hwnd == m_hCommand))
        return ID_EDIT_FIND;
    // F3 finds from anywhere in the dialog and from the find box.
    if (msg.wParam == VK_F3 && !KeyDown(VK_CONTROL)) return KeyDown(VK_SHIFT) ? ID_EDIT_REPEAT_BACK : ID_EDIT_REPEAT;
    return 0;
}

// The menu key and Shift+F10 in the output box open its menu (as a
// WM_CONTEXTMENU from the keyboard, posted to the box). Their key-ups are
// taken as well: the default processing of a key-up would open it again or
// enter the window's menu.
BOOL OutputTools::TakeMenuKey(const MSG& msg)
{
    if (msg.hwnd != m_hOutput) return FALSE;
    const BOOL bMenuKey = msg.wParam == VK_APPS;
    const BOOL bF10 = msg.wParam == VK_F10;
    if (!bMenuKey && !bF10) return FALSE;
    const BOOL bDown = msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN;
    if (bDown)
    {
        if (bF10 && !KeyDown(VK_SHIFT)) return FALSE;
        m_bMenuKeyDown = TRUE;
        PostMessageW(m_hOutput, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(m_hOutput), MAKELPARAM(-1, -1));
        return TRUE;
    }
    if (!m_bMenuKeyDown) return FALSE;
    m_bMenuKeyDown = FALSE;
    return TRUE;
}

BOOL OutputTools::FilterMessage(MSG* pMsg)
{
    if (pMsg->message < WM_KEYFIRST || pMsg->message > WM_KEYLAST) return FALSE;
    if (m_bInMenu || m_hDlg == nullptr || !IsWindow(m_hDlg)) return FALSE;
    HWND hFind = m_findBox.m_hWnd;
    const BOOL bInFindBox = hFind != nullptr && (pMsg->hwnd == hFind || IsChild(hFind, pMsg->hwnd));
    const BOOL bInDialog = pMsg->hwnd == m_hDlg || IsChild(m_hDlg, pMsg->hwnd);
    if (!bInFindBox && !bInDialog) return FALSE;

    const UINT nId = ShortcutCommand(*pMsg);
    if (nId != 0)
    {
        PostMessageW(m_hDlg, WM_COMMAND, nId, 0);
        return TRUE;
    }
    if (TakeMenuKey(*pMsg)) return TRUE;
    // The find box's own keys, as a modeless dialog's loop would give them.
    return bInFindBox && IsDialogMessageW(hFind, pMsg);
}
