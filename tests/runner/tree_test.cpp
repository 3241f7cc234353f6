// What a run's child inherits, Kill ending everything the command started,
// a started program outliving a normal end, and one-shot commands running as
// they would when typed at a prompt. Real children under cmd.exe.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "helpers/winapi_lambda.h"
#include "runner/test_support.h"

namespace {

enum : DWORD
{
    TREE_KILL_BOUND_MS = 20000,  // bound on a Kill; past it the test fails instead of stalling
    TREE_END_BOUND_MS = 10000,   // bound on a process ending once it has been told to
    TREE_SURVIVES_MS = 500,      // how long a process that must not end is watched for ending
    TREE_KEPT_OUT_MS = 1000,     // how long a launch that must be kept out is given to get in regardless
};

std::string ChildExePath()
{
    std::string strExe = Child("");
    strExe.pop_back();  // the space before the arguments
    if (strExe.front() == '"') strExe = strExe.substr(1, strExe.size() - 2);
    return strExe;
}

// A process of the command's tree, watched by its id from before Kill, so
// that its end and exit code can be read after it is gone. One that is
// still running when the test ends is ended here.
class WatchedProcess
{
public:
    explicit WatchedProcess(DWORD dwPid)
        : m_hProcess(dwPid ? OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, dwPid)
                           : nullptr)
    {
    }
    ~WatchedProcess()
    {
        if (m_hProcess == nullptr) return;
        if (Running())
        {
            TerminateProcess(m_hProcess, 0);
            WaitForSingleObject(m_hProcess, TREE_END_BOUND_MS);
        }
        CloseHandle(m_hProcess);
    }
    WatchedProcess(const WatchedProcess&) = delete;
    WatchedProcess& operator=(const WatchedProcess&) = delete;

    bool Valid() const { return m_hProcess != nullptr; }
    bool Running() const { return WaitForSingleObject(m_hProcess, 0) == WAIT_TIMEOUT; }
    bool EndsWithin(DWORD dwMs) const { return WaitForSingleObject(m_hProcess, dwMs) == WAIT_OBJECT_0; }
    DWORD ExitCode() const
    {
        DWORD dwCode = 0;
        GetExitCodeProcess(m_hProcess, &dwCode);
        return dwCode;
    }

private:
    HANDLE m_hProcess;
};

