/*
 * Keeps a search request in step with the controls of a modeless dialog. Opening the box fills the
 * controls from the stored request, each edit or click writes back to it at once, and Find Next
 * only sends the owner a command, so the search itself happens there. The request belongs to the
 * object rather than the window, so closing the box loses nothing.
 */
#include "find_box.h"

#include "resource.h"

void FindBox::Open(HWND hOwner, const std::wstring& strText)
{
    // Stored before the window is created, since OnInitDialog fills the controls from the request.
    // An empty text keeps the previous one.
    if (!strText.empty()) m_request.strText = strText;
    if (m_hWnd == nullptr)
    {
        if (Create(IDD_FIND, hOwner) == nullptr) return;
        ShowWindow(m_hWnd, SW_SHOW);
    }
    else if (!strText.empty())
    {
        SetDlgItemTextW(m_hWnd, IDC_FIND_TEXT, m_request.strText.c_str());
    }
    SetActiveWindow(m_hWnd);
    SelectText();
}

void FindBox::Close()
{
    if (m_hWnd != nullptr) DestroyWindow(m_hWnd);
}

BOOL FindBox::ProcessWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult, DWORD dwTable)
{
    static const HandlerEntry<FindBox> TABLE[] = {
        OnMessage<FindBox>(WM_INITDIALOG, &FindBox::OnInitDialog),
        OnCommand<FindBox>(IDC_FIND_TEXT, &FindBox::OnText),
        OnCommandRange<FindBox>(IDC_FIND_MATCH_CASE, IDC_FIND_DOWN, &FindBox::OnOption),
        OnCommand<FindBox>(IDOK, &FindBox::OnFindNext),
        OnCommand<FindBox>(IDCANCEL, &FindBox::OnCancel),
    };
    if (dwTable != 0) return FALSE;
    return DispatchMessageTable(this, TABLE, uMsg, wParam, lParam, lResult);
}

LRESULT FindBox::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&)
{
    PlaceBesideOwner();
    SetDlgItemTextW(m_hWnd, IDC_FIND_TEXT, m_request.strText.c_str());
    CheckDlgButton(m_hWnd, IDC_FIND_MATCH_CASE, m_request.bMatchCase ? BST_CHECKED : BST_UNCHECKED);
    CheckRadioButton(m_hWnd, IDC_FIND_UP, IDC_FIND_DOWN, m_request.bDown ? IDC_FIND_DOWN : IDC_FIND_UP);
    // Same rule as in OnText: the button is enabled only while there is text to find.
    EnableWindow(GetDlgItem(m_hWnd, IDOK), !m_request.strText.empty());
    return TRUE;  // the dialog manager focuses the text
}

LRESULT FindBox::OnText(WORD wNotifyCode, WORD, HWND hWndCtl, BOOL&)
{
    if (wNotifyCode != EN_CHANGE) return 0;
    const int nLength = GetWindowTextLengthW(hWndCtl);
    // One extra character for the terminator, cut off again by the count copied: "abc" gives
    // length 3, a buffer of 4 and a final size of 3.
    std::wstring strText(static_cast<size_t>(nLength > 0 ? nLength : 0) + 1, L'\0');
    strText.resize(static_cast<size_t>(GetWindowTextW(hWndCtl, &strText[0], static_cast<int>(strText.size()))));
    m_request.strText = strText;
    // Nothing to find: Find Next (and so Enter) does nothing.
    EnableWindow(GetDlgItem(m_hWnd, IDOK), !strText.empty());
    return 0;
}

// Whichever option was clicked, both settings are read again from the buttons.
LRESULT FindBox::OnOption(WORD, WORD, HWND, BOOL&)
{
    m_request.bMatchCase = IsDlgButtonChecked(m_hWnd, IDC_FIND_MATCH_CASE) == BST_CHECKED;
    m_request.bDown = IsDlgButtonChecked(m_hWnd, IDC_FIND_UP) != BST_CHECKED;
    return 0;
}

LRESULT FindBox::OnFindNext(WORD, WORD, HWND, BOOL&)
{
    if (m_request.strText.empty()) return 0;
    // Sent, not posted: the owner has handled the command before this returns.
    SendMessageW(GetWindow(m_hWnd, GW_OWNER), WM_COMMAND, ID_EDIT_REPEAT, 0);
    return 0;
}

LRESULT FindBox::OnCancel(WORD, WORD, HWND, BOOL&)
{
    // The box goes; its owner, activated again, gives the focus back to the
    // control that had it.
    DestroyWindow(m_hWnd);
    return 0;
}

// Below its owner where the work area has room, else above it, so that it
// covers none of the output it finds in; else centred.
void FindBox::PlaceBesideOwner()
{
    HWND hOwner = GetWindow(m_hWnd, GW_OWNER);
    RECT rcOwner;
    RECT rcBox;
    RECT rcWork;
    // Centred before measuring: an early return leaves the box centred, and rcBox.left below is
    // the centred position.
    CenterWindow(m_hWnd);
    if (hOwner == nullptr || !IsWindowVisible(hOwner) || !GetWindowRect(hOwner, &rcOwner) ||
        !GetWindowRect(m_hWnd, &rcBox) || !SystemParametersInfoW(SPI_GETWORKAREA, 0, &rcWork, 0))
        return;
    // With a box 150 high and a work area from 0 to 1040, an owner ending at 700 puts the box at
    // 700 (850 fits). An owner from 500 to 1000 puts it at 350, as 1150 does not fit.
    const int cy = rcBox.bottom - rcBox.top;
    int y;
    if (rcOwner.bottom + cy <= rcWork.bottom)
        y = rcOwner.bottom;
    else if (rcOwner.top - cy >= rcWork.top)
        y = rcOwner.top - cy;
    else
        return;
    SetWindowPos(m_hWnd, nullptr, rcBox.left, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void FindBox::SelectText()
{
    HWND hText = GetDlgItem(m_hWnd, IDC_FIND_TEXT);
    // Moves the focus through the dialog manager, which keeps the default button right, as a bare
    // SetFocus would not.
    SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(hText), TRUE);
    SendMessageW(hText, EM_SETSEL, 0, -1);
}
