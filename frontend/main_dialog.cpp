#include "main_dialog.h"

#include "message_caption.h"
#include "platform/platform.h"

#include <new>
#include <vector>

namespace {

const char MESSAGE_CAPTION[] = QUILLEX_MESSAGE_CAPTION;
const char MESSAGE_NO_COMMAND[] = "Please enter a command to run";
const char MESSAGE_CANNOT_EXECUTE[] = "Can't execute that!";
// Characters the console cannot read in its input code page would reach the
// command changed ('?' is a wildcard to cmd.exe): such text is never sent.
const char MESSAGE_NOT_SENT[] =
    "Not sent: the console reads input in code page %u, which cannot hold every character of this text.\n\n"
    "Run chcp 65001 to let every character through.";

// Posted to the dialog by its activation, to be handled once the dialog
// manager has given the focus back (WM_APP + 1 and + 2 are the runner's).
enum : UINT { WM_MAIN_KEEP_KEYBOARD = WM_APP + 3 };

// Fixed pauses of the quit protocol: time for the processor to read "exit",
// and for the end of its run to settle before the dialog goes.
enum { QUIT_EXIT_WAIT_MS = 200, QUIT_CLOSE_WAIT_MS = 100 };

BOOL IsNtFamily()
{
    OSVERSIONINFOA osvi = {};
    osvi.dwOSVersionInfoSize = sizeof(osvi);
    BOOL bOk = Platform::Ops().GetVersionExA(&osvi);
    return bOk && osvi.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

}  // namespace

MainDialog::MainDialog()
    : m_pRunner(nullptr),
      m_dwSinkFlags(RF_COALESCE | RF_TERMINAL),
      m_bNT(FALSE),
      m_bReuse(FALSE),
      m_bQuitting(FALSE),
      m_wndOutput(this, TABLE_OUTPUT),
      m_nInputStart(-1),
      m_bDropReturnChar(FALSE),
      m_nModalDepth(0),
      m_bEndDeferred(FALSE),
      m_hIconBig(nullptr),
      m_hIconSmall(nullptr)
{
}

MainDialog::~MainDialog()
{
    // A dialog still open (modeless) goes first, with the output box no longer
    // routed through this object, and only then the icons it shows.
    m_wndOutput.Unsubclass();
    if (m_hWnd != nullptr && IsWindow(m_hWnd))
    {
        SetWindowLongPtrA(m_hWnd, DWLP_USER, 0);
        DestroyWindow(m_hWnd);
        m_hWnd = nullptr;
    }
    if (m_hIconBig != nullptr) DestroyIcon(m_hIconBig);
    if (m_hIconSmall != nullptr) DestroyIcon(m_hIconSmall);
}

BOOL MainDialog::ProcessWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                                      DWORD dwTable)
{
    static const HandlerEntry<MainDialog> DIALOG_TABLE[] = {
        OnMessage<MainDialog>(WM_INITDIALOG, &MainDialog::OnInitDialog),
        OnMessage<MainDialog>(WM_ENABLE, &MainDialog::OnEnable),
        OnMessage<MainDialog>(WM_ACTIVATE, &MainDialog::OnActivate),
        OnMessage<MainDialog>(WM_MAIN_KEEP_KEYBOARD, &MainDialog::OnKeepKeyboard),
        OnMessage<MainDialog>(WM_RUNNER_DONE, &MainDialog::OnRunnerDone),
        OnCommand<MainDialog>(IDC_REUSE, &MainDialog::OnReuse),
        OnCommand<MainDialog>(ID_APP_ABOUT, &MainDialog::OnAbout),
        OnCommand<MainDialog>(IDOK, &MainDialog::OnRun),
        OnCommand<MainDialog>(IDCANCEL, &MainDialog::OnQuit),
        OnCommand<MainDialog>(IDC_BREAK, &MainDialog::OnBreak),
        OnCommand<MainDialog>(IDC_KILL, &MainDialog::OnKill),
        OnCommandRange<MainDialog>(OUTPUT_COMMAND_FIRST, OUTPUT_COMMAND_LAST, &MainDialog::OnOutputCommand),
    };
    static const HandlerEntry<MainDialog> OUTPUT_TABLE[] = {
        OnMessage<MainDialog>(WM_GETDLGCODE, &MainDialog::OnOutputGetDlgCode),
        OnMessage<MainDialog>(WM_KEYDOWN, &MainDialog::OnOutputKeyDown),
        OnMessage<MainDialog>(WM_RUNNER_TRIMMED, &MainDialog::OnOutputTrimmed),
        OnMessage<MainDialog>(WM_RUNNER_REDRAWN, &MainDialog::OnOutputRedrawn),
        OnMessage<MainDialog>(WM_CHAR, &MainDialog::OnOutputChar),
        OnMessage<MainDialog>(WM_CONTEXTMENU, &MainDialog::OnOutputContextMenu),
    };
    switch (dwTable)
    {
    case TABLE_DIALOG:
        return DispatchMessageTable(this, DIALOG_TABLE, uMsg, wParam, lParam, lResult);
    case TABLE_OUTPUT:
        return DispatchMessageTable(this, OUTPUT_TABLE, uMsg, wParam, lParam, lResult);
    default:
        return FALSE;
    }
}

