// Test programs started by ctest have no console. A test that needs one gets
// the runner's hidden console, as the application has, and leaves the
// process as it found it: its standard handles, and the console's code
// pages, which outlive every run.
#pragma once

#include <windows.h>

#include "runner/command_runner.h"

class HiddenConsoleScope
{
public:
    // False when the process could not be given the hidden console.
    bool Enter()
    {
        for (int i = 0; i < 3; ++i) m_ahStd[i] = GetStdHandle(STD_IDS[i]);
        ::FreeConsole();
        if (!EnsureHiddenConsole()) return false;
        m_uOutputCp = GetConsoleOutputCP();
        m_uInputCp = GetConsoleCP();
        return m_uOutputCp != 0;
    }
    void Leave()
    {
        if (m_uOutputCp != 0)
        {
            SetConsoleOutputCP(m_uOutputCp);
            SetConsoleCP(m_uInputCp);
        }
        ReleaseHiddenConsole();
        for (int i = 0; i < 3; ++i) SetStdHandle(STD_IDS[i], m_ahStd[i]);
    }

private:
    static constexpr DWORD STD_IDS[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE m_ahStd[3] = {};
    UINT m_uOutputCp = 0;
    UINT m_uInputCp = 0;
};