// The id of a running process started by dwParent (any parent when 0) whose
// program file is named pszExe, or 0.
DWORD FindProcess(DWORD dwParent, const char* pszExe)
{
    HANDLE hSnap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (hSnap == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof(entry);
    DWORD dwFound = 0;
    for (BOOL bMore = Process32First(hSnap, &entry); bMore && dwFound == 0; bMore = Process32Next(hSnap, &entry))
        if ((dwParent == 0 || entry.th32ParentProcessID == dwParent) && lstrcmpiA(entry.szExeFile, pszExe) == 0)
            dwFound = entry.th32ProcessID;
    CloseHandle(hSnap);
    return dwFound;
}

DWORD WaitForProcess(DWORD dwParent, const char* pszExe)
{
    DWORD dwPid = 0;
    WaitFor([&] { return (dwPid = FindProcess(dwParent, pszExe)) != 0; }, TREE_END_BOUND_MS);
    return dwPid;
}

// Kill on a thread of its own: true if it returned within the bound.
bool KillWithin(CommandRunner* pRunner, DWORD dwMs)
{
    LPTHREAD_START_ROUTINE pfnKill = [](LPVOID p) TEST_WINAPI -> DWORD {
        static_cast<CommandRunner*>(p)->Kill();
        return 0;
    };
    HANDLE hThread = CreateThread(nullptr, 0, pfnKill, pRunner, 0, nullptr);
    if (hThread == nullptr) return false;
    bool bReturned = WaitForSingleObject(hThread, dwMs) == WAIT_OBJECT_0;
    CloseHandle(hThread);
    return bReturned;
}

// A folder whose name has a space, holding copies of the helper child (one
// under a name of this process alone, so a test can find it by name) and a
// batch file that says hi. Removed with what it holds.
class SpacedFolder
{
public:
    SpacedFolder()
    {
        char szTemp[MAX_PATH];
        DWORD n = GetTempPathA(MAX_PATH, szTemp);
        m_strDir = std::string(szTemp, n) + "quillex tree " + std::to_string(GetCurrentProcessId());
        m_strStartedName = "started_" + std::to_string(GetCurrentProcessId()) + ".exe";
        m_bReady = CreateDirectoryA(m_strDir.c_str(), nullptr) &&
                   CopyFileA(ChildExePath().c_str(), ChildCopy().c_str(), FALSE) &&
                   CopyFileA(ChildExePath().c_str(), Started().c_str(), FALSE) && WriteBatch();
    }
    ~SpacedFolder()
    {
        DeleteFileA(ChildCopy().c_str());
        DeleteFileA(Started().c_str());
        DeleteFileA(Batch().c_str());
        RemoveDirectoryA(m_strDir.c_str());
    }
    SpacedFolder(const SpacedFolder&) = delete;
    SpacedFolder& operator=(const SpacedFolder&) = delete;

    bool Ready() const { return m_bReady; }
    const std::string& Dir() const { return m_strDir; }
    std::string ChildCopy() const { return m_strDir + "\\test_child.exe"; }
    std::string Started() const { return m_strDir + "\\" + m_strStartedName; }
    const std::string& StartedName() const { return m_strStartedName; }
    std::string Batch() const { return m_strDir + "\\say hi.cmd"; }

private:
    bool WriteBatch() const
    {
        HANDLE hFile = CreateFileA(Batch().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (hFile == INVALID_HANDLE_VALUE) return false;
        const char szText[] = "@echo hi\r\n";
        DWORD dwWritten = 0;
        BOOL bOk = WriteFile(hFile, szText, sizeof(szText) - 1, &dwWritten, nullptr);
        CloseHandle(hFile);
        return bOk && dwWritten == sizeof(szText) - 1;
    }

    std::string m_strDir;
    std::string m_strStartedName;
    bool m_bReady = false;
};

// --- What the child inherits ---------------------------------------------------

enum class Inherit
{
    List,         // the real table: the list of handles to inherit
    NoList,       // the attribute-list operations are missing: the process-wide lock
    ListIgnored,  // control: the runner prepares the list, the launch drops it
};

// A second launch made from inside the first one's CreateProcessA, while the
// first child's inheritable ends exist.
struct InsideLaunch
{
    bool bIgnoreList = false;
    CommandRunner* pSecond = nullptr;  // launched from inside the first launch
    std::string strSecond;
    DWORD dwWaitMs = 0;                // how long the first launch waits for the second child
    HANDLE hSecondCreated = nullptr;
    HANDLE hThread = nullptr;
    LONG nCalls = 0;
    bool bOverlapped = false;          // the second child was created meanwhile
};
InsideLaunch g_inside;

BOOL WINAPI ObservedCreateProcess(LPCSTR pszApp, LPSTR pszCmd, LPSECURITY_ATTRIBUTES pPsa,
                                  LPSECURITY_ATTRIBUTES pTsa, BOOL bInherit, DWORD dwFlags, LPVOID pEnv,
                                  LPCSTR pszDir, LPSTARTUPINFOA pSi, LPPROCESS_INFORMATION pPi)
{
    if (g_inside.bIgnoreList)
    {
        dwFlags &= ~DWORD(EXTENDED_STARTUPINFO_PRESENT);
        pSi->cb = sizeof(STARTUPINFOA);
    }
    BOOL bOk = ::CreateProcessA(pszApp, pszCmd, pPsa, pTsa, bInherit, dwFlags, pEnv, pszDir, pSi, pPi);
    DWORD dwError = GetLastError();
    LONG nCall = InterlockedIncrement(&g_inside.nCalls);
    if (nCall == 1 && g_inside.pSecond)
    {
        LPTHREAD_START_ROUTINE pfnLaunch = [](LPVOID) TEST_WINAPI -> DWORD {
            return static_cast<DWORD>(ExecuteRetrying(*g_inside.pSecond, g_inside.strSecond));
        };
        g_inside.hThread = CreateThread(nullptr, 0, pfnLaunch, nullptr, 0, nullptr);
        g_inside.bOverlapped = WaitForSingleObject(g_inside.hSecondCreated, g_inside.dwWaitMs) == WAIT_OBJECT_0;
    }
    else if (nCall == 2)
    {
        SetEvent(g_inside.hSecondCreated);
    }
    SetLastError(dwError);
    return bOk;
}

// An inheritable pipe of the host's own, left open while runs are launched.
struct HostLeftover
{
    HANDLE hRead = nullptr;
    HANDLE hWrite = nullptr;
    explicit HostLeftover(bool bMake)
    {
        SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
        if (bMake) CreatePipe(&hRead, &hWrite, &sa, 0);
    }
    ~HostLeftover()
    {
        if (hRead) CloseHandle(hRead);
        if (hWrite) CloseHandle(hWrite);
    }
    HostLeftover(const HostLeftover&) = delete;
    HostLeftover& operator=(const HostLeftover&) = delete;
};

struct InheritCase
{
    const char* pszName;
    Inherit inherit;
    bool bHostLeftover;
    bool bConcurrentLaunch;  // another runner's launch around this one; its child runs on
    const char* pszExpected;
};

class Inheritance : public ::testing::TestWithParam<InheritCase>
{
};

TEST_P(Inheritance, ChildHoldsOnlyItsThreeStandardHandles)
{
    const InheritCase& c = GetParam();
    PlatformGuard guard;
    if (c.inherit == Inherit::NoList)
    {
        guard.ops.InitializeProcThreadAttributeList = nullptr;
        guard.ops.UpdateProcThreadAttribute = nullptr;
        guard.ops.DeleteProcThreadAttributeList = nullptr;
    }
    HostLeftover leftover(c.bHostLeftover);
    ASSERT_TRUE(!c.bHostLeftover || leftover.hRead != nullptr);

    Collected got, gotOther;
    CollectingRunner runner(got, RF_KEEP_OBJECT);
    CollectingRunner other(gotOther, RF_KEEP_OBJECT);
    g_inside = InsideLaunch();
    g_inside.bIgnoreList = c.inherit == Inherit::ListIgnored;
    guard.ops.CreateProcessA = ObservedCreateProcess;
    if (c.bConcurrentLaunch)
    {
        g_inside.pSecond = &runner;
        g_inside.strSecond = Child("handles");
        // Behind the lock the second launch cannot get there: only wait long
        // enough that it would have.
        g_inside.dwWaitMs = c.inherit == Inherit::NoList ? TREE_KEPT_OUT_MS : TREE_END_BOUND_MS;
        g_inside.hSecondCreated = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_TRUE(Launched(other, Child("wait")));
        ASSERT_NE(nullptr, g_inside.hThread);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_inside.hThread, TREE_END_BOUND_MS));
        DWORD dwResult = 0;
        GetExitCodeThread(g_inside.hThread, &dwResult);
        CloseHandle(g_inside.hThread);
        CloseHandle(g_inside.hSecondCreated);
        ASSERT_EQ(DWORD(EXEC_OK), dwResult);
        // With the list the launches overlap; the fallback keeps them apart.
        EXPECT_EQ(c.inherit != Inherit::NoList, g_inside.bOverlapped);
    }
    else
    {
        ASSERT_TRUE(Launched(runner, Child("handles")));
    }
    ASSERT_TRUE(got.WaitEnd());
    EXPECT_EQ(c.pszExpected, got.Text());
    if (c.bConcurrentLaunch)
    {
        EXPECT_TRUE(other.IsReaderActive()) << "the other child runs on";
    }
    other.Kill();
}