// Where the keyboard is wanted: the output box, the child's keyboard, while
// a run goes on, otherwise the command edit.
HWND MainDialog::KeyboardTarget()
{
    return GetDlgItem(m_hWnd, m_pRunner != nullptr ? IDC_OUTPUT : IDC_COMMAND);
}

void MainDialog::EnableItem(int nId, BOOL bEnable)
{
    HWND hItem = GetDlgItem(m_hWnd, nId);
    if (!bEnable && GetFocus() == hItem)
    {
        // A disabled control takes no keys: left on it, the focus would make
        // Enter and Tab do nothing.
        SendMessageA(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(KeyboardTarget()), TRUE);
    }
    EnableWindow(hItem, bEnable);
}

// While the dialog is inactive no control has the focus, but the dialog
// manager remembers the one that had it and gives the focus back to it on
// activation, even when that control has been disabled meanwhile (a run
// that ended while the user was in another window, with Kill focused).
LRESULT MainDialog::OnActivate(UINT, WPARAM wParam, LPARAM, BOOL& bHandled)
{
    bHandled = FALSE;  // the dialog manager restores the focus
    if (LOWORD(wParam) != WA_INACTIVE) PostMessageA(m_hWnd, WM_MAIN_KEEP_KEYBOARD, 0, 0);
    return 0;
}

LRESULT MainDialog::OnKeepKeyboard(UINT, WPARAM, LPARAM, BOOL&)
{
    if (GetActiveWindow() != m_hWnd) return 0;  // gone again: the next activation sees to it
    HWND hFocus = GetFocus();
    const BOOL bLost = hFocus == nullptr || hFocus == m_hWnd || (IsChild(m_hWnd, hFocus) && !IsWindowEnabled(hFocus));
    if (bLost) SendMessageA(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(KeyboardTarget()), TRUE);
    return 0;
}

INT_PTR MainDialog::ShowAbout()
{
    AboutBox dlgAbout;
    ++m_nModalDepth;
    INT_PTR nResult = dlgAbout.DoModal(GetActiveWindow());
    --m_nModalDepth;
    ResumeDeferredEnd();
    return nResult;
}

int MainDialog::ShowMessage(const char* pszText)
{
    ++m_nModalDepth;
    int nResult = MessageBoxA(m_hWnd, pszText, MESSAGE_CAPTION, MB_OK);
    --m_nModalDepth;
    ResumeDeferredEnd();
    return nResult;
}

// The dialog may end only while no modal box of it is open: ending under
// one would take the main window away and leave the box alone on screen,
// with the process living on until it is closed. A box that this dialog
// owns shows itself by disabling the dialog; the boxes the handlers open
// are counted as well, since the About box's owner is whatever window is
// active.
BOOL MainDialog::CanEndNow()
{
    return m_nModalDepth == 0 && IsWindowEnabled(m_hWnd);
}

// A quit that had to wait for a modal box goes on once the last one has
// closed, through the same command as before.
void MainDialog::ResumeDeferredEnd()
{
    if (!m_bEndDeferred || !CanEndNow()) return;
    m_bEndDeferred = FALSE;
    PostMessageA(m_hWnd, WM_COMMAND, IDCANCEL, 0);
}

