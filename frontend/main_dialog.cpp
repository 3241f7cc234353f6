#include "main_dialog.h"

#include "platform/platform.h"

#include <new>
#include <vector>

namespace {

const char MESSAGE_CAPTION[] = "Demo";
const char MESSAGE_NO_COMMAND[] = "Please enter a command to run";
const char MESSAGE_CANNOT_EXECUTE[] = "Can't execute that!";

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
      m_bNT(FALSE),
      m_bReuse(FALSE),
      m_bQuitting(FALSE),
      m_wndOutput(this, TABLE_OUTPUT),
      m_nInputStart(-1),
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
        OnMessage<MainDialog>(WM_RUNNER_DONE, &MainDialog::OnRunnerDone),
        OnCommand<MainDialog>(IDC_REUSE, &MainDialog::OnReuse),
        OnCommand<MainDialog>(ID_APP_ABOUT, &MainDialog::OnAbout),
        OnCommand<MainDialog>(IDOK, &MainDialog::OnRun),
        OnCommand<MainDialog>(IDCANCEL, &MainDialog::OnQuit),
        OnCommand<MainDialog>(IDC_BREAK, &MainDialog::OnBreak),
        OnCommand<MainDialog>(IDC_KILL, &MainDialog::OnKill),
    };
    static const HandlerEntry<MainDialog> OUTPUT_TABLE[] = {
        OnMessage<MainDialog>(WM_GETDLGCODE, &MainDialog::OnOutputGetDlgCode),
        OnMessage<MainDialog>(WM_KEYDOWN, &MainDialog::OnOutputKeyDown),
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

void MainDialog::EnableItem(int nId, BOOL bEnable)
{
    EnableWindow(GetDlgItem(m_hWnd, nId), bEnable);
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

    HWND hOutput = GetDlgItem(m_hWnd, IDC_OUTPUT);
    m_wndOutput.Subclass(hOutput);
    SendMessageA(hOutput, EM_LIMITTEXT, MAIN_OUTPUT_LIMIT, 0);
    return TRUE;  // the dialog manager focuses the first tab stop, the command edit
}

LRESULT MainDialog::OnRunnerDone(UINT, WPARAM wParam, LPARAM, BOOL&)
{
    // Only the current runner's end counts. A runner that Run has already
    // given up on (its reader was ending) reports late; its end must not
    // reset the buttons of, or forget, the runner that replaced it.
    if (reinterpret_cast<NotifyingRunner*>(wParam) != m_pRunner) return 0;

    EnableItem(IDC_BREAK, FALSE);
    EnableItem(IDC_KILL, FALSE);
    EnableItem(IDOK, TRUE);
    m_pRunner = nullptr;  // released by whoever sent this message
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
    AboutBox dlgAbout;
    dlgAbout.DoModal(GetActiveWindow());
    return 0;
}

LRESULT MainDialog::OnRun(WORD, WORD, HWND, BOOL&)
{
    m_nInputStart = -1;

    // The whole text: a command is either run as typed or refused, never cut.
    HWND hCommand = GetDlgItem(m_hWnd, IDC_COMMAND);
    int nLength = GetWindowTextLengthA(hCommand);
    std::vector<char> vecCommand(static_cast<size_t>(nLength > 0 ? nLength : 0) + 1, '\0');
    GetWindowTextA(hCommand, vecCommand.data(), static_cast<int>(vecCommand.size()));
    const char* pszCommand = vecCommand.data();

    if (pszCommand[0] == '\0')
    {
        MessageBoxA(m_hWnd, MESSAGE_NO_COMMAND, MESSAGE_CAPTION, MB_OK);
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
        NotifyingRunner* pRunner = new (std::nothrow)
            NotifyingRunner(m_bNT, GetDlgItem(m_hWnd, IDC_OUTPUT), m_bReuse ? DWORD(RF_PERSISTENT) : DWORD(0));
        if (pRunner == nullptr) return 0;
        m_pRunner = pRunner;
        if (pRunner->Execute(pszCommand) == EXEC_OK)
        {
            EnableItem(IDC_BREAK, TRUE);
            EnableItem(IDC_KILL, TRUE);
            if (!m_bReuse) EnableItem(IDOK, FALSE);
            return 0;
        }
        delete pRunner;
        m_pRunner = nullptr;
        MessageBoxA(m_hWnd, MESSAGE_CANNOT_EXECUTE, MESSAGE_CAPTION, MB_OK);
        SendMessageA(hCommand, EM_SETSEL, 0, -1);
        SendMessageA(hCommand, EM_SCROLLCARET, 0, 0);
        SetFocus(hCommand);
        return 0;
    }

    // A persistent processor is running: the command becomes its next line.
    m_pRunner->Execute(pszCommand);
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
    // The edit control always gets the key afterwards: characters are typed
    // as usual and Enter breaks the line once it has been sent.
    bHandled = FALSE;
    if (m_pRunner == nullptr) return 0;

    HWND hOutput = m_wndOutput.m_hWnd;
    if (m_nInputStart == -1)
    {
        DWORD dwStart = 0;
        SendMessageA(hOutput, EM_GETSEL, reinterpret_cast<WPARAM>(&dwStart), 0);
        m_nInputStart = static_cast<int>(dwStart);
    }

    if (wParam == VK_RETURN)
    {
        SendTypedLine();
        m_nInputStart = -1;
    }
    else if (wParam == VK_CANCEL)
    {
        m_pRunner->SendBreak();
    }
    return 0;
}

// Enter: sends the caret line's text from the input start (never reaching
// back before the line's beginning) to its end, plus CR LF.
void MainDialog::SendTypedLine()
{
    HWND hOutput = m_wndOutput.m_hWnd;
    DWORD dwStart = 0;
    DWORD dwEnd = 0;
    SendMessageA(hOutput, EM_GETSEL, reinterpret_cast<WPARAM>(&dwStart), reinterpret_cast<LPARAM>(&dwEnd));
    const int nStart = static_cast<int>(dwStart);
    if (nStart < m_nInputStart) return;  // the caret went back before the input

    if (dwStart != dwEnd)
    {
        // The line break that follows must not replace selected text.
        SendMessageA(hOutput, EM_SETSEL, dwStart, dwStart);
        SendMessageA(hOutput, EM_SCROLLCARET, 0, 0);
    }

    const int nLineStart = static_cast<int>(SendMessageA(hOutput, EM_LINEINDEX, static_cast<WPARAM>(-1), 0));
    const int nLength = static_cast<int>(SendMessageA(hOutput, EM_LINELENGTH, dwStart, 0));
    const int nLine = static_cast<int>(SendMessageA(hOutput, EM_LINEFROMCHAR, dwStart, 0));

    // EM_GETLINE takes the buffer's size in its first word and does not
    // terminate the line; room is left for CR, LF and NUL.
    std::vector<char> vecLine(static_cast<size_t>(nLength) + 3, '\0');
    *reinterpret_cast<WORD*>(vecLine.data()) = static_cast<WORD>(nLength);
    LRESULT nCopied = SendMessageA(hOutput, EM_GETLINE, static_cast<WPARAM>(nLine),
                                   reinterpret_cast<LPARAM>(vecLine.data()));
    const size_t nEnd = static_cast<size_t>(nCopied < 0 ? 0 : nCopied > nLength ? nLength : nCopied);
    vecLine[nEnd] = '\r';
    vecLine[nEnd + 1] = '\n';
    vecLine[nEnd + 2] = '\0';

    if (m_nInputStart < nLineStart) m_nInputStart = nLineStart;
    size_t nOffset = static_cast<size_t>(m_nInputStart - nLineStart);
    if (nOffset > nEnd) nOffset = nEnd;  // the input start lies past this line's end
    m_pRunner->SendInput(vecLine.data() + nOffset);
}
