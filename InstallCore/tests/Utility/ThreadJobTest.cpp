#include "InstallCore/src/Utility/ThreadJob.h"

#include "InstallCore/tests/Utility/ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using InstallCore::ThreadJob;
using InstallCore::ThreadJobState;
using InstallCore::testing::kWaitBound;

struct RunCase {
    const char* name;
    ThreadJob<void>::Function function;
    ThreadJobState expected;
};

class ThreadJobRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(ThreadJobRun, EndsInItsStateAndReleasesEveryWaiter) {
    ThreadJob<void> job(GetParam().function);
    EXPECT_EQ(job.State(), ThreadJobState::Queued);
    EXPECT_FALSE(job.WaitFor(std::chrono::milliseconds(0)));
    ASSERT_TRUE(job.TryClaim());
    EXPECT_EQ(job.State(), ThreadJobState::Running);
    EXPECT_FALSE(job.TryClaim());

    std::vector<std::thread> waiters;
    std::atomic<int> released{0};
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (job.WaitFor(kWaitBound)) ++released;
        });
    }
    job.Run();
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(released, 3);
    EXPECT_EQ(job.State(), GetParam().expected);
    EXPECT_TRUE(job.IsFinished());
    // A finished job lets late waiters through at once, any number of times.
    EXPECT_TRUE(job.WaitFor(std::chrono::milliseconds(0)));
    job.Wait();
    EXPECT_FALSE(job.TryClaim());
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ThreadJobRun,
    ::testing::Values(RunCase{"Returns", [] {}, ThreadJobState::Done},
                      RunCase{"ThrowsStandard", [] { throw std::runtime_error("no"); }, ThreadJobState::Failed},
                      RunCase{"ThrowsOther", [] { throw 7; }, ThreadJobState::Failed},
                      RunCase{"Empty", nullptr, ThreadJobState::Failed}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

TEST(ThreadJobTest, OfTwoThreadsRacingToClaimExactlyOneRunsTheJob) {
    constexpr int kRounds = 500;
    std::vector<std::atomic<int>> runs(kRounds);
    std::vector<std::shared_ptr<ThreadJob<void>>> jobs;
    for (int round = 0; round < kRounds; ++round) {
        jobs.push_back(std::make_shared<ThreadJob<void>>([&runs, round] { ++runs[round]; }));
    }
    // Both contenders meet at the barrier before every round, so each job is raced for afresh.
    std::barrier start(2);
    auto contender = [&] {
        for (int round = 0; round < kRounds; ++round) {
            start.arrive_and_wait();
            if (jobs[round]->TryClaim()) jobs[round]->Run();
        }
    };
    std::thread first(contender);
    std::thread second(contender);
    first.join();
    second.join();
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(runs[round], 1) << "round " << round;
        ASSERT_EQ(jobs[round]->State(), ThreadJobState::Done);
    }
}

}  // namespace