LRESULT MainDialog::OnEnable(UINT, WPARAM wParam, LPARAM, BOOL& bHandled)
{
    bHandled = FALSE;  // the dialog's own processing of the message goes on
    if (wParam) ResumeDeferredEnd();
    return 0;
}

LRESULT MainDialog::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&)
{
    CenterWindow(m_hWnd);

    m_hIconBig = static_cast<HICON>(LoadImageA(KitModule(), MAKEINTRESOURCEA(IDI_APP), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON),
                                               LR_DEFAULTCOLOR));
    SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIconBig));
    m_hIconSmall = static_cast<HICON>(LoadImageA(KitModule(), MAKEINTRESOURCEA(IDI_APP), IMAGE_ICON,
                                                 GetSystemMetrics(SM_CXSMICON),
                                                 GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIconSmall));

    m_bNT = IsNtFamily();
    m_pRunner = nullptr;
    m_bReuse = FALSE;

    m_wndCommand.Attach(GetDlgItem(m_hWnd, IDC_COMMAND));
    HWND hOutput = GetDlgItem(m_hWnd, IDC_OUTPUT);
    m_wndOutput.Subclass(hOutput);
    SendMessageA(hOutput, EM_LIMITTEXT, MAIN_OUTPUT_LIMIT, 0);
    m_outputTools.Attach(m_hWnd, hOutput, GetDlgItem(m_hWnd, IDC_COMMAND));
    return TRUE;  // the dialog manager focuses the first tab stop, the command edit
}

LRESULT MainDialog::OnRunnerDone(UINT, WPARAM wParam, LPARAM, BOOL&)
{
    // Only the current runner's end counts. A runner that Run has already
    // given up on (its reader was ending) reports late; its end must not
    // reset the buttons of, or forget, the runner that replaced it.
    if (reinterpret_cast<NotifyingRunner*>(wParam) != m_pRunner) return 0;

    // Forgotten first (it is released by whoever sent this message): the run
    // is over, so a focus that Break or Kill loses goes to the command edit.
    m_pRunner = nullptr;
    EnableItem(IDC_BREAK, FALSE);
    EnableItem(IDC_KILL, FALSE);
    EnableItem(IDOK, TRUE);
    if (m_bQuitting) PostMessageA(m_hWnd, WM_COMMAND, IDCANCEL, 0);
    return 0;
}

LRESULT MainDialog::OnReuse(WORD, WORD, HWND, BOOL&)
{
    m_bReuse = TRUE;
    // The option cannot be taken back: the box stays ticked and disabled.
    CheckDlgButton(m_hWnd, IDC_REUSE, BST_CHECKED);
    EnableItem(IDC_REUSE, FALSE);
    return 0;
}

LRESULT MainDialog::OnAbout(WORD, WORD, HWND, BOOL&)
{
    ShowAbout();
    return 0;
}

