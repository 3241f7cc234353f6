#include "runner/child_environment.h"

#include <algorithm>
#include <cwchar>

#include "platform/platform.h"

namespace {

// Variable names are compared as Windows does: ordinal, without case.
int CompareNames(const std::wstring& strA, const std::wstring& strB)
{
    return CompareStringOrdinal(strA.c_str(), static_cast<int>(strA.size()), strB.c_str(),
                                static_cast<int>(strB.size()), TRUE) -
           CSTR_EQUAL;
}

// The name of an entry "name=value". Names of the per-drive directories
// ("=C:=C:\dir") start with '=': the name ends at the next one.
std::wstring NameOf(const std::wstring& strEntry)
{
    size_t nEquals = strEntry.find(L'=', 1);
    return strEntry.substr(0, nEquals == std::wstring::npos ? strEntry.size() : nEquals);
}

}  // namespace

bool ChildEnvironment::Change(const wchar_t* pwszName, const wchar_t* pwszValue)
{
    if (pwszName == nullptr || pwszName[0] == L'\0' || std::wcschr(pwszName, L'=') != nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    Variable variable = {pwszName, pwszValue ? pwszValue : L"", pwszValue == nullptr};
    for (Variable& existing : m_vecChanges)
    {
        if (CompareNames(existing.strName, variable.strName) == 0)
        {
            existing = std::move(variable);
            return true;
        }
    }
    m_vecChanges.push_back(std::move(variable));
    return true;
}

bool ChildEnvironment::Build(std::vector<wchar_t>& vecBlock) const
{
    PlatformOps& ops = Platform::Ops();
    LPWCH pwchHost = ops.GetEnvironmentStringsW();
    if (pwchHost == nullptr) return false;
    std::vector<std::wstring> vecEntries;
    for (const wchar_t* pwsz = pwchHost; *pwsz != L'\0'; pwsz += std::wcslen(pwsz) + 1) vecEntries.push_back(pwsz);
    ops.FreeEnvironmentStringsW(pwchHost);

    // A changed variable replaces the host's of that name, in whatever case
    // the host spelt it; a removed one goes.
    for (const Variable& change : m_vecChanges)
    {
        vecEntries.erase(std::remove_if(vecEntries.begin(), vecEntries.end(),
                                        [&](const std::wstring& strEntry) {
                                            return CompareNames(NameOf(strEntry), change.strName) == 0;
                                        }),
                         vecEntries.end());
        if (!change.bRemoved) vecEntries.push_back(change.strName + L"=" + change.strValue);
    }
    std::stable_sort(vecEntries.begin(), vecEntries.end(), [](const std::wstring& strA, const std::wstring& strB) {
        return CompareNames(NameOf(strA), NameOf(strB)) < 0;
    });

    vecBlock.clear();
    for (const std::wstring& strEntry : vecEntries)
        vecBlock.insert(vecBlock.end(), strEntry.c_str(), strEntry.c_str() + strEntry.size() + 1);
    // An empty block still ends in two NULs.
    if (vecBlock.empty()) vecBlock.push_back(L'\0');
    vecBlock.push_back(L'\0');
    return true;
}
