// What a host sets for a runner's launches: the command's working directory
// (any Unicode path) and variables set or removed on top of this process's
// environment, seen by the child and never by this process.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "helpers/wide_hex.h"
#include "helpers/winapi_lambda.h"
#include "runner/child_environment.h"
#include "runner/test_support.h"

namespace {

// Launches real children that report their folder or variables as text and compares this with what
// the runner was given before the launch. HostDirectory and HostValue then read this process
// again, to show that the setting reached the child alone. The failure tests swap one Win32 call
// through PlatformGuard and check the result, the error and the handle count. In each test the
// Collected object is made before the runner that reports to it, so it is destroyed after it.
std::wstring HostDirectory()
{
    wchar_t wsz[MAX_PATH * 4];
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, wsz);
    return std::wstring(wsz, n);
}

// A folder of its own under the temporary folder, with Greek and Japanese
// characters in its name, removed at the end.
class UnicodeFolder
{
public:
    explicit UnicodeFolder(const std::wstring& strLeaf)
    {
        wchar_t wszTemp[MAX_PATH];
        GetTempPathW(MAX_PATH, wszTemp);
        // GetTempPathW returns a path that ends in a backslash, so the leaf follows directly. The
        // process id keeps two test processes running at once out of each other's folder.
        m_strPath = std::wstring(wszTemp) + strLeaf + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(m_strPath.c_str(), nullptr);
    }
    // RemoveDirectoryW fails on a folder that is not empty or is still some process's current one,
    // so the children started in it must have ended by now.
    ~UnicodeFolder() { RemoveDirectoryW(m_strPath.c_str()); }
    const std::wstring& Path() const { return m_strPath; }

private:
    std::wstring m_strPath;
};

// A \x escape takes in every hex digit after it; the underscores behind \x03b3 and \x8a9e end
// those escapes as well as the groups.
const wchar_t GREEK_JAPANESE[] = L"qx_\x03b1\x03b2\x03b3_\x65e5\x672c\x8a9e_";

// Both modes: a persistent processor keeps what its launch got.
struct ModeCase
{
    const char* pszName;
    DWORD dwFlags;
};
const ModeCase BOTH_MODES[] = {{"OneShot", 0}, {"Persistent", RF_PERSISTENT}};
std::string ModeName(const ::testing::TestParamInfo<ModeCase>& info) { return info.param.pszName; }

// The parameterized tests register as Runner/WorkingDirectory; the plain TESTs that share the name
// form a suite of their own, without a parameter.
class WorkingDirectory : public ::testing::TestWithParam<ModeCase>
{
};

// The child starts in the folder; a persistent processor keeps it for the
// commands it gets later. This process's own folder stays where it was.
TEST_P(WorkingDirectory, TheChildStartsInItAndThisProcessStaysWhereItWas)
{
    const ModeCase& c = GetParam();
    UnicodeFolder folder(GREEK_JAPANESE);
    const std::wstring strHostDir = HostDirectory();
    const std::string strExpected = "cwd:" + WideHex(folder.Path()) + "\r\n";
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM | c.dwFlags);
    runner.SetWorkingDirectory(folder.Path().c_str());
    ASSERT_TRUE(Launched(runner, Child("cwd")));
    // A persistent processor outlives its command, so the second "cwd" goes to it as a line and
    // the expected text must then stand twice in a row. Without CloseInput it would wait for more
    // input and WaitForEnd would time out.
    if (c.dwFlags & RF_PERSISTENT)
    {
        ASSERT_TRUE(got.WaitText(strExpected));
        ASSERT_EQ(EXEC_OK, runner.Execute(Child("cwd").c_str()));
        ASSERT_TRUE(got.WaitText(strExpected + strExpected));
        runner.CloseInput();
    }
    ASSERT_TRUE(runner.WaitForEnd(20000));
    EXPECT_NE(std::string::npos, got.Text().find(strExpected)) << got.Text();
    EXPECT_EQ(strHostDir, HostDirectory());

    // Null puts this process's folder back for the next launch.
    got.Reset();
    runner.SetWorkingDirectory(nullptr);
    ASSERT_TRUE(Launched(runner, Child("cwd")));
    if (c.dwFlags & RF_PERSISTENT)
    {
        // The Reset before this launch matters here: the first launch's "cwd:" would otherwise
        // satisfy the wait at once.
        ASSERT_TRUE(got.WaitText("cwd:"));
        runner.CloseInput();
    }
    ASSERT_TRUE(runner.WaitForEnd(20000));
    EXPECT_NE(std::string::npos, got.Text().find("cwd:" + WideHex(strHostDir) + "\r\n")) << got.Text();
}

