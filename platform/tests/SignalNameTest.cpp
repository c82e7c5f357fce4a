#include "platform/process/SignalName.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace signal_name_test {
namespace {

struct NameCase {
    const char* name;
    int signal;
    std::string said;
};

class SignalNames : public ::testing::TestWithParam<NameCase> {};

// What ended a program is said as its users know it; a number no signal has, or a real-time signal, stays a number.
TEST_P(SignalNames, AreTheSystemsOrTheNumber) { EXPECT_EQ(platform::SignalName(GetParam().signal), GetParam().said); }

INSTANTIATE_TEST_SUITE_P(Cases, SignalNames,
                         ::testing::Values(NameCase{"Kill", SIGKILL, "SIGKILL"}, NameCase{"Abort", SIGABRT, "SIGABRT"},
                                           NameCase{"Segfault", SIGSEGV, "SIGSEGV"},
                                           NameCase{"Terminate", SIGTERM, "SIGTERM"},
                                           NameCase{"Interrupt", SIGINT, "SIGINT"}, NameCase{"None", 0, "signal 0"},
                                           NameCase{"RealTime", SIGRTMIN + 1, "signal " + std::to_string(SIGRTMIN + 1)},
                                           NameCase{"Unknown", 200, "signal 200"}, NameCase{"Negative", -3, "signal -3"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace signal_name_test
