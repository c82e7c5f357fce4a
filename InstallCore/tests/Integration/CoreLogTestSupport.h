#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Integration/core_log.h"
#include "etw-logging/etw-provider/etw_provider.h"
#include "etw-logging/etw-provider/log_event.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/tests/TraceTestSupport.h"

namespace InstallCore::testing {

inline const char* const kProductControlGuid = "31a271dd-cd97-4656-a065-33d1e400fbef";

// Puts both thresholds back when a test ends.
class ThresholdGuard {
public:
    ThresholdGuard() : threshold_(log_threshold.load()), sinkThreshold_(log_sink_threshold.load()) {}
    ~ThresholdGuard() {
        log_threshold.store(threshold_);
        log_sink_threshold.store(sinkThreshold_);
    }
    ThresholdGuard(const ThresholdGuard&) = delete;
    ThresholdGuard& operator=(const ThresholdGuard&) = delete;

private:
    std::uint8_t threshold_;
    std::int32_t sinkThreshold_;
};

// A fresh machine root with a session that enables the product's provider: what the log call sends lands in
// its file.
class LoggedSession {
public:
    // `below`: the machine root that far below the fresh folder (see TestMachineRoot).
    explicit LoggedSession(const std::filesystem::path& below = {}) : root_(below) {
        const auto control = platform::trace::GuidFromString(kProductControlGuid);
        session_.Enable(*control, 6, 0);
    }
    platform::DWORD StartResult() const { return session_.Result(); }
    std::filesystem::path File() const { return root_.Path() / "log.etl"; }
    const platform::testing::TestMachineRoot& Root() const { return root_; }

    // Every event so far, decoded.
    std::vector<etw_logging::v1::log_event> Events() {
        EXPECT_EQ(platform::trace::FlushTraceSession(L"log call"), platform::ERROR_SUCCESS);
        std::vector<etw_logging::v1::log_event> events;
        for (const auto& record : platform::trace::testing::ReadAllRecords(File())) {
            etw_logging::v1::log_event event;
            EXPECT_TRUE(etw_logging::v1::decode_log_event(record, event));
            events.push_back(event);
        }
        return events;
    }

    std::vector<std::string> Messages() {
        std::vector<std::string> messages;
        for (const auto& event : Events()) messages.push_back(event.message);
        return messages;
    }

private:
    platform::testing::TestMachineRoot root_;
    platform::trace::testing::ScopedSession session_{L"log call", root_.Path() / "log.etl"};
};

}  // namespace InstallCore::testing