INSTANTIATE_TEST_SUITE_P(Runner, WorkingDirectory, ::testing::ValuesIn(BOTH_MODES), ModeName);

TEST(WorkingDirectory, OneThatDoesNotExistFailsTheLaunchWithItsErrorAndLeavesNothing)
{
    HandleCount handles;
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM);
    const std::wstring strMissing = HostDirectory() + L"\\qx_\x03b4_missing_\x6d88";
    runner.SetWorkingDirectory(strMissing.c_str());
    EXPECT_EQ(EXEC_NOT_STARTED, runner.Execute(Child("cwd").c_str()));
    // The error is read before any other call, since the checks below may change it.
    const DWORD dwError = GetLastError();
    EXPECT_TRUE(dwError == ERROR_DIRECTORY || dwError == ERROR_PATH_NOT_FOUND || dwError == ERROR_FILE_NOT_FOUND)
        << LaunchFailureText(EXEC_NOT_STARTED, dwError);
    // The runner is still alive here, so the failed launch itself must have closed its handles;
    // the destructor cannot hide a leak.
    EXPECT_EQ(0, handles.Leaked());
    EXPECT_EQ(END_NONE, runner.GetEndReason());
    EXPECT_FALSE(runner.IsRunning());
}

// What this process holds while the child runs: one kept, one replaced
// (named in another case), one removed.
class HostVariables
{
public:
    HostVariables()
    {
        SetEnvironmentVariableW(L"QX_KEPT", L"kept");
        SetEnvironmentVariableW(L"QX_REPLACED", L"old");
        SetEnvironmentVariableW(L"QX_REMOVED", L"here");
    }
    ~HostVariables()
    {
        for (const wchar_t* pwsz : {L"QX_KEPT", L"QX_REPLACED", L"QX_REMOVED"}) SetEnvironmentVariableW(pwsz, nullptr);
    }
};

// Zero from GetEnvironmentVariableW covers a missing variable and an empty one, so both read as
// "<unset>". A value must fit 255 characters and its NUL.
std::wstring HostValue(const wchar_t* pwszName)
{
    wchar_t wsz[256];
    DWORD n = GetEnvironmentVariableW(pwszName, wsz, 256);
    return n == 0 ? L"<unset>" : std::wstring(wsz, n);
}

class Environment : public ::testing::TestWithParam<ModeCase>
{
};

TEST_P(Environment, SetReplacedAndRemovedForTheChildOnly)
{
    const ModeCase& c = GetParam();
    HostVariables host;
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM | c.dwFlags);
    // A value, unlike a name, may hold spaces and '='. This one must arrive unchanged, its inner
    // spaces included.
    const std::wstring strUnicode = L"\x03a9 \x6771\x4eac =x";
    EXPECT_TRUE(runner.SetEnvironmentValue(L"QX_NEW", L"first"));
    EXPECT_TRUE(runner.SetEnvironmentValue(L"qx_new", strUnicode.c_str())) << "a later change of the name wins";
    EXPECT_TRUE(runner.SetEnvironmentValue(L"qx_Replaced", L"new"));
    EXPECT_TRUE(runner.SetEnvironmentValue(L"QX_REMOVED", nullptr));
    EXPECT_TRUE(runner.SetEnvironmentValue(L"QX_NEVER", nullptr)) << "removing what is not there";
    // The child reports the names in the order asked. QX_KEPT, which the runner was never told
    // about, shows that the changes are laid over the inherited environment and do not replace it.
    const std::string strCommand = Child("env QX_NEW QX_REPLACED QX_REMOVED QX_KEPT QX_NEVER");
    const std::string strExpected = "QX_NEW=" + WideHex(strUnicode) + "\r\nQX_REPLACED=" + WideHex(L"new") +
                                    "\r\nQX_REMOVED unset\r\nQX_KEPT=" + WideHex(L"kept") + "\r\nQX_NEVER unset\r\n";
    ASSERT_TRUE(Launched(runner, strCommand));
    if (c.dwFlags & RF_PERSISTENT)
    {
        ASSERT_TRUE(got.WaitText(strExpected));
        ASSERT_EQ(EXEC_OK, runner.Execute(strCommand.c_str()));
        ASSERT_TRUE(got.WaitText(strExpected + strExpected)) << "the processor keeps them";
        runner.CloseInput();
    }
    ASSERT_TRUE(runner.WaitForEnd(20000));
    EXPECT_NE(std::string::npos, got.Text().find(strExpected)) << got.Text();
    EXPECT_EQ(L"<unset>", HostValue(L"QX_NEW"));
    EXPECT_EQ(L"old", HostValue(L"QX_REPLACED"));
    EXPECT_EQ(L"here", HostValue(L"QX_REMOVED"));
}

