#include "InstallCore/src/Utility/ThreadPool.h"

#include "InstallCore/tests/Utility/ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using InstallCore::ThreadJob;
using InstallCore::ThreadJobState;
using InstallCore::ThreadPool;
using InstallCore::testing::Counter;
using InstallCore::testing::Gate;
using InstallCore::testing::kWaitBound;
using InstallCore::testing::WaitUntil;
using JobHandle = std::shared_ptr<ThreadJob<void>>;

ThreadPool::ProcessorCountSource Processors(std::uint32_t count) {
    return [count] { return count; };
}

// One worker, so the order of runs is the order of the queue and a job that blocks holds back the rest.
ThreadPool SingleWorkerPool() {
    return ThreadPool(1, 0, false);
}

struct SizeCase {
    const char* name;
    std::uint32_t threadCount;
    std::uint32_t threadsPerProcessor;
    bool scale;
    std::uint32_t processors;
    std::uint32_t expectedWorkers;
};

class ThreadPoolSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ThreadPoolSize, StartsTheEffectiveNumberOfWorkers) {
    const SizeCase& c = GetParam();
    ThreadPool pool(c.threadCount, c.threadsPerProcessor, c.scale, Processors(c.processors));
    ASSERT_TRUE(pool.Start());
    EXPECT_TRUE(pool.IsRunning());
    EXPECT_EQ(pool.WorkerCount(), c.expectedWorkers);
    EXPECT_EQ(pool.ThreadCount(), c.expectedWorkers);
    EXPECT_TRUE(pool.Stop(true));
    EXPECT_FALSE(pool.IsRunning());
    EXPECT_EQ(pool.WorkerCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, ThreadPoolSize,
    ::testing::Values(SizeCase{"OneProcessor", 4, 2, true, 1, 4}, SizeCase{"TwoProcessors", 4, 2, true, 2, 4},
                      SizeCase{"EightProcessors", 4, 2, true, 8, 16},
                      SizeCase{"UnknownProcessorCount", 4, 2, true, 0, 4},
                      SizeCase{"ScalingOff", 3, 2, false, 8, 3}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

TEST(ThreadPoolTest, DefaultPoolHasAtLeastFourWorkers) {
    ThreadPool pool;
    ASSERT_TRUE(pool.Start());
    EXPECT_GE(pool.WorkerCount(), 4u);
}

TEST(ThreadPoolTest, NoWorkersConfiguredMeansNoStart) {
    ThreadPool pool(0, 2, false, Processors(8));
    EXPECT_FALSE(pool.Start());
    EXPECT_FALSE(pool.IsRunning());
    EXPECT_EQ(pool.WorkerCount(), 0u);
    EXPECT_EQ(pool.Enqueue([] {}), nullptr);
    EXPECT_FALSE(pool.Stop(true));
}

TEST(ThreadPoolTest, SecondStartFailsAndKeepsTheWorkers) {
    ThreadPool pool(2, 0, false);
    ASSERT_TRUE(pool.Start());
    EXPECT_FALSE(pool.Start());
    EXPECT_EQ(pool.WorkerCount(), 2u);
}

TEST(ThreadPoolTest, RunsJobsOffTheCallingThreadWithCopiesOfTheArguments) {
    ThreadPool pool;
    ASSERT_TRUE(pool.Start());
    std::mutex mutex;
    std::thread::id ranOn;
    std::string seen;
    std::string argument = "first";
    JobHandle job = pool.Enqueue(
        [&](const std::string& text) {
            std::scoped_lock lock(mutex);
            ranOn = std::this_thread::get_id();
            seen = text;
        },
        argument);
    argument = "changed";
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(job->WaitFor(kWaitBound));
    EXPECT_EQ(job->State(), ThreadJobState::Done);
    std::scoped_lock lock(mutex);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_EQ(seen, "first");
}

TEST(ThreadPoolTest, OneWorkerRunsJobsInArrivalOrder) {
    ThreadPool pool = SingleWorkerPool();
    ASSERT_TRUE(pool.Start());
    std::vector<int> order;  // written by the one worker only
    std::vector<JobHandle> jobs;
    for (int i = 0; i < 20; ++i) jobs.push_back(pool.Enqueue([&order, i] { order.push_back(i); }));
    ASSERT_TRUE(pool.Stop(true));
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPoolTest, FailingJobDoesNotStopTheWorker) {
    ThreadPool pool = SingleWorkerPool();
    ASSERT_TRUE(pool.Start());
    JobHandle failing = pool.Enqueue([] { throw std::runtime_error("handler failed"); });
    JobHandle next = pool.Enqueue([] {});
    ASSERT_TRUE(failing->WaitFor(kWaitBound));
    ASSERT_TRUE(next->WaitFor(kWaitBound));
    EXPECT_EQ(failing->State(), ThreadJobState::Failed);
    EXPECT_EQ(next->State(), ThreadJobState::Done);
}

// Stop runs on its own thread while the only worker is held; the test sees the stop begin through IsRunning.
class HeldPool {
public:
    HeldPool() {
        EXPECT_TRUE(pool_.Start());
        blocker_ = pool_.Enqueue([this] {
            entered_.Add();
            gate_.Wait();
        });
        EXPECT_TRUE(entered_.WaitFor(1));
    }
    ~HeldPool() {
        gate_.Open();
        if (stopper_.joinable()) stopper_.join();
    }
    ThreadPool& Pool() { return pool_; }
    const JobHandle& Blocker() const { return blocker_; }
    void StopInBackground(bool wait) {
        stopper_ = std::thread([this, wait] { stopResult_ = pool_.Stop(wait); });
        EXPECT_TRUE(WaitUntil([this] { return !pool_.IsRunning(); }));
    }
    bool ReleaseAndJoin() {
        gate_.Open();
        stopper_.join();
        return stopResult_;
    }

private:
    Counter entered_;
    Gate gate_;
    JobHandle blocker_;
    std::thread stopper_;
    std::atomic<bool> stopResult_{false};
    // Last, so it is destroyed (its worker joined) before the gate the blocking job waits on.
    ThreadPool pool_{1, 0, false};
};

TEST(ThreadPoolTest, StopWithWaitRunsEveryQueuedJobFirst) {
    HeldPool held;
    std::atomic<int> runs{0};
    std::vector<JobHandle> jobs;
    for (int i = 0; i < 10; ++i) jobs.push_back(held.Pool().Enqueue([&runs] { ++runs; }));
    EXPECT_EQ(held.Pool().QueuedJobCount(), 10u);
    held.StopInBackground(true);
    EXPECT_EQ(held.Pool().Enqueue([] {}), nullptr);
    EXPECT_TRUE(held.ReleaseAndJoin());
    EXPECT_EQ(runs, 10);
    for (const JobHandle& job : jobs) EXPECT_EQ(job->State(), ThreadJobState::Done);
    EXPECT_EQ(held.Pool().WorkerCount(), 0u);
}

TEST(ThreadPoolTest, StopWithoutWaitLeavesQueuedJobsForTheirHolders) {
    HeldPool held;
    std::atomic<int> runs{0};
    std::vector<JobHandle> jobs;
    for (int i = 0; i < 5; ++i) jobs.push_back(held.Pool().Enqueue([&runs] { ++runs; }));
    held.StopInBackground(false);
    EXPECT_TRUE(held.ReleaseAndJoin());
    // Stop returned only after the running job ended and the worker was joined.
    EXPECT_EQ(held.Blocker()->State(), ThreadJobState::Done);
    EXPECT_EQ(held.Pool().WorkerCount(), 0u);
    EXPECT_EQ(held.Pool().QueuedJobCount(), 5u);
    EXPECT_EQ(runs, 0);
    for (const JobHandle& job : jobs) EXPECT_EQ(job->State(), ThreadJobState::Queued);

    ASSERT_TRUE(jobs[0]->TryClaim());
    jobs[0]->Run();
    EXPECT_EQ(jobs[0]->State(), ThreadJobState::Done);
    EXPECT_EQ(runs, 1);
}

TEST(ThreadPoolTest, StoppedPoolRefusesJobsAndNeverRunsAgain) {
    ThreadPool pool(2, 0, false);
    ASSERT_TRUE(pool.Start());
    ASSERT_TRUE(pool.Stop(true));
    EXPECT_FALSE(pool.Stop(true));
    EXPECT_EQ(pool.Enqueue([] {}), nullptr);
    EXPECT_FALSE(pool.Start());
    EXPECT_FALSE(pool.IsRunning());
    EXPECT_EQ(pool.WorkerCount(), 0u);
}

TEST(ThreadPoolTest, DestroyingARunningPoolJoinsWorkersAndKeepsHeldJobsUsable) {
    std::atomic<int> runs{0};
    std::vector<JobHandle> jobs;
    {
        HeldPool held;
        for (int i = 0; i < 3; ++i) jobs.push_back(held.Pool().Enqueue([&runs] { ++runs; }));
        // HeldPool opens the gate before the pool is destroyed: the destructor stops without waiting.
    }
    for (const JobHandle& job : jobs) {
        if (job->TryClaim()) job->Run();
        EXPECT_EQ(job->State(), ThreadJobState::Done);
    }
    EXPECT_EQ(runs, 3);
}

TEST(ThreadPoolTest, ManyThreadsEnqueueingConcurrentlyEveryJobRunsOnce) {
    ThreadPool pool;
    ASSERT_TRUE(pool.Start());
    constexpr int kThreads = 8;
    constexpr int kJobsEach = 200;
    std::atomic<int> runs{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&] {
            for (int i = 0; i < kJobsEach; ++i) ASSERT_NE(pool.Enqueue([&runs] { ++runs; }), nullptr);
        });
    }
    for (std::thread& producer : producers) producer.join();
    ASSERT_TRUE(pool.Stop(true));
    EXPECT_EQ(runs, kThreads * kJobsEach);
}

struct FileTimeCase {
    const char* name;
    std::uint64_t fileTime;
    std::uint64_t milliseconds;
};

class FileTimeConversion : public ::testing::TestWithParam<FileTimeCase> {};

TEST_P(FileTimeConversion, GivesMillisecondsSince1970) {
    EXPECT_EQ(InstallCore::FileTimeToUnixMilliseconds(GetParam().fileTime), GetParam().milliseconds);
}

INSTANTIATE_TEST_SUITE_P(
    Dates, FileTimeConversion,
    ::testing::Values(FileTimeCase{"UnixEpoch", 116444736000000000ULL, 0},
                      FileTimeCase{"Year2000", 125911584000000000ULL, 946684800000ULL},
                      FileTimeCase{"SubMillisecondDropped", 125911584000009999ULL, 946684800000ULL},
                      FileTimeCase{"Before1970", 0, 0}),
    [](const ::testing::TestParamInfo<FileTimeCase>& info) { return info.param.name; });

TEST(NowMillisecondsTest, FollowsTheSystemClock) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    using std::chrono::system_clock;
    const auto before =
        static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    const std::uint64_t now = InstallCore::NowMilliseconds();
    const auto after =
        static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

}  // namespace
