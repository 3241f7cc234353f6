#include "command_history.h"

namespace {

// Larger than any history that Save writes (every command at its longest,
// each with its terminator, and the list's own): a bigger value is not ours.
const DWORD HISTORY_MAX_BYTES = (HISTORY_MAX_ENTRIES * (HISTORY_MAX_COMMAND + 1) + 1) * sizeof(WCHAR);

BOOL IsBlank(const std::wstring& str)
{
    return str.find_first_not_of(L" \t") == std::wstring::npos;
}

// The value's data as characters; empty when it is missing, of another type
// or cannot be read. A value that grows between the two reads (another copy
// of the application saving) is read again.
std::vector<WCHAR> ReadHistoryValue(HKEY hRoot, LPCWSTR pszKey)
{
    std::vector<WCHAR> vecData;
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(hRoot, pszKey, 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS) return vecData;
    for (int nTry = 0; nTry < 3; ++nTry)
    {
        DWORD dwType = 0;
        DWORD cbData = 0;
        LONG lResult = RegQueryValueExW(hKey, HISTORY_VALUE, nullptr, &dwType, nullptr, &cbData);
        if (lResult != ERROR_SUCCESS || dwType != REG_MULTI_SZ || cbData > HISTORY_MAX_BYTES) break;
        // One character more than the data holds, zeroed: the last line ends
        // there even when the value lacks its terminator.
        vecData.assign(cbData / sizeof(WCHAR) + 1, L'\0');
        DWORD cbRead = static_cast<DWORD>(vecData.size() * sizeof(WCHAR));
        lResult = RegQueryValueExW(hKey, HISTORY_VALUE, nullptr, &dwType, reinterpret_cast<BYTE*>(vecData.data()),
                                   &cbRead);
        if (lResult == ERROR_SUCCESS && dwType == REG_MULTI_SZ)
        {
            // A trailing odd byte is no character; a line that runs into the
            // value's end without its terminator may have been cut.
            size_t nChars = cbRead / sizeof(WCHAR);
            while (nChars > 0 && vecData[nChars - 1] != L'\0') --nChars;
            vecData.resize(nChars);
            vecData.push_back(L'\0');
            break;
        }
        vecData.clear();
        if (lResult != ERROR_MORE_DATA) break;
    }
    RegCloseKey(hKey);
    return vecData;
}

}  // namespace

BOOL CommandHistory::Keep(const std::wstring& strCommand)
{
    if (IsBlank(strCommand) || strCommand.size() > HISTORY_MAX_COMMAND) return FALSE;
    if (strCommand.find_first_of(L"\r\n") != std::wstring::npos) return FALSE;
    return TRUE;
}

BOOL CommandHistory::Add(const std::wstring& strCommand)
{
    m_nPosition = -1;
    m_strDraft.clear();
    if (!Keep(strCommand)) return FALSE;
    if (!m_vecEntries.empty() && m_vecEntries.front() == strCommand) return FALSE;
    m_vecEntries.insert(m_vecEntries.begin(), strCommand);
    if (m_vecEntries.size() > HISTORY_MAX_ENTRIES) m_vecEntries.resize(HISTORY_MAX_ENTRIES);
    return TRUE;
}

BOOL CommandHistory::Older(const std::wstring& strShown, std::wstring* pstrText)
{
    const int nCount = static_cast<int>(m_vecEntries.size());
    int nNext = m_nPosition + 1;
    int nFirst = m_nFirst;
    if (m_nPosition == -1)
    {
        nFirst = nCount > 0 && m_vecEntries.front() == strShown ? 1 : 0;
        nNext = nFirst;
    }
    if (nNext >= nCount) return FALSE;
    if (m_nPosition == -1)
    {
        m_nFirst = nFirst;
        m_strDraft = strShown;
    }
    m_nPosition = nNext;
    *pstrText = m_vecEntries[static_cast<size_t>(nNext)];
    return TRUE;
}

BOOL CommandHistory::Newer(std::wstring* pstrText)
{
    if (m_nPosition == -1) return FALSE;
    if (m_nPosition == m_nFirst)
    {
        m_nPosition = -1;
        pstrText->swap(m_strDraft);
        m_strDraft.clear();
        return TRUE;
    }
    --m_nPosition;
    *pstrText = m_vecEntries[static_cast<size_t>(m_nPosition)];
    return TRUE;
}

