// Event delivery through the thread pool (events per second from trigger to handler) and the cost the pool adds
// to one job: a job's round trip through the pool against the same job run inline on the calling thread, in
// alternating batches (the inline run is the floor, not the same work, so there is no goal).
#include "InstallCore/src/DataModel/EventManager.h"
#include "InstallCore/src/Utility/ThreadPool.h"

#include "bench/BenchBatches.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kBatch = 1000;

// Counts finished work and lets the benchmark thread sleep until a target is reached.
class Completion {
public:
    void Add() {
        if (done_.fetch_add(1) + 1 >= target_.load()) done_.notify_all();
    }
    void Expect(std::int64_t more) { target_.fetch_add(more); }
    void Wait() {
        const std::int64_t target = target_.load();
        for (std::int64_t seen = done_.load(); seen < target; seen = done_.load()) done_.wait(seen);
    }

private:
    std::atomic<std::int64_t> done_{0};
    std::atomic<std::int64_t> target_{0};
};

// One job at a time: enqueue, then wait until a worker has run it (wake-up latency included), against claiming and
// running the same job on this thread.
void BM_PoolJobRoundTripAgainstInline(benchmark::State& state) {
    InstallCore::ThreadPool pool;
    pool.Start();
    std::int64_t runs = 0;
    qdx_bench::CompareBatches(
        state, 200,
        [&pool, &runs] {
            auto job = pool.Enqueue([&runs] { ++runs; });
            job->Wait();
        },
        [&runs] {
            InstallCore::ThreadJob<void> job([&runs] { ++runs; });
            if (job.TryClaim()) job.Run();
        },
        0);
    benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_PoolJobRoundTripAgainstInline)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(201);

// Batches of jobs: the throughput of the queue with every worker busy.
void BM_PoolJobThroughput(benchmark::State& state) {
    InstallCore::ThreadPool pool;
    pool.Start();
    Completion completion;
    for (auto _ : state) {
        completion.Expect(kBatch);
        for (std::int64_t i = 0; i < kBatch; ++i) pool.Enqueue([&completion] { completion.Add(); });
        completion.Wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PoolJobThroughput)->UseRealTime();

// Triggers of one name with range(0) listeners, until every delivery has run on the pool.
void BM_EventDelivery(benchmark::State& state) {
    const auto listeners = static_cast<std::int64_t>(state.range(0));
    InstallCore::ThreadPool pool;
    pool.Start();
    InstallCore::EventManager events(pool);
    Completion completion;
    std::vector<InstallCore::EventManager::ListenerHandle> handles;
    for (std::int64_t i = 0; i < listeners; ++i) {
        handles.push_back(events.Subscribe("Install.Progress", [&completion](const std::wstring&) { completion.Add(); }));
    }
    const std::wstring payload = L"{\"percent\":42}";
    for (auto _ : state) {
        completion.Expect(kBatch * listeners);
        for (std::int64_t i = 0; i < kBatch; ++i) events.Trigger("Install.Progress", payload);
        completion.Wait();
    }
    events.WaitForJobs();
    state.SetItemsProcessed(state.iterations() * kBatch * listeners);
    state.counters["events_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventDelivery)->Arg(1)->Arg(4)->UseRealTime();

// A trigger nobody listens to: one lookup under the lock.
void BM_TriggerWithoutListeners(benchmark::State& state) {
    InstallCore::ThreadPool pool;
    pool.Start();
    InstallCore::EventManager events(pool);
    const std::wstring payload = L"{}";
    for (auto _ : state) benchmark::DoNotOptimize(events.Trigger("Nobody.Listens", payload));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TriggerWithoutListeners);

// Triggers while the only worker is held, so every delivery stays pending: the cost per trigger must not grow with the
// range(0) deliveries already waiting (pruning looks at pending jobs only as the list doubles).
void BM_TriggerWithPendingDeliveries(benchmark::State& state) {
    const auto pending = static_cast<std::int64_t>(state.range(0));
    InstallCore::ThreadPool pool(1, 0, false);
    pool.Start();
    std::atomic<bool> release{false};
    pool.Enqueue([&release] {
        while (!release.load()) release.wait(false);
    });
    InstallCore::EventManager events(pool);
    auto handle = events.Subscribe("Flow.Step", [](const std::wstring&) {});
    const std::wstring payload = L"{}";
    for (std::int64_t i = 0; i < pending; ++i) events.Trigger("Flow.Step", payload);
    for (auto _ : state) benchmark::DoNotOptimize(events.Trigger("Flow.Step", payload));
    state.SetItemsProcessed(state.iterations());
    release = true;
    release.notify_all();
    pool.Stop(true);
}
BENCHMARK(BM_TriggerWithPendingDeliveries)->Arg(1000)->Arg(100000)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