INSTANTIATE_TEST_SUITE_P(
    Runner, Inheritance,
    ::testing::Values(InheritCase{"Alone", Inherit::List, false, false, "pipes 3\r\n"},
                      InheritCase{"BesideHostLeftover", Inherit::List, true, false, "pipes 3\r\n"},
                      InheritCase{"DuringAnotherLaunch", Inherit::List, false, true, "pipes 3\r\n"},
                      InheritCase{"FallbackDuringAnotherLaunch", Inherit::NoList, false, true, "pipes 3\r\n"},
                      // Controls: without the list the same child does see
                      // the leftover pipe and the other launch's three ends.
                      InheritCase{"ControlNoListSeesHostLeftover", Inherit::ListIgnored, true, false,
                                  "pipes 5\r\n"},
                      InheritCase{"ControlNoListSeesOtherLaunch", Inherit::ListIgnored, false, true,
                                  "pipes 6\r\n"}),
    [](const ::testing::TestParamInfo<InheritCase>& info) { return std::string(info.param.pszName); });

// --- Kill ends the tree ----------------------------------------------------------

enum class Holder
{
    Orphan,  // the helper starts a sleeping grandchild and exits; cmd.exe exits too
    Waited,  // cmd.exe waits for a child that sleeps for good
};

enum class Job
{
    Used,
    NotCreated,     // no job objects on this system
    NotAssignable,  // this process is in a job that allows no other
    // ... and lets a child leave it, or not: a host job emulated through the
    // platform layer, where only a child created outside it can be assigned.
    RefusedBreakawayAllowed,
    RefusedBreakawayForbidden,
};