INSTANTIATE_TEST_SUITE_P(Runner, Environment, ::testing::ValuesIn(BOTH_MODES), ModeName);

TEST(Environment, NamesThatCannotBeAVariableAreRefused)
{
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT);
    // The cast gives the list one element type: a bare nullptr beside wide literals would not
    // deduce. "=C:" is refused as a change although a host's block may hold entries that start
    // like that.
    for (const wchar_t* pwszName : {static_cast<const wchar_t*>(nullptr), L"", L"A=B", L"=C:", L"X="})
    {
        // Cleared in each round, or the error left by the previous name would pass for this one's.
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(runner.SetEnvironmentValue(pwszName, L"v")) << (pwszName ? "named" : "null");
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    }
}

// The block CreateProcess gets: sorted by name without case, the per-drive
// entries ("=C:=...") kept and first, a replaced name spelt as the change
// spells it, two NULs at the end.
const wchar_t FAKE_HOST_BLOCK[] = L"=C:=C:\\dir\0Path=p\0beta=2\0ALPHA=1\0Zed=z\0\0";
TEST(Environment, BlockIsSortedWithoutCaseAndEndsInTwoNuls)
{
    PlatformGuard guard;
    guard.ops.GetEnvironmentStringsW = []() TEST_WINAPI -> LPWCH {
        LPWCH p = static_cast<LPWCH>(HeapAlloc(GetProcessHeap(), 0, sizeof(FAKE_HOST_BLOCK)));
        memcpy(p, FAKE_HOST_BLOCK, sizeof(FAKE_HOST_BLOCK));
        return p;
    };
    guard.ops.FreeEnvironmentStringsW = [](LPWCH p) TEST_WINAPI -> BOOL { return HeapFree(GetProcessHeap(), 0, p); };
    ChildEnvironment environment;
    ASSERT_TRUE(environment.Change(L"PATH", L"q"));
    ASSERT_TRUE(environment.Change(L"zed", nullptr));
    ASSERT_TRUE(environment.Change(L"_under", L"u"));
    ASSERT_TRUE(environment.Change(L"Gamma", L"3"));
    std::vector<wchar_t> vecBlock;
    ASSERT_TRUE(environment.Build(vecBlock));
    // Each change shows here: "PATH" replaces the host's "Path" and brings its own spelling, "zed"
    // removes "Zed", and "Gamma" lands between "beta" and "PATH". "_under" comes last because '_'
    // (5F) sorts after the capitals; compared in lower case it would come before "alpha".
    const wchar_t EXPECTED[] = L"=C:=C:\\dir\0ALPHA=1\0beta=2\0Gamma=3\0PATH=q\0_under=u\0\0";
    // The literal holds two written NULs and the compiler's own; taking one off leaves exactly the
    // two the block must end in, and the vector's size must agree.
    EXPECT_EQ(std::wstring(EXPECTED, sizeof(EXPECTED) / sizeof(wchar_t) - 1),
              std::wstring(vecBlock.data(), vecBlock.size()));
}

