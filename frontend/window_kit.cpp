#include "window_kit.h"

namespace {

HINSTANCE g_hKitModule = nullptr;

// The window property under which a subclassed control finds its object.
const char SUBCLASS_PROPERTY[] = "Quillex.SubclassedWindow";

// Messages whose dialog-procedure return value is the message result itself
// rather than a handled flag with the result in DWLP_MSGRESULT.
bool ReturnsResultDirectly(UINT uMsg)
{
    switch (uMsg)
    {
    case WM_INITDIALOG:
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_QUERYDRAGICON:
        return true;
    default:
        return false;
    }
}

}  // namespace

void KitInitModule(HINSTANCE hInstance)
{
    g_hKitModule = hInstance;
}

HINSTANCE KitModule()
{
    return g_hKitModule != nullptr ? g_hKitModule : GetModuleHandleA(nullptr);
}

void CenterWindow(HWND hWnd)
{
    RECT rcWindow;
    RECT rcWork;
    if (!GetWindowRect(hWnd, &rcWindow) || !SystemParametersInfoA(SPI_GETWORKAREA, 0, &rcWork, 0))
        return;
    RECT rcReference = rcWork;
    HWND hOwner = GetWindow(hWnd, GW_OWNER);
    if (hOwner != nullptr && IsWindowVisible(hOwner) && !IsIconic(hOwner))
        GetWindowRect(hOwner, &rcReference);

    const int cx = rcWindow.right - rcWindow.left;
    const int cy = rcWindow.bottom - rcWindow.top;
    int x = (rcReference.left + rcReference.right) / 2 - cx / 2;
    int y = (rcReference.top + rcReference.bottom) / 2 - cy / 2;
    if (x < rcWork.left)
        x = rcWork.left;
    else if (x + cx > rcWork.right)
        x = rcWork.right - cx;
    if (y < rcWork.top)
        y = rcWork.top;
    else if (y + cy > rcWork.bottom)
        y = rcWork.bottom - cy;
    SetWindowPos(hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// ---------------------------------------------------------------------------
// DialogWindow

DialogWindow::~DialogWindow()
{
    // A modeless dialog that outlives its object must not call into it.
    if (m_hWnd != nullptr && IsWindow(m_hWnd))
    {
        SetWindowLongPtrA(m_hWnd, DWLP_USER, 0);
        DestroyWindow(m_hWnd);
    }
}

INT_PTR DialogWindow::DoModal(UINT nIdTemplate, HWND hOwner)
{
    INT_PTR nResult = DialogBoxParamW(KitModule(), MAKEINTRESOURCEW(nIdTemplate), hOwner, DialogProc,
                                      reinterpret_cast<LPARAM>(this));
    // The 9x family has no Unicode windows: there the dialog is an ANSI one.
    if (nResult == -1 && GetLastError() == ERROR_CALL_NOT_IMPLEMENTED)
        nResult = DialogBoxParamA(KitModule(), MAKEINTRESOURCEA(nIdTemplate), hOwner, DialogProc,
                                  reinterpret_cast<LPARAM>(this));
    return nResult;
}

HWND DialogWindow::Create(UINT nIdTemplate, HWND hOwner)
{
    HWND hWnd = CreateDialogParamW(KitModule(), MAKEINTRESOURCEW(nIdTemplate), hOwner, DialogProc,
                                   reinterpret_cast<LPARAM>(this));
    if (hWnd == nullptr && GetLastError() == ERROR_CALL_NOT_IMPLEMENTED)
        hWnd = CreateDialogParamA(KitModule(), MAKEINTRESOURCEA(nIdTemplate), hOwner, DialogProc,
                                  reinterpret_cast<LPARAM>(this));
    return hWnd;
}

INT_PTR CALLBACK DialogWindow::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    DialogWindow* pThis;
    if (uMsg == WM_INITDIALOG)
    {
        // The creation parameter is the object; from here on it is found
        // through the dialog's user slot.
        pThis = reinterpret_cast<DialogWindow*>(lParam);
        pThis->m_hWnd = hDlg;
        SetWindowLongPtrA(hDlg, DWLP_USER, reinterpret_cast<LONG_PTR>(pThis));
    }
    else
    {
        pThis = reinterpret_cast<DialogWindow*>(GetWindowLongPtrA(hDlg, DWLP_USER));
    }
    if (pThis == nullptr) return FALSE;  // messages before WM_INITDIALOG

    LRESULT lResult = 0;
    BOOL bHandled = pThis->ProcessWindowMessage(uMsg, wParam, lParam, lResult, 0);
    if (uMsg == WM_NCDESTROY)
    {
        SetWindowLongPtrA(hDlg, DWLP_USER, 0);
        pThis->m_hWnd = nullptr;
    }
    if (!bHandled) return FALSE;
    if (ReturnsResultDirectly(uMsg)) return static_cast<INT_PTR>(lResult);
    SetWindowLongPtrA(hDlg, DWLP_MSGRESULT, lResult);
    return TRUE;
}

// ---------------------------------------------------------------------------
// SubclassedWindow

namespace {

void SetProcedure(HWND hWnd, WNDPROC pfn, bool bUnicode)
{
    if (bUnicode)
        SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(pfn));
    else
        SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(pfn));
}

