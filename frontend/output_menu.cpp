#include "output_menu.h"

#include "resource.h"

namespace {

struct MenuItem
{
    UINT nId;  // 0: a separator
    const wchar_t* pwszText;
};

const MenuItem OUTPUT_MENU[] = {
    {ID_EDIT_CUT, L"Cu&t\tCtrl+X"},
    {ID_EDIT_COPY, L"&Copy\tCtrl+C"},
    {ID_EDIT_PASTE, L"&Paste\tCtrl+V"},
    {ID_EDIT_CLEAR, L"&Delete\tDel"},
    {0, nullptr},
    {ID_EDIT_SELECT_ALL, L"Select &All"},
    {0, nullptr},
    {ID_EDIT_CLEAR_ALL, L"C&lear output"},
    {ID_FILE_SAVE_AS, L"&Save output as..."},
    {ID_EDIT_FIND, L"&Find...\tCtrl+F"},
};

BOOL ItemEnabled(UINT nId, BOOL bHasSelection, BOOL bHasText)
{
    switch (nId)
    {
    case ID_EDIT_CUT:
    case ID_EDIT_COPY:
    case ID_EDIT_CLEAR:
        return bHasSelection;
    case ID_EDIT_PASTE:
        return IsClipboardFormatAvailable(CF_UNICODETEXT) || IsClipboardFormatAvailable(CF_TEXT);
    default:
        // Nothing to select, clear, save or find in an empty box.
        return bHasText;
    }
}

// Where the keyboard opens the menu: at the caret when it shows in the box,
// else at the box's top left corner.
POINT KeyboardMenuPoint(HWND hBox)
{
    RECT rcClient;
    GetClientRect(hBox, &rcClient);
    POINT pt = {rcClient.left, rcClient.top};
    DWORD dwStart = 0;
    DWORD dwEnd = 0;
    SendMessageW(hBox, EM_GETSEL, reinterpret_cast<WPARAM>(&dwStart), reinterpret_cast<LPARAM>(&dwEnd));
    const LRESULT nPos = SendMessageW(hBox, EM_POSFROMCHAR, dwEnd, 0);
    if (nPos != -1)
    {
        POINT ptCaret = {static_cast<short>(LOWORD(nPos)), static_cast<short>(HIWORD(nPos))};
        if (PtInRect(&rcClient, ptCaret)) pt = ptCaret;
    }
    ClientToScreen(hBox, &pt);
    return pt;
}

}  // namespace

HMENU CreateOutputMenu(HWND hBox)
{
    HMENU hMenu = CreatePopupMenu();
    if (hMenu == nullptr) return nullptr;
    DWORD dwStart = 0;
    DWORD dwEnd = 0;
    SendMessageW(hBox, EM_GETSEL, reinterpret_cast<WPARAM>(&dwStart), reinterpret_cast<LPARAM>(&dwEnd));
    const BOOL bHasSelection = dwStart != dwEnd;
    const BOOL bHasText = GetWindowTextLengthW(hBox) > 0;
    for (const MenuItem& item : OUTPUT_MENU)
    {
        if (item.nId == 0)
        {
            AppendMenuW(hMenu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        const UINT uFlags = MF_STRING | (ItemEnabled(item.nId, bHasSelection, bHasText) ? MF_ENABLED : MF_GRAYED);
        AppendMenuW(hMenu, uFlags, item.nId, item.pwszText);
    }
    return hMenu;
}

UINT TrackOutputMenu(HWND hOwner, HWND hBox, LPARAM lParamPoint)
{
    POINT pt = {static_cast<short>(LOWORD(lParamPoint)), static_cast<short>(HIWORD(lParamPoint))};
    if (lParamPoint == -1 || (pt.x == -1 && pt.y == -1)) pt = KeyboardMenuPoint(hBox);
    HMENU hMenu = CreateOutputMenu(hBox);
    if (hMenu == nullptr) return 0;
    // The command comes back here rather than as a message of its own, so
    // that it is carried out before anything that arrives after the menu.
    const UINT nId = static_cast<UINT>(TrackPopupMenu(hMenu, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RIGHTBUTTON |
                                                                 TPM_RETURNCMD | TPM_NONOTIFY,
                                                      pt.x, pt.y, 0, hOwner, nullptr));
    DestroyMenu(hMenu);
    return nId;
}