TEST(Environment, AHostEnvironmentThatCannotBeReadFailsTheLaunchWithItsError)
{
    HandleCount handles;
    PlatformGuard guard;
    guard.ops.GetEnvironmentStringsW = []() TEST_WINAPI -> LPWCH {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    };
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT);
    ASSERT_TRUE(runner.SetEnvironmentValue(L"QX_NEW", L"v"));
    EXPECT_EQ(EXEC_NOT_STARTED, runner.Execute("echo never"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
    EXPECT_EQ(0, handles.Leaked());
}

TEST(WorkingDirectory, ACreateProcessWThatFailsLeavesItsErrorAndNothingOpen)
{
    HandleCount handles;
    PlatformGuard guard;
    guard.ops.CreateProcessW = [](LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                                  LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION) TEST_WINAPI -> BOOL {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    };
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT);
    // The string is a temporary that is gone at the end of this statement, so the Execute below
    // also depends on the runner not needing the pointer any more.
    runner.SetWorkingDirectory(HostDirectory().c_str());
    EXPECT_EQ(EXEC_NOT_STARTED, runner.Execute("echo never"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_EQ(0, handles.Leaked());
}

TEST(LaunchSettings, TheNinexFamilyRefusesThem)
{
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT, FALSE);
    // The setter reports nothing; the refusal shows when Execute is called.
    runner.SetWorkingDirectory(L"C:\\");
    EXPECT_EQ(EXEC_NOT_STARTED, runner.Execute("echo never"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), GetLastError());
}

// Two runners, each with its own folder and variable, launching at the same
// moment from two threads: each child sees its own.
struct Twin
{
    Collected got;
    CollectingRunner runner{got, RF_KEEP_OBJECT | RF_NO_OEM};
    // Declared after the runner, so the folder is removed first. That works because the test waits
    // for both runs to end before the twins go.
    std::unique_ptr<UnicodeFolder> pFolder;
    std::string strWhy;
    int nResult = -1;
    HANDLE hGo = nullptr;
};

TEST(LaunchSettings, TwoRunnersLaunchingAtOnceEachGetTheirOwn)
{
    // Manual reset: one SetEvent lets both threads through, and one that reaches its wait late
    // still finds the event set. An auto-reset event would release a single thread.
    TestHandle hGo(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    Twin twins[2];
    for (int i = 0; i < 2; ++i)
    {
        twins[i].pFolder.reset(new UnicodeFolder(std::wstring(GREEK_JAPANESE) + (i ? L"b" : L"a")));
        twins[i].runner.SetWorkingDirectory(twins[i].pFolder->Path().c_str());
        twins[i].runner.SetEnvironmentValue(L"QX_TWIN", i ? L"\x03b2" : L"\x03b1");
        twins[i].hGo = hGo.get();
    }
    LPTHREAD_START_ROUTINE pfnLaunch = [](LPVOID p) TEST_WINAPI -> DWORD {
        Twin& twin = *static_cast<Twin*>(p);
        WaitForSingleObject(twin.hGo, INFINITE);
        twin.nResult = ExecuteRetrying(twin.runner, Child("cwd") + " & " + Child("env QX_TWIN"), &twin.strWhy);
        return 0;
    };
    TestHandle hThreads[2] = {TestHandle(CreateThread(nullptr, 0, pfnLaunch, &twins[0], 0, nullptr)),
                              TestHandle(CreateThread(nullptr, 0, pfnLaunch, &twins[1], 0, nullptr))};
    SetEvent(hGo.get());
    for (int i = 0; i < 2; ++i)
    {
        // Once the thread has ended, its nResult and strWhy can be read here without a lock.
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hThreads[i].get(), 30000));
        ASSERT_EQ(EXEC_OK, twins[i].nResult) << twins[i].strWhy;
    }
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_TRUE(twins[i].runner.WaitForEnd(20000));
        // The whole text is compared, not searched, so a line from the other twin's child would
        // fail the test too.
        EXPECT_EQ("cwd:" + WideHex(twins[i].pFolder->Path()) + "\r\nQX_TWIN=" + WideHex(i ? L"\x03b2" : L"\x03b1") +
                      "\r\n",
                  twins[i].got.Text());
    }
    EXPECT_EQ(L"<unset>", HostValue(L"QX_TWIN"));
}

}  // namespace