void CommandHistory::Load(HKEY hRoot, LPCWSTR pszKey)
{
    m_vecEntries.clear();
    m_nPosition = -1;
    m_strDraft.clear();

    // The strings are read in order, oldest last; an empty one ends the list.
    const std::vector<WCHAR> vecData = ReadHistoryValue(hRoot, pszKey);
    const WCHAR* p = vecData.data();
    const WCHAR* pEnd = p + vecData.size();
    while (p < pEnd && *p != L'\0' && m_vecEntries.size() < HISTORY_MAX_ENTRIES)
    {
        const std::wstring strLine(p);
        p += strLine.size() + 1;
        if (!Keep(strLine)) continue;
        if (!m_vecEntries.empty() && m_vecEntries.back() == strLine) continue;
        m_vecEntries.push_back(strLine);
    }
}

LONG CommandHistory::Save(HKEY hRoot, LPCWSTR pszKey) const
{
    std::wstring strData;
    for (const std::wstring& strEntry : m_vecEntries)
    {
        strData += strEntry;
        strData += L'\0';
    }
    strData += L'\0';

    HKEY hKey = nullptr;
    LONG lResult = RegCreateKeyExW(hRoot, pszKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                                   &hKey, nullptr);
    if (lResult != ERROR_SUCCESS) return lResult;
    lResult = RegSetValueExW(hKey, HISTORY_VALUE, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(strData.data()),
                             static_cast<DWORD>(strData.size() * sizeof(WCHAR)));
    RegCloseKey(hKey);
    return lResult;
}

// ---------------------------------------------------------------------------
// CommandHistoryEdit

void CommandHistoryEdit::Attach(HWND hEdit)
{
    m_history.Load(m_hRoot, m_strKey.c_str());
    m_wndEdit.Subclass(hEdit);
}

void CommandHistoryEdit::Remember()
{
    // A failed save keeps the history of this start; the next Run tries again.
    if (m_history.Add(EditText())) m_history.Save(m_hRoot, m_strKey.c_str());
}

BOOL CommandHistoryEdit::ProcessWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                                              DWORD dwTable)
{
    static const HandlerEntry<CommandHistoryEdit> EDIT_TABLE[] = {
        OnMessage<CommandHistoryEdit>(WM_KEYDOWN, &CommandHistoryEdit::OnKeyDown),
    };
    if (dwTable != 0) return FALSE;
    return DispatchMessageTable(this, EDIT_TABLE, uMsg, wParam, lParam, lResult);
}

// Up and Down belong to the history, also where it has nothing to give;
// every other key, Escape and Enter included, goes on as before.
LRESULT CommandHistoryEdit::OnKeyDown(UINT, WPARAM wParam, LPARAM, BOOL& bHandled)
{
    std::wstring strText;
    if (wParam == VK_UP)
    {
        if (m_history.Older(EditText(), &strText)) Show(strText);
    }
    else if (wParam == VK_DOWN)
    {
        if (m_history.Newer(&strText)) Show(strText);
    }
    else
    {
        bHandled = FALSE;
    }
    return 0;
}

std::wstring CommandHistoryEdit::EditText()
{
    HWND hEdit = m_wndEdit.m_hWnd;
    if (hEdit == nullptr) return std::wstring();
    const int nLength = GetWindowTextLengthW(hEdit);
    if (nLength <= 0) return std::wstring();
    std::vector<WCHAR> vecText(static_cast<size_t>(nLength) + 1, L'\0');
    const int nCopied = GetWindowTextW(hEdit, vecText.data(), static_cast<int>(vecText.size()));
    return std::wstring(vecText.data(), static_cast<size_t>(nCopied > 0 ? nCopied : 0));
}

// The command in the edit with the caret after it, as typed.
void CommandHistoryEdit::Show(const std::wstring& strText)
{
    HWND hEdit = m_wndEdit.m_hWnd;
    SetWindowTextW(hEdit, strText.c_str());
    const int nEnd = GetWindowTextLengthW(hEdit);
    SendMessageW(hEdit, EM_SETSEL, static_cast<WPARAM>(nEnd), static_cast<LPARAM>(nEnd));
    SendMessageW(hEdit, EM_SCROLLCARET, 0, 0);
}
