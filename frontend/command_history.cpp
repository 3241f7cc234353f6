#include "command_history.h"

namespace {

// Larger than any history that Save writes (every command at its longest,
// each with its terminator, and the list's own): a bigger value is not ours.
const DWORD HISTORY_MAX_BYTES = (HISTORY_MAX_ENTRIES * (HISTORY_MAX_COMMAND + 1) + 1) * sizeof(WCHAR);
// Longest wait for another copy's turn at the value.
const DWORD HISTORY_TURN_WAIT_MS = 2000;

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

// The turn of one copy of the application at the value under hRoot\pszKey,
// for as long as it reads and writes it: a mutex named after the key. It is
// only ever held for those two calls, so a copy that cannot get it soon
// (or cannot make it) goes on without it rather than hang its window; one
// that ended while holding it hands it on (WAIT_ABANDONED).
class HistoryTurn
{
public:
    HistoryTurn(HKEY hRoot, LPCWSTR pszKey)
    {
        std::wstring strName = L"Quillex.History." + std::to_wstring(reinterpret_cast<ULONG_PTR>(hRoot)) + L"." + pszKey;
        // A backslash would name a namespace.
        for (WCHAR& ch : strName)
            if (ch == L'\\') ch = L'/';
        m_hMutex = CreateMutexW(nullptr, FALSE, strName.c_str());
        if (m_hMutex == nullptr) return;
        const DWORD dwWait = WaitForSingleObject(m_hMutex, HISTORY_TURN_WAIT_MS);
        m_bHeld = dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED;
    }
    ~HistoryTurn()
    {
        if (m_bHeld) ReleaseMutex(m_hMutex);
        if (m_hMutex != nullptr) CloseHandle(m_hMutex);
    }
    HistoryTurn(const HistoryTurn&) = delete;
    HistoryTurn& operator=(const HistoryTurn&) = delete;

private:
    HANDLE m_hMutex = nullptr;
    bool m_bHeld = false;
};

}  // namespace

BOOL CommandHistory::Keep(const std::wstring& strCommand)
{
    if (IsBlank(strCommand) || strCommand.size() > HISTORY_MAX_COMMAND) return FALSE;
    if (strCommand.find_first_of(L"\r\n") != std::wstring::npos) return FALSE;
    return TRUE;
}

void CommandHistory::Append(std::vector<std::wstring>& vecList, const std::wstring& strCommand)
{
    if (vecList.size() >= HISTORY_MAX_ENTRIES || !Keep(strCommand)) return;
    if (!vecList.empty() && vecList.back() == strCommand) return;
    vecList.push_back(strCommand);
}

BOOL CommandHistory::Add(const std::wstring& strCommand)
{
    m_nPosition = -1;
    m_strDraft.clear();
    if (!Keep(strCommand)) return FALSE;
    if (m_vecUnsaved.empty() || m_vecUnsaved.front() != strCommand)
    {
        m_vecUnsaved.insert(m_vecUnsaved.begin(), strCommand);
        if (m_vecUnsaved.size() > HISTORY_MAX_ENTRIES) m_vecUnsaved.resize(HISTORY_MAX_ENTRIES);
    }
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
    m_vecUnsaved.clear();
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
        Append(m_vecEntries, strLine);
    }
}

LONG CommandHistory::Save(HKEY hRoot, LPCWSTR pszKey)
{
    m_nPosition = -1;
    m_strDraft.clear();
    HistoryTurn turn(hRoot, pszKey);
    CommandHistory kept;
    kept.Load(hRoot, pszKey);
    std::vector<std::wstring> vecMerged;
    for (const std::wstring& strEntry : m_vecUnsaved) Append(vecMerged, strEntry);
    for (const std::wstring& strEntry : kept.m_vecEntries) Append(vecMerged, strEntry);

    std::wstring strData;
    for (const std::wstring& strEntry : vecMerged)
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
    if (lResult != ERROR_SUCCESS) return lResult;
    m_vecEntries.swap(vecMerged);
    m_vecUnsaved.clear();
    return ERROR_SUCCESS;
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
    m_history.Add(EditText());
    if (m_history.HasUnsaved()) m_history.Save(m_hRoot, m_strKey.c_str());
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
