// The application's main window: a command line with Run, Break and Kill,
// the output box that is also the running child's keyboard, the Reuse
// command processor option, About and Quit.
#pragma once

#include <windows.h>

#include <string>

#include "command_history.h"
#include "output_tools.h"
#include "resource.h"
#include "runner/command_runner.h"
#include "window_kit.h"

// The output box's text limit; the runner's sink trims at the same limit.
enum { MAIN_OUTPUT_LIMIT = 32766 };

// The About box: a fixed dialog closed by its button, its close box or Escape.
class AboutBox : public SimpleDialog
{
public:
    AboutBox() : SimpleDialog(IDD_ABOUT) {}
};

class MainDialog : public DialogWindow
{
public:
    MainDialog();
    ~MainDialog() override;

    INT_PTR DoModal(HWND hOwner) { return DialogWindow::DoModal(IDD_MAIN, hOwner); }
    HWND Create(HWND hOwner) { return DialogWindow::Create(IDD_MAIN, hOwner); }

    // Table 0: the dialog's own messages; table 1: the output box's.
    BOOL ProcessWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                              DWORD dwTable) override;

protected:
    enum { TABLE_DIALOG = 0, TABLE_OUTPUT = 1 };

    LRESULT OnInitDialog(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnEnable(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnActivate(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnKeepKeyboard(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnRunnerDone(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnReuse(WORD wNotifyCode, WORD wId, HWND hWndCtl, BOOL& bHandled);
    LRESULT OnAbout(WORD wNotifyCode, WORD wId, HWND hWndCtl, BOOL& bHandled);
    LRESULT OnRun(WORD wNotifyCode, WORD wId, HWND hWndCtl, BOOL& bHandled);
    LRESULT OnQuit(WORD wNotifyCode, WORD wId, HWND hWndCtl, BOOL& bHandled);
    LRESULT OnBreak(WORD wNotifyCode, WORD wId, HWND hWndCtl, BOOL& bHandled);
    LRESULT OnKill(WORD wNotifyCode, WORD wId, HWND hWndCtl, BOOL& bHandled);
    LRESULT OnOutputCommand(WORD wNotifyCode, WORD wId, HWND hWndCtl, BOOL& bHandled);

    LRESULT OnOutputGetDlgCode(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnOutputKeyDown(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnOutputTrimmed(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnOutputRedrawn(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnOutputChar(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    LRESULT OnOutputContextMenu(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);

    void EnableItem(int nId, BOOL bEnable);
    HWND KeyboardTarget();
    void NoteInputStart();
    // FALSE when the line was not sent and stays in the box as typed.
    BOOL SendTypedLine();
    // Tells the user that text was not sent because the console's input
    // code page uCp cannot hold it exactly.
    void ShowNotSent(UINT uCp);
    std::wstring ReadLineFrom(int nLine, int nLength, int nOffset);

    // Modal boxes opened by the handlers, counted so that a quit never ends
    // the dialog under one of them.
    INT_PTR ShowAbout();
    int ShowMessage(const char* pszText);
    BOOL CanEndNow();
    void ResumeDeferredEnd();

    NotifyingRunner* m_pRunner;  // the current runner; null when none
    DWORD m_dwSinkFlags;         // how the output box is fed: in batches (RF_COALESCE), as a terminal shows it
    BOOL m_bNT;                  // the platform is the NT family
    BOOL m_bReuse;               // the Reuse command processor option is on
    BOOL m_bQuitting;            // Quit waits for a persistent processor to end
    SubclassedWindow m_wndOutput;
    CommandHistoryEdit m_wndCommand;  // the command edit with the commands run before
    OutputTools m_outputTools;   // the output box's menu, Clear, Save and Find
    int m_nInputStart;           // where the user's current input begins (UTF-16 index); -1 when unset
    BOOL m_bDropReturnChar;      // the character of an Enter whose line was not sent is dropped
    int m_nModalDepth;           // modal boxes of this dialog now open
    BOOL m_bEndDeferred;         // a quit waits for a modal box to close
    HICON m_hIconBig;
    HICON m_hIconSmall;
};
