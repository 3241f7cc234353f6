// UTF-16 commands through real children under the runner's hidden console:
// every character reaches cmd.exe, the child and the file system as given,
// the limit counts UTF-16 units, a persistent processor takes only lines
// the console's input code page holds exactly, and the example host prints
// what it gets in UTF-16.
#include <gtest/gtest.h>

#include "helpers/app_process.h"
#include "helpers/hidden_console_scope.h"
#include "runner/console_text.h"
#include "runner/test_support.h"

namespace {

// ANSI text of the tests' own (paths, the helper child's line) in UTF-16.
std::wstring Widened(const std::string& str) { return DecodeText(str.data(), str.size(), CP_ACP); }

std::wstring ChildW(const std::wstring& strArgs) { return Widened(Child("")) + strArgs; }

// The UTF-16 units as the helper child's "cmdline" prints them.
std::string Units(const std::wstring& str)
{
    std::string strHex;
    for (wchar_t ch : str)
    {
        char szUnit[5];
        std::snprintf(szUnit, sizeof(szUnit), "%04x", static_cast<unsigned>(ch));
        strHex += szUnit;
    }
    return strHex;
}

std::wstring Quote(const std::wstring& str) { return L"\"" + str + L"\""; }

// Each test runs under the runner's hidden console in a folder of its own
// under the temporary folder, and leaves neither behind.
class UnicodeRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_console.Enter());
        wchar_t szTemp[MAX_PATH];
        ASSERT_NE(0u, GetTempPathW(MAX_PATH, szTemp));
        m_strDir = std::wstring(szTemp) + L"quillex-unicode-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                   std::to_wstring(GetTickCount());
        ASSERT_TRUE(CreateDirectoryW(m_strDir.c_str(), nullptr));
    }
    void TearDown() override
    {
        RemoveTree(m_strDir);
        m_console.Leave();
    }

    static void UseCodePage(UINT uCp)
    {
        ASSERT_TRUE(SetConsoleOutputCP(uCp)) << uCp;
        ASSERT_TRUE(SetConsoleCP(uCp)) << uCp;
    }
    static bool Exists(const std::wstring& strPath) { return GetFileAttributesW(strPath.c_str()) != INVALID_FILE_ATTRIBUTES; }
    void MakeFile(const std::wstring& strName)
    {
        HANDLE h = CreateFileW((m_strDir + L"\\" + strName).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        CloseHandle(h);
    }
    // One one-shot run to its end: its output in UTF-16, and its exit code.
    static std::wstring RunToEnd(const std::wstring& strCommand, DWORD* pdwExitCode = nullptr)
    {
        Collected got;
        CollectingRunner runner(got, RF_KEEP_OBJECT);
        EXPECT_TRUE(Launched(runner, strCommand));
        EXPECT_TRUE(got.WaitEnd());
        if (pdwExitCode) *pdwExitCode = runner.GetExitCode();
        return got.WideText();
    }

    static void RemoveTree(const std::wstring& strDir)
    {
        WIN32_FIND_DATAW data;
        HANDLE hFind = FindFirstFileW((strDir + L"\\*").c_str(), &data);
        if (hFind != INVALID_HANDLE_VALUE)
        {
            do
            {
                const std::wstring strName = data.cFileName;
                if (strName == L"." || strName == L"..") continue;
                const std::wstring strPath = strDir + L"\\" + strName;
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    RemoveTree(strPath);
                else
                    DeleteFileW(strPath.c_str());
            } while (FindNextFileW(hFind, &data));
            FindClose(hFind);
        }
        RemoveDirectoryW(strDir.c_str());
    }

    HiddenConsoleScope m_console;
    std::wstring m_strDir;
};

struct NameCase
{
    const char* pszName;
    std::wstring strName;  // none of it is in the ANSI code page (1252) but the plain letters
};

class UnicodeName : public UnicodeRun, public ::testing::WithParamInterface<NameCase>
{
};

TEST_P(UnicodeName, ReachesTheChildAndTheFileSystemExactly)
{
    const NameCase& c = GetParam();
    const std::wstring strPath = m_strDir + L"\\" + c.strName;

    // The command line holds the name whatever the console's code pages are.
    UseCodePage(437);
    DWORD dwCode = 1;
    RunToEnd(L"mkdir " + Quote(strPath), &dwCode);
    EXPECT_EQ(0u, dwCode) << "mkdir";
    const DWORD dwAttributes = GetFileAttributesW(strPath.c_str());
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, dwAttributes) << "no folder of that name";
    EXPECT_TRUE(dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(L"wide:" + Widened(Units(c.strName)) + L"\r\n", RunToEnd(ChildW(L"cmdline " + c.strName)))
        << "the child's command line as it reads it";

    // cmd.exe finds the folder by that name; after chcp 65001 its listing,
    // in UTF-16 chunks, shows the name whole.
    dwCode = 1;
    RunToEnd(L"cd /d " + Quote(strPath), &dwCode);
    EXPECT_EQ(0u, dwCode) << "cd into the folder";
    dwCode = 1;
    EXPECT_EQ(c.strName + L"\r\n", RunToEnd(L"chcp 65001 >nul & dir /b /ad " + Quote(m_strDir), &dwCode));
    EXPECT_EQ(0u, dwCode) << "dir";
}

const NameCase NAME_CASES[] = {
    {"Greek", L"\u03a9\u03bc\u03ad\u03b3\u03b1"},
    {"Japanese", L"\u30c7\u30fc\u30bf \u65e5\u672c"},
    {"Emoji", L"face \xD83D\xDE00"},
    {"CombiningAccent", L"cafe\u0301"},
};

void PrintTo(const NameCase& c, std::ostream* pOut) { *pOut << c.pszName; }

INSTANTIATE_TEST_SUITE_P(Runner, UnicodeName, ::testing::ValuesIn(NAME_CASES),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.pszName); });

}  // namespace