struct HostJob
{
    bool bAllowsBreakaway = false;
    bool bLastLeft = false;  // the last child was created asking to leave the host's job
    int nCreated = 0;
};
HostJob g_hostJob;

BOOL WINAPI CreateOutsideHostJob(LPCSTR pszApp, LPSTR pszCmd, LPSECURITY_ATTRIBUTES pPsa, LPSECURITY_ATTRIBUTES pTsa,
                                 BOOL bInherit, DWORD dwFlags, LPVOID pEnv, LPCSTR pszDir, LPSTARTUPINFOA pSi,
                                 LPPROCESS_INFORMATION pPi)
{
    ++g_hostJob.nCreated;
    g_hostJob.bLastLeft = (dwFlags & CREATE_BREAKAWAY_FROM_JOB) != 0;
    // The emulated job stands in for the real one: the flag goes no further.
    return ::CreateProcessA(pszApp, pszCmd, pPsa, pTsa, bInherit, dwFlags & ~DWORD(CREATE_BREAKAWAY_FROM_JOB), pEnv,
                            pszDir, pSi, pPi);
}

void EmulateHostJob(PlatformOps& ops, bool bAllowsBreakaway)
{
    g_hostJob = HostJob();
    g_hostJob.bAllowsBreakaway = bAllowsBreakaway;
    ops.CreateProcessA = CreateOutsideHostJob;
    ops.IsProcessInJob = [](HANDLE, HANDLE, PBOOL pbInJob) TEST_WINAPI -> BOOL {
        *pbInJob = TRUE;
        return TRUE;
    };
    ops.QueryInformationJobObject = [](HANDLE hJob, JOBOBJECTINFOCLASS cls, LPVOID pInfo, DWORD,
                                       LPDWORD) TEST_WINAPI -> BOOL {
        if (hJob != nullptr || cls != JobObjectExtendedLimitInformation) return FALSE;
        auto* pLimits = static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(pInfo);
        *pLimits = JOBOBJECT_EXTENDED_LIMIT_INFORMATION();
        if (g_hostJob.bAllowsBreakaway) pLimits->BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
        return TRUE;
    };
    ops.AssignProcessToJobObject = [](HANDLE hJob, HANDLE hProcess) TEST_WINAPI -> BOOL {
        if (!g_hostJob.bLastLeft)
        {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        return ::AssignProcessToJobObject(hJob, hProcess);
    };
}

struct TreeCase
{
    const char* pszName;
    Holder holder;
    Job job;
    bool bDescendantEnds;
};

class KillTree : public ::testing::TestWithParam<TreeCase>
{
};

TEST_P(KillTree, EveryProcessOfTheRunEndsWithCode10)
{
    const TreeCase& c = GetParam();
    HandleCount handles;
    PlatformGuard guard;
    if (c.job == Job::NotCreated)
        guard.ops.CreateJobObjectA = [](LPSECURITY_ATTRIBUTES, LPCSTR) TEST_WINAPI -> HANDLE { return nullptr; };
    if (c.job == Job::NotAssignable)
        guard.ops.AssignProcessToJobObject = [](HANDLE, HANDLE) TEST_WINAPI -> BOOL {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        };
    if (c.job == Job::RefusedBreakawayAllowed || c.job == Job::RefusedBreakawayForbidden)
        EmulateHostJob(guard.ops, c.job == Job::RefusedBreakawayAllowed);
    ChildRecorder children(guard.ops);
    Collected got;
    // Destroyed only once Kill has returned: a Kill that hangs leaks it.
    auto* pRunner = new CollectingRunner(got, RF_KEEP_OBJECT);
    DWORD dwDescendant = 0;
    if (c.holder == Holder::Orphan)
    {
        ASSERT_TRUE(Launched(*pRunner, Child("grandchild 60000")));
        ASSERT_TRUE(got.WaitText("grandchild started "));
        std::string strText = got.Text();
        dwDescendant = std::strtoul(strText.c_str() + strText.find("started ") + 8, nullptr, 10);
    }
    else
    {
        ASSERT_TRUE(Launched(*pRunner, Child("sleep 600000")));
        dwDescendant = WaitForProcess(pRunner->m_dwProcessId, QUILLEX_TEST_CHILD);
    }
    WatchedProcess processor(pRunner->m_dwProcessId);
    WatchedProcess descendant(dwDescendant);
    ASSERT_TRUE(processor.Valid());
    ASSERT_TRUE(descendant.Valid());
    if (c.holder == Holder::Orphan)
    {
        // Only the grandchild holds the pipe now.
        ASSERT_TRUE(processor.EndsWithin(TREE_END_BOUND_MS));
        ASSERT_TRUE(pRunner->IsReaderActive());
    }

    ASSERT_TRUE(KillWithin(pRunner, TREE_KILL_BOUND_MS));
    EXPECT_FALSE(pRunner->IsReaderActive());
    ASSERT_TRUE(processor.EndsWithin(TREE_END_BOUND_MS));
    EXPECT_EQ(c.holder == Holder::Orphan ? 0u : 10u, processor.ExitCode());
    if (c.bDescendantEnds)
    {
        ASSERT_TRUE(descendant.EndsWithin(TREE_END_BOUND_MS));
        EXPECT_EQ(10u, descendant.ExitCode());
    }
    else
    {
        EXPECT_FALSE(descendant.EndsWithin(TREE_SURVIVES_MS)) << "without a job only cmd.exe is terminated";
    }
    if (c.job == Job::RefusedBreakawayAllowed)
    {
        // The first child, refused by the job, was ended before it ran; the
        // second, made outside the host's job, went into the run's job.
        EXPECT_EQ(2, g_hostJob.nCreated);
        EXPECT_TRUE(g_hostJob.bLastLeft);
    }
    if (c.job == Job::RefusedBreakawayForbidden)
    {
        EXPECT_EQ(1, g_hostJob.nCreated);
        EXPECT_FALSE(g_hostJob.bLastLeft);
    }
    EXPECT_TRUE(children.AllEndWith(c.holder == Holder::Orphan ? 0u : 10u));
    delete pRunner;
    EXPECT_EQ(1, got.DestroyCount());
    EXPECT_EQ(0, got.EndCount());
    EXPECT_EQ(0, handles.LeakedOnceSettled());
}

INSTANTIATE_TEST_SUITE_P(
    Runner, KillTree,
    ::testing::Values(TreeCase{"OrphanedGrandchildHoldingThePipe", Holder::Orphan, Job::Used, true},
                      TreeCase{"GrandchildThatNeverExits", Holder::Waited, Job::Used, true},
                      TreeCase{"NoJobObjectsTerminatesTheProcessor", Holder::Waited, Job::NotCreated, false},
                      TreeCase{"JobRefusedTerminatesTheProcessor", Holder::Waited, Job::NotAssignable, false},
                      TreeCase{"HostJobLetsTheChildLeave", Holder::Waited, Job::RefusedBreakawayAllowed, true},
                      TreeCase{"HostJobKeepsTheChild", Holder::Waited, Job::RefusedBreakawayForbidden, false}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.pszName); });