LRESULT MainDialog::OnRun(WORD, WORD, HWND, BOOL&)
{
    m_nInputStart = -1;

    // The whole text, every character as typed: a command is either run as
    // typed or refused, never cut or changed.
    HWND hCommand = GetDlgItem(m_hWnd, IDC_COMMAND);
    int nLength = GetWindowTextLengthW(hCommand);
    std::vector<wchar_t> vecCommand(static_cast<size_t>(nLength > 0 ? nLength : 0) + 1, L'\0');
    GetWindowTextW(hCommand, vecCommand.data(), static_cast<int>(vecCommand.size()));
    const wchar_t* pszCommand = vecCommand.data();

    if (pszCommand[0] == L'\0')
    {
        ShowMessage(MESSAGE_NO_COMMAND);
        SetFocus(hCommand);
        return 0;
    }

    // A runner whose reader has begun its end-of-run steps is on its way
    // out: its end announcement is on the way and the reader destroys it
    // right after. Feeding it would launch a child on a dying runner, so it
    // is treated as gone and its late announcement is ignored.
    if (m_pRunner != nullptr && !m_pRunner->IsReaderActive()) m_pRunner = nullptr;

    if (m_pRunner == nullptr)
    {
        // The box takes the output in batches on this thread, so a child
        // that writes fast never holds up the keyboard, Break or Kill; it is
        // a Unicode window and is given every character the child writes.
        const DWORD dwFlags = RF_UNICODE_BOX | m_dwSinkFlags | (m_bReuse ? DWORD(RF_PERSISTENT) : DWORD(0));
        NotifyingRunner* pRunner = new (std::nothrow) NotifyingRunner(m_bNT, GetDlgItem(m_hWnd, IDC_OUTPUT), dwFlags);
        if (pRunner == nullptr) return 0;
        m_pRunner = pRunner;
        if (pRunner->Execute(pszCommand) == EXEC_OK)
        {
            m_wndCommand.Remember();
            EnableItem(IDC_BREAK, TRUE);
            EnableItem(IDC_KILL, TRUE);
            if (!m_bReuse) EnableItem(IDOK, FALSE);
            return 0;
        }
        delete pRunner;
        m_pRunner = nullptr;
        ShowMessage(MESSAGE_CANNOT_EXECUTE);
        SendMessageA(hCommand, EM_SETSEL, 0, -1);
        SendMessageA(hCommand, EM_SCROLLCARET, 0, 0);
        SetFocus(hCommand);
        return 0;
    }

    // A persistent processor is running: the command becomes its next line,
    // unless the console's input code page cannot hold it.
    const int nResult = m_pRunner->Execute(pszCommand);
    const DWORD dwError = GetLastError();
    if (nResult == EXEC_OK)
    {
        m_wndCommand.Remember();
    }
    else if (dwError == ERROR_NO_UNICODE_TRANSLATION)
    {
        const UINT uCp = GetConsoleCP();
        ShowNotSent(uCp != 0 ? uCp : GetOEMCP());
    }
    return 0;
}

LRESULT MainDialog::OnQuit(WORD, WORD wId, HWND, BOOL&)
{
    if (m_pRunner != nullptr && (m_pRunner->m_dwFlags & RF_PERSISTENT))
    {
        // Ask the processor to end and close when its end arrives. A reader
        // already ending means the processor has gone: its announcement is
        // on the way, and nothing must be written to a dying runner.
        if (m_pRunner->IsReaderActive() && m_pRunner->IsRunning())
        {
            m_pRunner->SendBreak();
            m_pRunner->Execute("exit");
            Sleep(QUIT_EXIT_WAIT_MS);
        }
        m_bQuitting = TRUE;
        return 0;
    }
    if (!CanEndNow())
    {
        // The persistent processor ended while a modal box was open; the
        // quit is finished when the box has closed.
        m_bEndDeferred = TRUE;
        return 0;
    }
    if (m_bQuitting) Sleep(QUIT_CLOSE_WAIT_MS);
    EndDialog(m_hWnd, wId);
    return 0;
}

LRESULT MainDialog::OnBreak(WORD, WORD, HWND, BOOL&)
{
    if (m_pRunner != nullptr) m_pRunner->SendBreak();
    return 0;
}

LRESULT MainDialog::OnKill(WORD, WORD, HWND, BOOL&)
{
    NotifyingRunner* pRunner = m_pRunner;
    if (pRunner == nullptr) return 0;
    // The end announcement first, so the buttons reset and a quit in
    // progress carries on; then the kill, which releases the runner. The
    // runner delivers nothing of a killed run afterwards.
    SendMessageA(m_hWnd, WM_RUNNER_DONE, reinterpret_cast<WPARAM>(pRunner), 0);
    pRunner->Kill();
    return 0;
}

LRESULT MainDialog::OnOutputGetDlgCode(UINT, WPARAM, LPARAM, BOOL&)
{
    // Every key, Enter, Escape and Tab included, belongs to the box: it is
    // the child's keyboard.
    return DLGC_WANTALLKEYS;
}

