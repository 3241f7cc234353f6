/*
 * Saves the output box's text to a file the user picks, putting the new content in place only once
 * it has been written in full. SaveAs runs the dialog, has the box's text turned into UTF-8 bytes
 * and passes them to WriteWholeFile, which fills a temporary file and renames it over the target.
 * Failures travel as Win32 error codes, with ERROR_SUCCESS meaning none, and become readable text
 * only for the message box. Between saves an OutputSaver remembers the folder of the last
 * successful one and the last error code.
 */
#include "output_save.h"

#include <shlobj.h>

#include <algorithm>
#include <vector>

#include "message_caption.h"
#include "output_text.h"

namespace {

// The longest path the Save dialog returns.
enum { SAVE_PATH_CHARS = 4096 };

// A file this code opened; closed once, when it goes.
class ScopedFile
{
public:
    explicit ScopedFile(HANDLE h) : m_h(h) {}
    ~ScopedFile() { Close(); }
    // Two copies would close the same handle twice.
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;

    bool Valid() const { return m_h != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return m_h; }
    // FALSE when the close failed (the last of the data may not be written).
    BOOL Close()
    {
        if (!Valid()) return TRUE;
        BOOL bOk = CloseHandle(m_h);
        // Makes a second call, such as the destructor's after an explicit Close, do nothing and
        // return TRUE.
        m_h = INVALID_HANDLE_VALUE;
        return bOk;
    }

private:
    HANDLE m_h;
};

// Either kind of slash counts: "C:\out\a.txt" gives "C:\out", and a bare "a.txt" gives ".", the
// current folder.
std::wstring FolderOf(const std::wstring& strPath)
{
    const size_t nSlash = strPath.find_last_of(L"\\/");
    if (nSlash == std::wstring::npos) return L".";
    // The root keeps its separator: "C:\", not the drive's current folder.
    if (nSlash == 0 || (nSlash == 2 && strPath[1] == L':')) return strPath.substr(0, nSlash + 1);
    return strPath.substr(0, nSlash);
}

DWORD WriteAll(HANDLE hFile, const std::string& strBytes)
{
    size_t nDone = 0;
    while (nDone < strBytes.size())
    {
        // Pieces of at most 1 MiB keep the length within a DWORD: 2,500,000 bytes go as 1,048,576,
        // 1,048,576 and 402,848.
        const DWORD dwPart = static_cast<DWORD>(std::min<size_t>(strBytes.size() - nDone, 1 << 20));
        DWORD dwWritten = 0;
        if (!WriteFile(hFile, strBytes.data() + nDone, dwPart, &dwWritten, nullptr))
        {
            DWORD dwError = GetLastError();
            return dwError;
        }
        // A write that succeeds with no bytes would leave nDone where it is and the loop would not
        // end.
        if (dwWritten == 0) return ERROR_WRITE_FAULT;
        nDone += dwWritten;
    }
    return ERROR_SUCCESS;
}

}  // namespace