// --- A started program ---------------------------------------------------------

// Without /B, start gives the program a console of its own and returns, so
// the run ends by itself while the program runs on in the run's job.
struct StartCase
{
    const char* pszName;
    bool bKill;  // the command goes on waiting for input until it is killed
    bool bProgramSurvives;
};

class StartedProgram : public ::testing::TestWithParam<StartCase>
{
};

TEST_P(StartedProgram, ProgramOutlivesANormalEndButNotAKill)
{
    const StartCase& c = GetParam();
    SpacedFolder folder;
    ASSERT_TRUE(folder.Ready());
    HandleCount handles;
    Collected got;
    auto* pRunner = new CollectingRunner(got, RF_KEEP_OBJECT);
    std::string strLine = "start \"\" \"" + folder.Started() + "\" sleep 60000";
    if (c.bKill) strLine += " & " + Child("wait");
    ASSERT_TRUE(Launched(*pRunner, strLine));
    WatchedProcess program(WaitForProcess(0, folder.StartedName().c_str()));
    ASSERT_TRUE(program.Valid()) << "the started program does not run";

    if (c.bKill)
    {
        ASSERT_TRUE(KillWithin(pRunner, TREE_KILL_BOUND_MS));
    }
    else
    {
        ASSERT_TRUE(got.WaitEnd());
        EXPECT_FALSE(pRunner->IsReaderActive());
    }
    // Everything of the run, its job included, has been closed.
    EXPECT_EQ(0, handles.LeakedOnceSettled());
    if (c.bProgramSurvives)
    {
        // A job's kill is asynchronous: give one a moment to show.
        EXPECT_FALSE(program.EndsWithin(TREE_SURVIVES_MS)) << "closing the job ended the program";
    }
    else
    {
        ASSERT_TRUE(program.EndsWithin(TREE_END_BOUND_MS));
        EXPECT_EQ(10u, program.ExitCode());
    }
    delete pRunner;
}

