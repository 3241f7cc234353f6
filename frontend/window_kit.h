// A small window kit for dialog applications: dialogs whose messages are
// dispatched through handler tables to member functions, a subclassed child
// control whose messages go through an alternate table of its owner first,
// centring, and a simple modal dialog that ends on any of its buttons.
#pragma once

#include <windows.h>

#include <cstddef>

// The module whose resources the kit loads (templates, icons). Set once by
// the entry function; until then it is the executable.
void KitInitModule(HINSTANCE hInstance);
HINSTANCE KitModule();

// Something whose handler tables messages can be offered to. dwTable names
// the table: 0 for the window's own messages, others for subclassed controls.
// Returns TRUE when a handler took the message; lResult is then its result.
class MessageTarget
{
public:
    virtual BOOL ProcessWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                                      DWORD dwTable) = 0;

protected:
    ~MessageTarget() = default;
};

// One row of a handler table. A message row matches uMsg; a command row
// matches WM_COMMAND whose control id (LOWORD(wParam)) lies in
// [nIdFirst, nIdLast], whatever the notification code.
template <class T>
struct HandlerEntry
{
    typedef LRESULT (T::*MessageHandler)(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    typedef LRESULT (T::*CommandHandler)(WORD wNotifyCode, WORD wId, HWND hWndCtl, BOOL& bHandled);

    UINT uMsg;
    UINT nIdFirst;
    UINT nIdLast;
    MessageHandler pfnMessage;
    CommandHandler pfnCommand;
};

template <class T>
constexpr HandlerEntry<T> OnMessage(UINT uMsg, typename HandlerEntry<T>::MessageHandler pfn)
{
    return {uMsg, 0, 0, pfn, nullptr};
}

template <class T>
constexpr HandlerEntry<T> OnCommand(UINT nId, typename HandlerEntry<T>::CommandHandler pfn)
{
    return {WM_COMMAND, nId, nId, nullptr, pfn};
}

template <class T>
constexpr HandlerEntry<T> OnCommandRange(UINT nIdFirst, UINT nIdLast,
                                         typename HandlerEntry<T>::CommandHandler pfn)
{
    return {WM_COMMAND, nIdFirst, nIdLast, nullptr, pfn};
}

// Offers a message to the rows of a table in order. Each matching handler
// is called with bHandled set to TRUE; if it leaves it TRUE its result is
// the message's result and dispatch stops, if it clears it the next matching
// row is tried. Returns FALSE when no handler kept the message.
template <class T, std::size_t N>
BOOL DispatchMessageTable(T* pThis, const HandlerEntry<T> (&table)[N], UINT uMsg, WPARAM wParam,
                          LPARAM lParam, LRESULT& lResult)
{
    for (const HandlerEntry<T>& entry : table)
    {
        if (entry.uMsg != uMsg) continue;
        BOOL bHandled = TRUE;
        LRESULT lHandlerResult;
        if (entry.pfnCommand != nullptr)
        {
            UINT nId = LOWORD(wParam);
            if (nId < entry.nIdFirst || nId > entry.nIdLast) continue;
            lHandlerResult = (pThis->*entry.pfnCommand)(HIWORD(wParam), LOWORD(wParam),
                                                        reinterpret_cast<HWND>(lParam), bHandled);
        }
        else
        {
            lHandlerResult = (pThis->*entry.pfnMessage)(uMsg, wParam, lParam, bHandled);
        }
        if (bHandled)
        {
            lResult = lHandlerResult;
            return TRUE;
        }
    }
    return FALSE;
}

// Places a window by the centring rule: over its owner when the owner is
// visible and not minimised, otherwise over the work area; then pulled back
// inside the work area. Moves only: no size, z-order or activation change.
void CenterWindow(HWND hWnd);

// A dialog from a template; its messages go to table 0 of
// ProcessWindowMessage. The dialog and its controls are Unicode windows
// (ANSI ones on the 9x family, which has no others).
class DialogWindow : public MessageTarget
{
public:
    DialogWindow() = default;
    DialogWindow(const DialogWindow&) = delete;
    DialogWindow& operator=(const DialogWindow&) = delete;
    virtual ~DialogWindow();

    // Runs the dialog modally; returns the value given to EndDialog, or -1
    // when the dialog could not be created.
    INT_PTR DoModal(UINT nIdTemplate, HWND hOwner);
    // Creates the dialog modeless (for hosts that run their own loop).
    HWND Create(UINT nIdTemplate, HWND hOwner);

    HWND m_hWnd = nullptr;

protected:
    static INT_PTR CALLBACK DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
};

// A child control whose window procedure is replaced, so that its messages
// are first offered to one table of its owner. Messages no handler keeps go
// on to the control's own procedure, which is put back when the control is
// destroyed.
class SubclassedWindow
{
public:
    SubclassedWindow(MessageTarget* pOwner, DWORD dwTable) : m_pOwner(pOwner), m_dwTable(dwTable) {}
    SubclassedWindow(const SubclassedWindow&) = delete;
    SubclassedWindow& operator=(const SubclassedWindow&) = delete;
    ~SubclassedWindow();

    BOOL Subclass(HWND hWnd);
    void Unsubclass();

    HWND m_hWnd = nullptr;

private:
    static LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

    MessageTarget* m_pOwner;
    DWORD m_dwTable;
    WNDPROC m_pfnPrevious = nullptr;
    bool m_bUnicode = false;  // the control is a Unicode window (and stays one)
};

// A fixed modal dialog: centred over its owner, ended by any of the standard
// buttons IDOK through IDNO with that button's id.
class SimpleDialog : public DialogWindow
{
public:
    explicit SimpleDialog(UINT nIdTemplate) : m_nIdTemplate(nIdTemplate) {}
    INT_PTR DoModal(HWND hOwner) { return DialogWindow::DoModal(m_nIdTemplate, hOwner); }

    BOOL ProcessWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                              DWORD dwTable) override;

private:
    LRESULT OnInitDialog(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnCloseCommand(WORD wNotifyCode, WORD wId, HWND hWndCtl, BOOL& bHandled);

    UINT m_nIdTemplate;
};
