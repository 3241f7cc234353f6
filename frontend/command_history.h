// The command edit's history: the commands run before, newest first, which
// Up and Down in the command edit walk, kept for the user across starts in
// one registry value.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "runner/command_runner.h"
#include "window_kit.h"

// Most commands kept.
enum { HISTORY_MAX_ENTRIES = 100 };
// Longest command kept, in characters: no longer one can ever be run, the
// whole command line being formatted into that many characters. A longer
// line in the registry is damage and is passed over.
enum { HISTORY_MAX_COMMAND = RUNNER_MAX_COMMAND_LINE };

// Where the history is kept, under HKEY_CURRENT_USER: one REG_MULTI_SZ value
// whose strings are the commands, newest first. The key is created by the
// first save; nothing else of the application is kept there.
#define HISTORY_KEY L"Software\\Quillex"
#define HISTORY_VALUE L"History"

// The list and the walk through it. The walk starts from the text the edit
// shows (the draft) and ends on the way back past the newest command, which
// gives the draft back, or when a command is added or the list is loaded.
class CommandHistory
{
public:
    CommandHistory() = default;

    // A command that was run: becomes the newest, unless it is the newest
    // already; the oldest goes beyond HISTORY_MAX_ENTRIES. A command of
    // blanks only, one longer than HISTORY_MAX_COMMAND or one with a line
    // break (no edit line holds one) is not kept. Ends the walk. Returns
    // TRUE when the list changed. A command kept waits for the next Save,
    // also when it was the newest already (another copy may have saved
    // commands of its own since).
    BOOL Add(const std::wstring& strCommand);
    // TRUE while commands added wait for a Save.
    BOOL HasUnsaved() const { return !m_vecUnsaved.empty(); }

    // Up, with the text the edit shows: the next older command into
    // *pstrText. The first step passes over the newest command when the
    // edit shows it already, as it does after a Run. FALSE past the oldest
    // (and with no commands): the text stays as it is.
    BOOL Older(const std::wstring& strShown, std::wstring* pstrText);
    // Down: the next newer command, or from the first one of the walk, the
    // draft, which ends the walk. FALSE when no walk is on.
    BOOL Newer(std::wstring* pstrText);

    const std::vector<std::wstring>& Entries() const { return m_vecEntries; }

    // Replaces the list by the one kept under hRoot\pszKey. A missing key or
    // value, a value of another type or one that cannot be read gives an
    // empty list; damaged lines are passed over and the rules of Add hold
    // for the rest (at most HISTORY_MAX_ENTRIES, no duplicates in a row).
    // Commands that waited for a Save are forgotten.
    void Load(HKEY hRoot, LPCWSTR pszKey);
    // Merges into the value kept under hRoot\pszKey, so that several copies
    // of the application, and other programs, share one history: reads the
    // kept list again, puts the commands added since the last Save first
    // (newest first), keeps the kept ones after them by the rules of Add,
    // writes that in one value (creating the key when needed) and takes it as
    // this list; ends the walk. Copies of the application take turns (a
    // mutex named after the key), so that two saving at once lose nothing. On
    // failure the list stays as it is and its new commands wait for the
    // next Save. Returns the registry's error code (ERROR_SUCCESS).
    LONG Save(HKEY hRoot, LPCWSTR pszKey);

private:
    static BOOL Keep(const std::wstring& strCommand);
    // Appends strCommand to vecList by the rules of Add, at its old end.
    static void Append(std::vector<std::wstring>& vecList, const std::wstring& strCommand);

    std::vector<std::wstring> m_vecEntries;  // newest first
    std::vector<std::wstring> m_vecUnsaved;  // added since the last Save, newest first
    int m_nPosition = -1;                    // the entry the walk shows; -1 when no walk is on
    int m_nFirst = 0;                        // the walk's first entry
    std::wstring m_strDraft;                 // what the edit showed when the walk began
};

// The command edit with its history: loaded when the dialog starts, walked
// by Up and Down (the edit never sees those keys), added to and saved at
// once when a Run accepts the edit's command, so that nothing is lost
// however the application ends. The registry is only a convenience here:
// when it cannot be read or written the edit works as before.
class CommandHistoryEdit final : public MessageTarget
{
public:
    CommandHistoryEdit() : m_wndEdit(this, 0) {}

    // Loads the history and takes Up and Down of the edit.
    void Attach(HWND hEdit);
    // The edit's text has been run: remembered and saved.
    void Remember();

    BOOL ProcessWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                              DWORD dwTable) override;

    CommandHistory m_history;
    // Where the history is kept; tests keep theirs elsewhere.
    HKEY m_hRoot = HKEY_CURRENT_USER;
    std::wstring m_strKey = HISTORY_KEY;

private:
    LRESULT OnKeyDown(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    std::wstring EditText();
    void Show(const std::wstring& strText);

    SubclassedWindow m_wndEdit;
};