INSTANTIATE_TEST_SUITE_P(Runner, StartedProgram,
                         ::testing::Values(StartCase{"NormalEnd", false, true}, StartCase{"Kill", true, false}),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                             return std::string(info.param.pszName);
                         });

// --- One-shot quoting ----------------------------------------------------------

const char TREE_TYPED_MARKER[] = "typed-line-done";

// The line typed into a persistent cmd.exe, and what it printed. The
// processor takes one line per read, so the marker line follows only once
// the line's output is there (or the wait for it gave up).
std::string TypedAtPrompt(const std::string& strLine, const std::string& strExpected)
{
    Collected got;
    CollectingRunner prompt(got, RF_KEEP_OBJECT | RF_PERSISTENT);
    std::string strWhy;
    if (ExecuteRetrying(prompt, "rem", &strWhy) != EXEC_OK) return "<prompt not started: " + strWhy + ">";
    prompt.SendInput((strLine + "\r\n").c_str());
    got.WaitText(strExpected, TREE_END_BOUND_MS);
    prompt.SendInput((std::string("echo ") + TREE_TYPED_MARKER + "\r\n").c_str());
    bool bMarker = got.WaitText(std::string(TREE_TYPED_MARKER) + "\r\n");
    std::string strText = got.Text();
    prompt.Kill();
    if (!bMarker) return strText + "<no marker>";
    return strText.substr(0, strText.find(TREE_TYPED_MARKER));
}

// "<exe>" is the helper child's copy in the folder with a space, "<bat>"
// the batch file there.
struct QuotingCase
{
    const char* pszName;
    const char* pszLine;
    const char* pszExpected;
};

class Quoting : public ::testing::TestWithParam<QuotingCase>
{
};

std::string Expand(std::string strLine, const SpacedFolder& folder)
{
    for (const auto& place : {std::make_pair(std::string("<exe>"), folder.ChildCopy()),
                              std::make_pair(std::string("<bat>"), folder.Batch())})
        for (size_t n = strLine.find(place.first); n != std::string::npos; n = strLine.find(place.first))
            strLine.replace(n, place.first.size(), place.second);
    return strLine;
}

TEST_P(Quoting, OneShotRunsAsTypedAtThePrompt)
{
    const QuotingCase& c = GetParam();
    SpacedFolder folder;
    ASSERT_TRUE(folder.Ready());
    const std::string strLine = Expand(c.pszLine, folder);
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT);
    ASSERT_TRUE(Launched(runner, strLine));
    ASSERT_TRUE(got.WaitEnd());
    EXPECT_EQ(c.pszExpected, got.Text()) << strLine;
    EXPECT_EQ(c.pszExpected, TypedAtPrompt(strLine, c.pszExpected)) << strLine;
}

INSTANTIATE_TEST_SUITE_P(
    Runner, Quoting,
    ::testing::Values(
        QuotingCase{"QuotedProgramAndLastArgument", "\"<exe>\" args \"x y\"", "[x y]\r\n"},
        QuotingCase{"QuotedProgramAndArguments", "\"<exe>\" args \"x y\" z", "[x y][z]\r\n"},
        QuotingCase{"AmpersandInQuotedArgument", "\"<exe>\" args \"a&b\"", "[a&b]\r\n"},
        QuotingCase{"EmptyQuotedArgument", "\"<exe>\" args \"\" \"q\"", "[][q]\r\n"},
        QuotingCase{"RedirectionAfterQuotes", "\"<exe>\" args \"a b\" 2>&1", "[a b]\r\n"},
        QuotingCase{"PipeIntoQuotedProgram", "echo x y| \"<exe>\" echo", "echo:x y\r\n"},
        QuotingCase{"OnlyAQuotedPath", "\"<bat>\"", "hi\r\n"},
        QuotingCase{"TwoCommands", "echo a & echo b", "a \r\nb\r\n"},
        QuotingCase{"AmpersandInQuotes", "echo \"x & y\"", "\"x & y\"\r\n"},
        QuotingCase{"EscapedCaretAmpersandParentheses", "echo 1^^2 ^& (3)", "1^2 & (3)\r\n"},
        QuotingCase{"GroupsAndEscapedParentheses", "(echo a) & echo ^(b^)", "a\r\n(b)\r\n"},
        QuotingCase{"QuotedComparison", "if \"a b\"==\"a b\" echo same", "same\r\n"}),
    [](const ::testing::TestParamInfo<QuotingCase>& info) { return std::string(info.param.pszName); });

}  // namespace
