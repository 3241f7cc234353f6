// The hidden console: both ways of finding its window, the desktop lock, and
// that a process with a standard error handle never allocates one.
#include <gtest/gtest.h>

#include <regex>

#include "helpers/winapi_lambda.h"
#include "runner/test_support.h"

namespace {

// What the replaced calls recorded. The replacements capture nothing, so they write to one global
// instance instead of to the test that installed them.
struct Seen
{
    std::vector<HWND> vecLocks;
    std::vector<std::pair<HWND, int>> vecShows;
    std::string strTitle;
    std::string strFound;
    std::vector<DWORD> vecSleeps;
    int nAllocs = 0;
};
Seen g_seen;

// Clears the record, then installs replacements that note each call and pass it on.
// LockWindowUpdate is the exception: it only reports success, so the real desktop is never locked
// by a test. A test that wants another behaviour for one of these calls must set it after Observe,
// or Observe overwrites it.
void Observe(PlatformOps& ops)
{
    g_seen = Seen();
    ops.LockWindowUpdate = [](HWND h) TEST_WINAPI -> BOOL {
        g_seen.vecLocks.push_back(h);
        return TRUE;
    };
    ops.ShowWindow = [](HWND h, int n) TEST_WINAPI -> BOOL {
        g_seen.vecShows.emplace_back(h, n);
        return ::ShowWindow(h, n);
    };
    ops.SetConsoleTitleA = [](LPCSTR psz) TEST_WINAPI -> BOOL {
        g_seen.strTitle = psz;
        return ::SetConsoleTitleA(psz);
    };
    ops.FindWindowA = [](LPCSTR pszClass, LPCSTR pszTitle) TEST_WINAPI -> HWND {
        // A null title is recorded as empty, since a std::string cannot be built from a null
        // pointer.
        g_seen.strFound = pszTitle ? pszTitle : "";
        return ::FindWindowA(pszClass, pszTitle);
    };
    ops.Sleep = [](DWORD ms) TEST_WINAPI {
        g_seen.vecSleeps.push_back(ms);
        ::Sleep(ms);
    };
    ops.AllocConsole = []() TEST_WINAPI -> BOOL {
        // Counts attempts, whether or not the allocation succeeds.
        ++g_seen.nAllocs;
        // Start from no console, as a dialog application does.
        ::FreeConsole();
        // Windows refuses a second console to a process that already has one, hence the
        // FreeConsole first.
        return ::AllocConsole();
    };
}

// Allocating a console points the standard handles at it, and freeing it
// leaves them pointing at nothing; the fixture puts the test process's own
// handles back so that later tests see the process as it started.
class HiddenConsole : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (int i = 0; i < 3; ++i) m_ahStd[i] = GetStdHandle(STD_IDS[i]);
    }
    void TearDown() override
    {
        // Before the handles are put back, because freeing the console would spoil them again.
        ReleaseHiddenConsole();
        EXPECT_FALSE(g_bConsoleAllocated);
        for (int i = 0; i < 3; ++i) SetStdHandle(STD_IDS[i], m_ahStd[i]);
    }
    static constexpr DWORD STD_IDS[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE m_ahStd[3] = {};
    // As a member it outlives TearDown, so the release there still goes through the test's
    // replacements.
    PlatformGuard guard;
};

TEST_F(HiddenConsole, WindowFoundThroughGetConsoleWindowIsHidden)
{
    Observe(guard.ops);
    ASSERT_TRUE(EnsureHiddenConsole());
    EXPECT_TRUE(g_bConsoleAllocated);
    ASSERT_EQ(1u, g_seen.vecShows.size());
    EXPECT_EQ(GetConsoleWindow(), g_seen.vecShows[0].first);
    EXPECT_EQ(SW_HIDE, g_seen.vecShows[0].second);
    EXPECT_TRUE(g_seen.strTitle.empty()) << "no title search when GetConsoleWindow exists";
    // One lock of the desktop, then the null window that unlocks it, and nothing after.
    EXPECT_EQ((std::vector<HWND>{GetDesktopWindow(), nullptr}), g_seen.vecLocks);
}

TEST_F(HiddenConsole, WithoutGetConsoleWindowTheBracedGuidTitleIsSearched)
{
    Observe(guard.ops);
    // Hides this one export; every other lookup gets its real answer.
    guard.ops.GetProcAddress = [](HMODULE h, LPCSTR psz) TEST_WINAPI -> FARPROC {
        return std::string(psz) == "GetConsoleWindow" ? nullptr : ::GetProcAddress(h, psz);
    };
    ASSERT_TRUE(EnsureHiddenConsole());
    // The whole title must match: 32 upper-case hex digits, four hyphens and two braces, 38
    // characters.
    EXPECT_TRUE(std::regex_match(g_seen.strTitle,
                                 std::regex("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}")))
        << g_seen.strTitle;
    EXPECT_EQ(g_seen.strTitle, g_seen.strFound);
    // A list of one element: a single sleep of 40 ms, not 40 sleeps.
    EXPECT_EQ(std::vector<DWORD>{40}, g_seen.vecSleeps);
    EXPECT_EQ((std::vector<HWND>{GetDesktopWindow(), nullptr}), g_seen.vecLocks);
}

TEST_F(HiddenConsole, FailedAllocationLeavesFlagClearAndDesktopUnlocked)
{
    Observe(guard.ops);
    // Replaces the counting version from Observe, so the test process also keeps the console it
    // has.
    guard.ops.AllocConsole = []() TEST_WINAPI -> BOOL { return FALSE; };
    EXPECT_FALSE(EnsureHiddenConsole());
    EXPECT_FALSE(g_bConsoleAllocated);
    EXPECT_TRUE(g_seen.vecShows.empty());
    EXPECT_EQ((std::vector<HWND>{GetDesktopWindow(), nullptr}), g_seen.vecLocks);
}

TEST_F(HiddenConsole, ExecuteWithoutConsoleAllocatesOnceAndLaunches)
{
    Observe(guard.ops);
    // No standard error handle until a console exists.
    guard.ops.GetStdHandle = [](DWORD n) TEST_WINAPI -> HANDLE {
        // The answer changes with the flag, so the second launch finds a handle and has no reason
        // to allocate again.
        return g_bConsoleAllocated ? ::GetStdHandle(n) : nullptr;
    };
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT | RF_NO_OEM);
    for (int i = 0; i < 2; ++i)
    {
        got.Reset();
        ASSERT_TRUE(Launched(runner, Child("hex 6f6b")));
        ASSERT_TRUE(got.WaitEnd());
        EXPECT_EQ("ok", got.Text());
    }
    EXPECT_EQ(1, g_seen.nAllocs);
}

TEST_F(HiddenConsole, StandardErrorOfAnyKindMeansNoAllocation)
{
    Observe(guard.ops);
    Collected got;
    CollectingRunner runner(got, RF_KEEP_OBJECT);
    // Signed, so that both null and INVALID_HANDLE_VALUE (-1) fail here; without a real handle the
    // test would prove nothing.
    ASSERT_GT(reinterpret_cast<LONG_PTR>(GetStdHandle(STD_ERROR_HANDLE)), 0);
    ASSERT_TRUE(Launched(runner, "echo x"));
    ASSERT_TRUE(got.WaitEnd());
    EXPECT_EQ(0, g_seen.nAllocs);
    EXPECT_FALSE(g_bConsoleAllocated);
}

}  // namespace
