// The output box's find box: a small modeless dialog with the text to find,
// Match case and the direction. Find Next (or Enter) asks its owner to find
// with the owner's command ID_EDIT_REPEAT; Cancel, Escape and the close box
// close it. What it was set to outlives it, for F3 and the next opening.
#pragma once

#include <windows.h>

#include <string>

#include "window_kit.h"

struct FindRequest
{
    std::wstring strText;
    BOOL bMatchCase = FALSE;
    BOOL bDown = TRUE;
};

class FindBox : public DialogWindow
{
public:
    // Opens the box owned by hOwner, or brings it to the front when it is
    // open, with the text to find selected. A non-empty strText replaces
    // the text to find.
    void Open(HWND hOwner, const std::wstring& strText);
    void Close();
    BOOL IsOpen() const { return m_hWnd != nullptr; }

    const FindRequest& Request() const { return m_request; }

    BOOL ProcessWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                              DWORD dwTable) override;

private:
    LRESULT OnInitDialog(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnText(WORD wNotifyCode, WORD wId, HWND hWndCtl, BOOL& bHandled);
    LRESULT OnOption(WORD wNotifyCode, WORD wId, HWND hWndCtl, BOOL& bHandled);
    LRESULT OnFindNext(WORD wNotifyCode, WORD wId, HWND hWndCtl, BOOL& bHandled);
    LRESULT OnCancel(WORD wNotifyCode, WORD wId, HWND hWndCtl, BOOL& bHandled);

    void PlaceBesideOwner();
    void SelectText();

    FindRequest m_request;
};
