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
        for (int nTry = 0;; ++nTry)
        {
            Collected got;
            auto* pRunner = new CollectingRunner(got, RF_NO_OEM);
            std::string strWhy;
            if (ExecuteRetrying(*pRunner, Child("flood"), &strWhy) != EXEC_OK)
            {
                delete pRunner;
                return strWhy;
            }
            // Once the flood runs its run never ends by itself. A run that ended
            // before the flood's output (cmd.exe did not start it) has taken its
            // runner with it: the runner must not be touched then.
            if (!got.WaitText("line 000010"))
            {
                got.WaitEnd(1000);
                if (got.EndCount() > 0)
                {
                    got.WaitEnd();  // its reader lets go of the runner and destroys it
                    const std::string strText = got.Text();
                    // Wine's cmd.exe says this when its own CreateProcess of the
                    // child fails (the transient failure one level down): the
                    // flood never started, and the cycle is tried once more.
                    if (nTry == 0 && ProcessorCouldNotStart(strText))
                    {
                        CountLaunchRetry("cmd.exe did not start the flood: " + strText.substr(0, strText.size() - 2));
                        continue;
                    }
                    return "the run ended by itself before the flood's output: \"" + strText + "\"";
                }
                pRunner->Kill();
                return "no output of the flood; text \"" + got.Text() + "\"";
            }
            pRunner->Kill();
            if (got.DestroyCount() != 1) return "destroyed " + std::to_string(got.DestroyCount());
            return std::string();
        }
    };
    for (int i = 0; i < 30; ++i) ASSERT_EQ("", Cycle());
    SIZE_T nWarm = PrivateBytes();
    for (int i = 0; i < 200; ++i) ASSERT_EQ("", Cycle()) << "cycle " << i;
    SIZE_T nAfter = PrivateBytes();
    EXPECT_EQ(0, handles.LeakedOnceSettled());
    EXPECT_LT(nAfter, nWarm + 4 * 1024 * 1024) << "memory grew from " << nWarm << " to " << nAfter;
}

}  // namespace