LRESULT MainDialog::OnOutputKeyDown(UINT, WPARAM wParam, LPARAM, BOOL& bHandled)
{
    // The edit control gets the key afterwards: characters are typed as
    // usual and Enter breaks the line once it has been sent (an Enter whose
    // line was not sent goes no further).
    bHandled = FALSE;
    m_bDropReturnChar = FALSE;
    if (m_pRunner == nullptr) return 0;

    NoteInputStart();
    if (wParam == VK_RETURN)
    {
        if (SendTypedLine())
            m_nInputStart = -1;
        else
            bHandled = TRUE;  // the line stays as typed, with no line break
    }
    else if (wParam == VK_CANCEL)
    {
        m_pRunner->SendBreak();
    }
    return 0;
}

// The first key since the input start was cleared records it, where the
// selection begins, before the edit control acts on the key.
void MainDialog::NoteInputStart()
{
    if (m_pRunner == nullptr || m_nInputStart != -1) return;
    DWORD dwStart = 0;
    SendMessageA(m_wndOutput.m_hWnd, EM_GETSEL, reinterpret_cast<WPARAM>(&dwStart), 0);
    m_nInputStart = static_cast<int>(dwStart);
}

// The output box's menu, and the commands of the menu and of its keys. The
// menu and the boxes the commands open are counted as the dialog's modal
// boxes, so that a quit waits for them.
LRESULT MainDialog::OnOutputContextMenu(UINT, WPARAM, LPARAM lParam, BOOL&)
{
    ++m_nModalDepth;
    const UINT nId = m_outputTools.TrackMenu(lParam);
    --m_nModalDepth;
    if (nId != 0) SendMessageW(m_hWnd, WM_COMMAND, nId, 0);
    ResumeDeferredEnd();
    return 0;
}

LRESULT MainDialog::OnOutputCommand(WORD, WORD wId, HWND, BOOL&)
{
    // Clear output starts the typed input afresh, as Enter does; Cut,
    // Paste and Delete change the box as their keys do.
    if (wId == ID_EDIT_CLEAR_ALL)
        m_nInputStart = -1;
    else if (wId == ID_EDIT_CUT || wId == ID_EDIT_PASTE || wId == ID_EDIT_CLEAR)
        NoteInputStart();
    ++m_nModalDepth;
    m_outputTools.Do(wId);
    --m_nModalDepth;
    ResumeDeferredEnd();
    return 0;
}

// The sink has removed the box's oldest text: the recorded input start
// follows the characters it stood on, so a line typed while output arrives
// into a full box is still sent. When the input's own beginning went, the
// input starts where the box now starts, and what remains of it is sent.
LRESULT MainDialog::OnOutputTrimmed(UINT, WPARAM wParam, LPARAM, BOOL&)
{
    if (m_nInputStart != -1)
    {
        const WPARAM nRemoved = wParam;
        m_nInputStart = nRemoved >= static_cast<WPARAM>(m_nInputStart)
                            ? 0
                            : m_nInputStart - static_cast<int>(nRemoved);
    }
    return 0;  // nothing for the edit control itself to do
}

// The child redrew the line it writes on: the box's text from wParam on was
// replaced, and with it what the user had typed after that line, as a
// terminal overwrites it too. Typed text that went is not sent; the next
// key starts the input afresh.
LRESULT MainDialog::OnOutputRedrawn(UINT, WPARAM wParam, LPARAM, BOOL&)
{
    if (m_nInputStart != -1 && wParam <= static_cast<WPARAM>(m_nInputStart)) m_nInputStart = -1;
    return 0;  // nothing for the edit control itself to do
}

// The character of an Enter whose line was not sent would break the line
// the user is to correct: it is dropped.
LRESULT MainDialog::OnOutputChar(UINT, WPARAM wParam, LPARAM, BOOL& bHandled)
{
    bHandled = m_bDropReturnChar && wParam == '\r';
    m_bDropReturnChar = FALSE;
    return 0;
}

void MainDialog::ShowNotSent(UINT uCp)
{
    char szText[sizeof(MESSAGE_NOT_SENT) + 16];
    wsprintfA(szText, MESSAGE_NOT_SENT, uCp);
    ShowMessage(szText);
}

