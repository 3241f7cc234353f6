// Saving what the output box holds into a file the user chooses with the
// common Save dialog. The file is UTF-8 without a byte order mark, with CR
// LF line ends, and replaces an existing file whole or not at all.
#pragma once

#include <windows.h>
#include <commdlg.h>

#include <string>

// The file's bytes for the box's text: UTF-8, every line end CR LF (a lone
// LF, which ends a line of the box where the edit control takes it as a
// break, becomes CR LF; a lone CR stays the character it is).
std::string OutputFileBytes(const std::wstring& strText);

// Writes strBytes as the whole new content of strPath: into a temporary
// file beside it, which is then moved in its place, so that a failed write
// never leaves a half file and an existing file is either replaced whole or
// left as it was. Returns ERROR_SUCCESS or the Win32 error of the step that
// failed; no temporary file is left behind either way.
DWORD WriteWholeFile(const std::wstring& strPath, const std::string& strBytes);

// What a failed save says: the file and the reason, the system's text for
// the error.
std::wstring SaveFailureText(const std::wstring& strPath, DWORD dwError);

// The name the Save dialog suggests: "Quillex output <date> <time>.txt",
// local time, so that saves made one after another do not meet.
std::wstring SuggestedOutputFileName(const SYSTEMTIME& st);

typedef BOOL(APIENTRY* SaveFileDialogFunction)(LPOPENFILENAMEW);

class OutputSaver
{
public:
    // Asks for the file with the Save dialog owned by hOwner, which confirms
    // the replacement of an existing file itself, then writes the box's text
    // as it is then. A failure is shown in a message box owned by hOwner and
    // changes nothing. TRUE when the file was written.
    BOOL SaveAs(HWND hOwner, HWND hBox);

    // The common Save dialog; a test puts its own in its place.
    SaveFileDialogFunction m_pfnGetSaveFileName = ::GetSaveFileNameW;
    // The error of the last save that failed, ERROR_SUCCESS after one that
    // worked.
    DWORD m_dwLastError = ERROR_SUCCESS;

private:
    std::wstring InitialFolder();

    std::wstring m_strFolder;  // the folder of the last save; empty before the first
};
