#pragma once

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace AnalyticsCore::testing {

// Every log line of the test, verbose lines included, from a trace session of the test's own machine root.
class AnalyticsTestLog {
public:
    AnalyticsTestLog() {
        EXPECT_EQ(session_.StartResult(), platform::ERROR_SUCCESS);
        log_enable_verbose();
    }

    std::vector<std::string> Lines() { return session_.Messages(); }

    // How many lines contain `text`.
    int Count(const std::string& text) {
        int count = 0;
        for (const std::string& line : Lines()) {
            if (line.find(text) != std::string::npos) ++count;
        }
        return count;
    }
    bool Has(const std::string& text) { return Count(text) > 0; }

    std::string Dump() {
        std::string text;
        for (const std::string& line : Lines()) text += line + "\n";
        return text;
    }

    const platform::testing::TestMachineRoot& Root() const { return session_.Root(); }

private:
    InstallCore::testing::ThresholdGuard thresholds_;
    InstallCore::testing::LoggedSession session_;
};

}  // namespace AnalyticsCore::testing
