// Many launch, flood and kill cycles: nothing leaks. In an executable of its
// own, so that the process churn it causes under Wine is over before other
// tests start their children.
#include <gtest/gtest.h>
#include <windows.h>

#include <psapi.h>

#include "runner/test_support.h"

namespace {

TEST(Kill, ManyLaunchFloodKillCyclesLeakNothing)
{
    HandleCount handles;
    auto PrivateBytes = [] {
        PROCESS_MEMORY_COUNTERS_EX pmc = {};
        pmc.cb = sizeof(pmc);
        K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof(pmc));
        return pmc.PrivateUsage;
    };
    // Returns what went wrong, or an empty text.
    auto Cycle = []() -> std::string {
        Collected got;
        auto* pRunner = new CollectingRunner(got, RF_NO_OEM);
        std::string strWhy;
        if (ExecuteRetrying(*pRunner, Child("flood"), &strWhy) != EXEC_OK)
        {
            delete pRunner;
            return strWhy;
        }
        bool bOutput = got.WaitText("line 000010");
        int nEnds = got.EndCount();
        pRunner->Kill();
        if (!bOutput) return "no output; ends " + std::to_string(nEnds) + ", text " + got.Text();
        if (got.DestroyCount() != 1) return "destroyed " + std::to_string(got.DestroyCount());
        return std::string();
    };
    for (int i = 0; i < 30; ++i) ASSERT_EQ("", Cycle());
    SIZE_T nWarm = PrivateBytes();
    for (int i = 0; i < 200; ++i) ASSERT_EQ("", Cycle()) << "cycle " << i;
    SIZE_T nAfter = PrivateBytes();
    EXPECT_EQ(0, handles.LeakedOnceSettled());
    EXPECT_LT(nAfter, nWarm + 4 * 1024 * 1024) << "memory grew from " << nWarm << " to " << nAfter;
}

}  // namespace
