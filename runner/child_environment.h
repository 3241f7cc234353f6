// The environment a runner's children get: this process's own, with the
// variables a host set or removed for that runner on top, as the Unicode
// block CreateProcess takes. This process's environment is never changed.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class ChildEnvironment
{
public:
    // Sets the variable for the children (pwszValue null: removes it from
    // what they inherit). A later change of the same name, in any case,
    // replaces an earlier one. False, with ERROR_INVALID_PARAMETER, where
    // the name is null, empty or holds '=': no such variable can exist.
    bool Change(const wchar_t* pwszName, const wchar_t* pwszValue);
    bool Empty() const { return m_vecChanges.empty(); }

    // This process's environment with the changes: "name=value" entries,
    // each NUL-terminated, sorted by name without case as Windows expects,
    // and one more NUL. False, with GetLastError(), where this process's
    // environment cannot be read.
    bool Build(std::vector<wchar_t>& vecBlock) const;

private:
    struct Variable
    {
        std::wstring strName;
        std::wstring strValue;
        bool bRemoved;
    };
    std::vector<Variable> m_vecChanges;
};
