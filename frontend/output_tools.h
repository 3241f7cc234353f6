// What the output box offers beyond typing: its context menu (right-click,
// Shift+F10, the menu key), Clear output, Save output as... and Find...
// (Ctrl+F in either edit, F3 and Shift+F3 for the next and the previous
// match), with the find box.
//
// The main dialog runs modally, and the loop of a modal dialog knows neither
// a modeless box nor shortcut keys: the keys come through a message filter
// of the dialog's thread (message_hook.h), which gives the find box its
// dialog keys (Tab, Enter, Escape) and turns the shortcut keys into the
// dialog's commands, posted so that they run from the loop. The keys it
// takes never reach the edit controls.
#pragma once

#include <windows.h>

#include "find_box.h"
#include "message_hook.h"
#include "output_save.h"
#include "resource.h"

// The range of the command ids below, for the dialog's handler table.
enum : UINT { OUTPUT_COMMAND_FIRST = ID_FILE_SAVE_AS, OUTPUT_COMMAND_LAST = ID_EDIT_REPEAT_BACK };

class OutputTools final : public MessageFilter
{
public:
    OutputTools() = default;
    ~OutputTools();
    OutputTools(const OutputTools&) = delete;
    OutputTools& operator=(const OutputTools&) = delete;

    // Takes the keys of the dialog and of its find box, on the dialog's thread.
    void Attach(HWND hDlg, HWND hOutput, HWND hCommand);
    void Detach();

    // The menu at WM_CONTEXTMENU's point; the chosen command id, 0 for none.
    UINT TrackMenu(LPARAM lParamPoint);
    // One of the commands ID_FILE_SAVE_AS .. ID_EDIT_REPEAT_BACK: the menu's
    // (ID_EDIT_CLEAR_ALL is Clear output), F3's (ID_EDIT_REPEAT, also the
    // find box's Find Next) and Shift+F3's (ID_EDIT_REPEAT_BACK).
    void Do(UINT nId);

    BOOL FilterMessage(MSG* pMsg) override;

    FindBox m_findBox;
    OutputSaver m_saver;

private:
    UINT ShortcutCommand(const MSG& msg) const;
    BOOL TakeMenuKey(const MSG& msg);
    void Find(BOOL bDown);
    std::wstring SelectedLine();

    HWND m_hDlg = nullptr;
    HWND m_hOutput = nullptr;
    HWND m_hCommand = nullptr;
    BOOL m_bAttached = FALSE;
    BOOL m_bInMenu = FALSE;       // the menu is open: its own loop has the keys
    BOOL m_bMenuKeyDown = FALSE;  // the menu key's (or Shift+F10's) key-down was taken: so is its key-up
};