LRESULT CallPrevious(WNDPROC pfn, bool bUnicode, HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    return bUnicode ? CallWindowProcW(pfn, hWnd, uMsg, wParam, lParam)
                    : CallWindowProcA(pfn, hWnd, uMsg, wParam, lParam);
}

}  // namespace

SubclassedWindow::~SubclassedWindow()
{
    Unsubclass();
}

BOOL SubclassedWindow::Subclass(HWND hWnd)
{
    if (m_hWnd != nullptr || !IsWindow(hWnd)) return FALSE;
    if (!SetPropA(hWnd, SUBCLASS_PROPERTY, this)) return FALSE;
    m_hWnd = hWnd;
    // The control keeps its character set: a Unicode control subclassed
    // through the ANSI functions would become an ANSI window.
    m_bUnicode = IsWindowUnicode(hWnd) != FALSE;
    m_pfnPrevious = reinterpret_cast<WNDPROC>(
        m_bUnicode ? SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WindowProc))
                   : SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WindowProc)));
    if (m_pfnPrevious == nullptr)
    {
        RemovePropA(hWnd, SUBCLASS_PROPERTY);
        m_hWnd = nullptr;
        return FALSE;
    }
    return TRUE;
}

void SubclassedWindow::Unsubclass()
{
    if (m_hWnd == nullptr) return;
    // Only a procedure that is still ours can be swapped back; one installed
    // on top of it would otherwise lose its own predecessor.
    if (reinterpret_cast<WNDPROC>(m_bUnicode ? GetWindowLongPtrW(m_hWnd, GWLP_WNDPROC)
                                             : GetWindowLongPtrA(m_hWnd, GWLP_WNDPROC)) == WindowProc)
    {
        SetProcedure(m_hWnd, m_pfnPrevious, m_bUnicode);
        RemovePropA(m_hWnd, SUBCLASS_PROPERTY);
    }
    m_hWnd = nullptr;
    m_pfnPrevious = nullptr;
}

LRESULT CALLBACK SubclassedWindow::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SubclassedWindow* pThis = static_cast<SubclassedWindow*>(GetPropA(hWnd, SUBCLASS_PROPERTY));
    if (pThis == nullptr)
        return IsWindowUnicode(hWnd) ? DefWindowProcW(hWnd, uMsg, wParam, lParam)
                                     : DefWindowProcA(hWnd, uMsg, wParam, lParam);

    WNDPROC pfnPrevious = pThis->m_pfnPrevious;
    const bool bUnicode = pThis->m_bUnicode;
    LRESULT lResult = 0;
    BOOL bHandled = pThis->m_pOwner->ProcessWindowMessage(uMsg, wParam, lParam, lResult, pThis->m_dwTable);
    if (uMsg == WM_NCDESTROY)
    {
        // The control's last message: its own procedure gets it, whatever a
        // handler did, and is its procedure again from now on.
        SetProcedure(hWnd, pfnPrevious, bUnicode);
        RemovePropA(hWnd, SUBCLASS_PROPERTY);
        pThis->m_hWnd = nullptr;
        pThis->m_pfnPrevious = nullptr;
        return CallPrevious(pfnPrevious, bUnicode, hWnd, uMsg, wParam, lParam);
    }
    if (bHandled) return lResult;
    return CallPrevious(pfnPrevious, bUnicode, hWnd, uMsg, wParam, lParam);
}

// ---------------------------------------------------------------------------
// SimpleDialog

BOOL SimpleDialog::ProcessWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                                        DWORD dwTable)
{
    static const HandlerEntry<SimpleDialog> TABLE[] = {
        OnMessage<SimpleDialog>(WM_INITDIALOG, &SimpleDialog::OnInitDialog),
        OnCommandRange<SimpleDialog>(IDOK, IDNO, &SimpleDialog::OnCloseCommand),
    };
    if (dwTable != 0) return FALSE;
    return DispatchMessageTable(this, TABLE, uMsg, wParam, lParam, lResult);
}

LRESULT SimpleDialog::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&)
{
    CenterWindow(m_hWnd);
    return TRUE;  // the dialog manager sets the focus
}

LRESULT SimpleDialog::OnCloseCommand(WORD, WORD wId, HWND, BOOL&)
{
    EndDialog(m_hWnd, wId);
    return 0;
}
