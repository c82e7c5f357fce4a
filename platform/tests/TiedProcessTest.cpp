#include "ProcessTestPrograms.h"
#include "platform/process/Process.h"
#include "platform/processlist/AccountIds.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/testing/UserLeftovers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {
namespace tied_process_test {
namespace {

using namespace std::chrono_literals;
using testing::TestPipe;

// Polls in 10 ms steps, at most `rounds` times, until the uid has `count` live processes; the last count seen.
int AwaitLiveProcessesOf(std::uint32_t uid, int count, int rounds) {
    int seen = testing::LiveProcessesOf(uid);
    for (int round = 0; round < rounds && seen != count; ++round) {
        std::this_thread::sleep_for(10ms);
        seen = testing::LiveProcessesOf(uid);
    }
    return seen;
}

// A uid below the transient range that no account names and no process holds, so that counting its processes
// counts only the test's.
std::uint32_t UnusedUid() {
    constexpr std::uint32_t kFirst = 60000;
    constexpr std::uint32_t kSpan = 1000;
    const std::set<std::uint32_t> held = IdsHeldByProcesses(kFirst, kFirst + kSpan - 1);
    for (std::uint32_t i = 0; i < kSpan; ++i) {
        const std::uint32_t uid = kFirst + (static_cast<std::uint32_t>(::getpid()) + i) % kSpan;
        if (held.count(uid) == 0 && !IsKnownAccountId(uid)) return uid;
    }
    return 0;
}

enum class StarterEnd { Killed, Exits };

struct TieCase {
    const char* name;
    bool ownPidNamespace;
    std::vector<std::string> command;
    int processes;  // of the uid while the starter lives
    StarterEnd end;
};

class TiedProcess : public ::testing::TestWithParam<TieCase> {
protected:
    void SetUp() override {
        if (!IsPrivileged()) GTEST_SKIP() << "needs root: another uid, and a pid namespace";
        uid_ = UnusedUid();
        ASSERT_NE(uid_, 0u) << "no unused uid";
    }
    void TearDown() override {
        if (starter_.IsValid()) {
            starter_.Terminate();
            starter_.Wait(10s);
        }
        if (uid_ != 0) EndProcessesOfUser(uid_);
    }

    std::uint32_t uid_ = 0;
    Process starter_;
};

// A child started with endsWithThisProcess outlives the thread that asked for it (a pool's, say) but not its
// process, however that ends; with a pid namespace of its own, what it started goes with it.
TEST_P(TiedProcess, EndsWithTheProcessThatStartedItNotWithTheThread) {
    const TieCase& c = GetParam();
    TestPipe in;
    TestPipe out;
    ASSERT_TRUE(in.read && out.write);
    ProcessOptions options;
    options.arguments = {c.ownPidNamespace ? "1" : "0", std::to_string(uid_)};
    options.arguments.insert(options.arguments.end(), c.command.begin(), c.command.end());
    options.stdinFd = in.read.Get();
    options.stdoutFd = out.write.Get();
    std::error_code error;
    starter_ = Process::Start(testing::TestProgram("tied_starter"), options, error);
    ASSERT_TRUE(starter_.IsValid()) << error.message();
    in.read.Reset();
    out.write.Reset();

    char line[64] = {};
    const ssize_t got = ::read(out.read.Get(), line, sizeof line - 1);
    ASSERT_GT(got, 0);
    ASSERT_EQ(std::string(line).rfind("started ", 0), 0u) << line;
    // The thread that started it has been joined: the child and its own are there, and stay.
    ASSERT_EQ(AwaitLiveProcessesOf(uid_, c.processes, 1000), c.processes);
    for (int round = 0; round < 30; ++round) {
        std::this_thread::sleep_for(10ms);
        ASSERT_EQ(testing::LiveProcessesOf(uid_), c.processes) << "after " << round * 10 << " ms";
    }

    if (c.end == StarterEnd::Killed) {
        ASSERT_TRUE(starter_.Terminate());
    } else {
        in.write.Reset();
    }
    const ProcessWaitResult ended = starter_.Wait(10s);
    ASSERT_EQ(ended.status, ProcessWaitStatus::Finished);
    EXPECT_EQ(ended.signal, c.end == StarterEnd::Killed ? SIGKILL : 0);
    // Within 2 s nothing of the uid is left.
    EXPECT_EQ(AwaitLiveProcessesOf(uid_, 0, 200), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TiedProcess,
    ::testing::Values(
        TieCase{"AChildOfAKilledProcess", false, {"/bin/sleep", "300"}, 1, StarterEnd::Killed},
        TieCase{"AChildOfAProcessThatExits", false, {"/bin/sleep", "300"}, 1, StarterEnd::Exits},
        TieCase{"AChildAndItsOwnOfAKilledProcess", true, {"/bin/sh", "-c", "sleep 300 & sleep 300"}, 3,
                StarterEnd::Killed},
        TieCase{"AChildAndItsOwnOfAProcessThatExits", true, {"/bin/sh", "-c", "sleep 300 & sleep 300"}, 3,
                StarterEnd::Exits}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tied_process_test
}  // namespace platform