// A line feed without a carriage return before it gains one, and existing pairs stay: "a\nb\r\n"
// becomes "a\r\nb\r\n". No byte order mark is written. The result is empty for empty text and also
// when the conversion fails.
std::string OutputFileBytes(const std::wstring& strText)
{
    std::wstring strLines;
    strLines.reserve(strText.size() + strText.size() / 16);
    for (size_t i = 0; i < strText.size(); ++i)
    {
        if (strText[i] == L'\n' && (i == 0 || strText[i - 1] != L'\r')) strLines += L'\r';
        strLines += strText[i];
    }
    if (strLines.empty()) return std::string();
    // The first call only measures. The length is passed explicitly, so no terminator is counted
    // or written.
    const int nBytes = WideCharToMultiByte(CP_UTF8, 0, strLines.data(), static_cast<int>(strLines.size()), nullptr,
                                           0, nullptr, nullptr);
    if (nBytes <= 0) return std::string();
    std::string strBytes(static_cast<size_t>(nBytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, strLines.data(), static_cast<int>(strLines.size()), &strBytes[0], nBytes,
                        nullptr, nullptr);
    return strBytes;
}

DWORD WriteWholeFile(const std::wstring& strPath, const std::string& strBytes)
{
    // The temporary file beside the target, on its volume, so that the move
    // is a rename. GetTempFileName creates it, empty, under a name of its own.
    const std::wstring strFolder = FolderOf(strPath);
    wchar_t szTemp[MAX_PATH + 1] = {};
    if (GetTempFileNameW(strFolder.c_str(), L"qlx", 0, szTemp) == 0)
    {
        DWORD dwError = GetLastError();
        // A failure that left no error code must not come back as ERROR_SUCCESS, which SaveAs
        // takes as saved.
        return dwError != ERROR_SUCCESS ? dwError : ERROR_FILENAME_EXCED_RANGE;
    }

    DWORD dwError = ERROR_SUCCESS;
    {
        // TRUNCATE_EXISTING because the file already exists by now. The enclosing block ends the
        // handle's life before the rename or the delete, which the share mode of 0 would otherwise
        // block.
        ScopedFile file(CreateFileW(szTemp, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
        if (!file.Valid())
        {
            dwError = GetLastError();
        }
        else
        {
            dwError = WriteAll(file.Get(), strBytes);
            // Flushed before the rename, so that the target's name does not pass to data still
            // held in the cache.
            if (dwError == ERROR_SUCCESS && !FlushFileBuffers(file.Get())) dwError = GetLastError();
            // Closed even after a failed write, but the earlier error is the one reported.
            if (!file.Close() && dwError == ERROR_SUCCESS) dwError = GetLastError();
        }
    }
    if (dwError == ERROR_SUCCESS &&
        !MoveFileExW(szTemp, strPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    {
        dwError = GetLastError();
    }
    if (dwError != ERROR_SUCCESS) DeleteFileW(szTemp);
    return dwError;
}

std::wstring SaveFailureText(const std::wstring& strPath, DWORD dwError)
{
    std::wstring strReason;
    LPWSTR pwszSystem = nullptr;
    // The system allocates this buffer, hence the LocalFree below. Inserts are ignored because no
    // arguments are supplied for them.
    const DWORD dwChars =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, dwError, 0, reinterpret_cast<LPWSTR>(&pwszSystem), 0, nullptr);
    if (dwChars != 0 && pwszSystem != nullptr) strReason.assign(pwszSystem, dwChars);
    if (pwszSystem != nullptr) LocalFree(pwszSystem);
    while (!strReason.empty() && (strReason.back() == L'\r' || strReason.back() == L'\n' || strReason.back() == L' '))
        strReason.pop_back();
    // Codes without a system message still show something, such as "Error 5."
    if (strReason.empty()) strReason = L"Error " + std::to_wstring(dwError) + L".";
    return L"Cannot save the output to\n" + strPath + L"\n\n" + strReason;
}

std::wstring SuggestedOutputFileName(const SYSTEMTIME& st)
{
    wchar_t szName[64] = {};
    // The time is written without colons, which file names cannot hold: 14:07:09 becomes 140709.
    wsprintfW(szName, L"Quillex output %04u-%02u-%02u %02u%02u%02u.txt", st.wYear, st.wMonth, st.wDay, st.wHour,
              st.wMinute, st.wSecond);
    return szName;
}

// The first save starts in the user's documents; later ones where the last
// one went.
std::wstring OutputSaver::InitialFolder()
{
    if (!m_strFolder.empty()) return m_strFolder;
    wchar_t szDocuments[MAX_PATH] = {};
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, szDocuments)))
        return szDocuments;
    return std::wstring();
}

BOOL OutputSaver::SaveAs(HWND hOwner, HWND hBox)
{
    SYSTEMTIME st;
    GetLocalTime(&st);
    std::vector<wchar_t> vecPath(SAVE_PATH_CHARS, L'\0');
    const std::wstring strSuggested = SuggestedOutputFileName(st);
    // Stops one short of the end, so the zero-filled buffer stays terminated.
    strSuggested.copy(vecPath.data(), vecPath.size() - 1);
    const std::wstring strFolder = InitialFolder();

    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = hOwner;
    ofn.lpstrFilter = L"Text files (*.txt)\0*.txt\0All files (*.*)\0*.*\0";
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = vecPath.data();
    ofn.nMaxFile = static_cast<DWORD>(vecPath.size());
    ofn.lpstrInitialDir = strFolder.empty() ? nullptr : strFolder.c_str();
    ofn.lpstrTitle = L"Save output as";
    ofn.lpstrDefExt = L"txt";
    // The dialog asks before an existing file is replaced; the application's
    // current folder, where commands run, stays as it is.
    ofn.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
    if (!m_pfnGetSaveFileName(&ofn)) return FALSE;  // cancelled, or the dialog could not open

    const std::wstring strPath = vecPath.data();
    // The box is read after the dialog closes, so the file gets the text as it is then, not as it
    // was when the dialog opened.
    m_dwLastError = WriteWholeFile(strPath, OutputFileBytes(OutputBoxText(hBox)));
    if (m_dwLastError != ERROR_SUCCESS)
    {
        MessageBoxW(hOwner, SaveFailureText(strPath, m_dwLastError).c_str(), L"" QUILLEX_MESSAGE_CAPTION,
                    MB_OK | MB_ICONERROR);
        return FALSE;
    }
    // Reached only after a successful save; a cancelled or failed one leaves the starting folder
    // unchanged.
    m_strFolder = FolderOf(strPath);
    return TRUE;
}