// Enter: sends the caret line's text from the input start (never reaching
// back before the line's beginning) to its end, plus CR LF, only if the
// console's input code page holds every character of it.
BOOL MainDialog::SendTypedLine()
{
    HWND hOutput = m_wndOutput.m_hWnd;
    DWORD dwStart = 0;
    DWORD dwEnd = 0;
    SendMessageA(hOutput, EM_GETSEL, reinterpret_cast<WPARAM>(&dwStart), reinterpret_cast<LPARAM>(&dwEnd));
    const int nStart = static_cast<int>(dwStart);
    if (nStart < m_nInputStart) return TRUE;  // the caret went back before the input

    if (dwStart != dwEnd)
    {
        // The line break that follows must not replace selected text.
        SendMessageA(hOutput, EM_SETSEL, dwStart, dwStart);
        SendMessageA(hOutput, EM_SCROLLCARET, 0, 0);
    }

    const int nLineStart = static_cast<int>(SendMessageA(hOutput, EM_LINEINDEX, static_cast<WPARAM>(-1), 0));
    const int nLength = static_cast<int>(SendMessageA(hOutput, EM_LINELENGTH, dwStart, 0));
    const int nLine = static_cast<int>(SendMessageA(hOutput, EM_LINEFROMCHAR, dwStart, 0));

    if (m_nInputStart < nLineStart) m_nInputStart = nLineStart;
    std::wstring strText = ReadLineFrom(nLine, nLength, m_nInputStart - nLineStart);
    strText += L"\r\n";
    UINT uCp = 0;
    const BOOL bSent = m_pRunner->SendInputExact(strText.c_str(), &uCp);
    const DWORD dwError = GetLastError();
    if (bSent || dwError != ERROR_NO_UNICODE_TRANSLATION) return TRUE;
    // The Enter's character comes next, also while the message is shown.
    m_bDropReturnChar = TRUE;
    ShowNotSent(uCp);
    return FALSE;
}

// The text of one line of the box from nOffset to its end, in UTF-16.
// nLength and nOffset are in the box's own index units: characters (UTF-16
// units) in a Unicode edit control, which the wide form of EM_GETLINE
// returns. An edit control that counts its indexes in bytes, as an ANSI one
// may do in a double-byte code page, returns fewer characters than its line
// length; its line is read in its own, ANSI, form.
std::wstring MainDialog::ReadLineFrom(int nLine, int nLength, int nOffset)
{
    HWND hOutput = m_wndOutput.m_hWnd;
    if (nLength <= 0) return std::wstring();
    if (nOffset < 0) nOffset = 0;

    // EM_GETLINE takes the buffer's size in its first word and does not
    // terminate the line.
    std::vector<WCHAR> vecWide(static_cast<size_t>(nLength) + 1, L'\0');
    vecWide[0] = static_cast<WCHAR>(nLength);
    LRESULT nCopied = SendMessageW(hOutput, EM_GETLINE, static_cast<WPARAM>(nLine),
                                   reinterpret_cast<LPARAM>(vecWide.data()));
    if (nCopied < 0) nCopied = 0;
    if (nCopied > nLength) nCopied = nLength;

    if (nCopied == nLength)
    {
        if (nOffset >= nCopied) return std::wstring();  // the input start lies past this line's end
        return std::wstring(vecWide.data() + nOffset, static_cast<size_t>(nCopied - nOffset));
    }

    std::vector<char> vecAnsi(static_cast<size_t>(nLength) + 2, '\0');
    *reinterpret_cast<WORD*>(vecAnsi.data()) = static_cast<WORD>(nLength);
    nCopied = SendMessageA(hOutput, EM_GETLINE, static_cast<WPARAM>(nLine), reinterpret_cast<LPARAM>(vecAnsi.data()));
    if (nCopied < 0) nCopied = 0;
    if (nCopied > nLength) nCopied = nLength;
    if (nOffset >= nCopied) return std::wstring();
    const char* psz = vecAnsi.data() + nOffset;
    const int nBytes = static_cast<int>(nCopied - nOffset);
    int nChars = MultiByteToWideChar(CP_ACP, 0, psz, nBytes, nullptr, 0);
    if (nChars <= 0) return std::wstring();
    std::wstring strText(static_cast<size_t>(nChars), L'\0');
    MultiByteToWideChar(CP_ACP, 0, psz, nBytes, &strText[0], nChars);
    return strText;
}
