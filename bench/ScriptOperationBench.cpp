// Calls from another thread into the script thread: an invoker queues an operation to the dispatcher's loop and
// the caller waits for it. The reference is the same hand-off through a minimal loop of our own: a mutex-guarded
// queue, an eventfd that wakes the loop, and a per-call completion the caller waits on. The comparison pins the
// caller and both loop threads to one CPU (the first this process may use): left to the scheduler, the two loops'
// threads land on different CPUs from run to run, next to other programs' work or not, and the ratio swung from
// 0.4 to 1.7. Batches of both alternate, each side first every other time, after a warm-up; medians of one batch,
// wall and CPU (goal: at most 1.5x the reference's time).
#include "JavaScript/JavaScriptHost/CScriptOperationDispatcher.h"
#include "JavaScript/JavaScriptHost/CScriptOperationInvoker.h"
#include "JavaScript/JavaScriptHost/IScriptOperation.h"
#include "JavaScript/JavaScriptHost/IScriptableObject.h"
#include "platform/filelock/FileLock.h"
#include "platform/native/Wait.h"
#include "platform/registry/RegistryChange.h"

#include "bench/BenchProcess.h"
#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace Corvane::Script;

// Adds one to its integer argument.
class Adder final : public IScriptableObject {
public:
    bool Execute(const wchar_t*, ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) override {
        result.Clear();
        result.value.intVal = argc > 0 ? argv[0].value.intVal + 1 : 0;
        result.type = ScriptVariableType_Int;
        return true;
    }
};

ScriptVariable Int(std::int32_t value) {
    ScriptVariable variable;
    variable.value.intVal = value;
    variable.type = ScriptVariableType_Int;
    return variable;
}

// The first CPU this process may run on, or -1 when that cannot be read.
int FirstAllowedCpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) return cpu;
    }
    return -1;
}

// Keeps the calling thread on `cpu` (nothing for -1); false when that was refused.
bool PinThisThread(int cpu) {
    if (cpu < 0) return true;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0;
}

void BM_InvokerCallWaitedFromAnotherThread(benchmark::State& state) {
    auto dispatcher = std::make_shared<CScriptOperationDispatcher>();
    platform::ManualResetEvent stop;
    std::thread loop([&] { dispatcher->Run(stop.Get()); });
    CScriptOperationInvoker invoker(std::make_shared<Adder>(), dispatcher);
    std::int32_t value = 0;
    for (auto _ : state) {
        std::shared_ptr<IScriptOperation> op;
        invoker.Invoke(L"Add", Int(value), op);
        ScriptVariable result;
        op->Wait(0xFFFFFFFFu, result);
        value = result.value.intVal;
    }
    stop.Set();
    loop.join();
    if (value != static_cast<std::int32_t>(state.iterations())) state.SkipWithError("a call was lost");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InvokerCallWaitedFromAnotherThread)->UseRealTime();

// The reference loop: the least a cross-thread call with a waited result needs.
class MinimalLoop {
public:
    struct Call {
        std::int32_t argument = 0;
        std::int32_t result = 0;
        bool done = false;
        std::mutex mutex;
        std::condition_variable finished;
    };

    explicit MinimalLoop(int cpu = -1)
        : wake_(platform::CreateNotificationEvent()), thread_([this, cpu] {
              PinThisThread(cpu);
              Run();
          }) {}
    ~MinimalLoop() {
        stop_.Set();
        thread_.join();
    }
    std::int32_t CallAndWait(std::int32_t argument) {
        auto call = std::make_shared<Call>();
        call->argument = argument;
        {
            std::scoped_lock lock(mutex_);
            queue_.push_back(call);
        }
        platform::SetNotificationEvent(wake_.Get());
        std::unique_lock lock(call->mutex);
        call->finished.wait(lock, [&] { return call->done; });
        return call->result;
    }

private:
    void Run() {
        const int handles[] = {stop_.Get(), wake_.Get()};
        while (platform::WaitForMultipleObjectsEx(2, handles, false, platform::INFINITE, false) ==
               platform::WAIT_OBJECT_0 + 1) {
            platform::ResetNotificationEvent(wake_.Get());
            while (true) {
                std::shared_ptr<Call> call;
                {
                    std::scoped_lock lock(mutex_);
                    if (queue_.empty()) break;
                    call = std::move(queue_.front());
                    queue_.pop_front();
                }
                {
                    std::scoped_lock lock(call->mutex);
                    call->result = call->argument + 1;
                    call->done = true;
                }
                call->finished.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::deque<std::shared_ptr<Call>> queue_;
    platform::UniqueFd wake_;
    platform::ManualResetEvent stop_;
    std::thread thread_;
};

void BM_MinimalLoopCallWaitedFromAnotherThread(benchmark::State& state) {
    MinimalLoop loop;
    std::int32_t value = 0;
    for (auto _ : state) value = loop.CallAndWait(value);
    if (value != static_cast<std::int32_t>(state.iterations())) state.SkipWithError("a call was lost");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MinimalLoopCallWaitedFromAnotherThread)->UseRealTime();

// Both hand-offs in turn on one CPU, in alternating batches so that both see the same load.
void BM_InvokerAgainstMinimalLoop(benchmark::State& state) {
    constexpr int kBatch = 64;
    constexpr int kWarmUpBatches = 8;
    const int cpu = FirstAllowedCpu();
    if (!PinThisThread(cpu)) return state.SkipWithError("the caller could not be pinned");
    auto dispatcher = std::make_shared<CScriptOperationDispatcher>();
    platform::ManualResetEvent stop;
    std::thread scriptThread([&] {
        PinThisThread(cpu);
        dispatcher->Run(stop.Get());
    });
    CScriptOperationInvoker invoker(std::make_shared<Adder>(), dispatcher);
    MinimalLoop loop(cpu);
    bool lost = false;
    const auto throughInvoker = [&] {
        for (int i = 0; i < kBatch; ++i) {
            std::shared_ptr<IScriptOperation> op;
            invoker.Invoke(L"Add", Int(i), op);
            ScriptVariable result;
            lost = lost || op->Wait(0xFFFFFFFFu, result) != 0 || result.value.intVal != i + 1;
        }
        return !lost;
    };
    const auto throughReference = [&] {
        for (int i = 0; i < kBatch; ++i) lost = lost || loop.CallAndWait(i) != i + 1;
        return !lost;
    };
    for (int i = 0; i < kWarmUpBatches; ++i) {
        throughInvoker();
        throughReference();
    }
    qdx_bench::Series invokerSeries;
    qdx_bench::Series referenceSeries;
    std::size_t iteration = 0;
    for (auto _ : state) {
        qdx_bench::RunBothInTurn(
            iteration++, [&] { qdx_bench::TimeInProcess(invokerSeries, throughInvoker); },
            [&] { qdx_bench::TimeInProcess(referenceSeries, throughReference); });
    }
    stop.Set();
    scriptThread.join();
    PinThisThread(-1);
    if (lost) return state.SkipWithError("a call was lost");
    qdx_bench::ReportComparison(state, invokerSeries, referenceSeries, 1 / 1.5);
    state.counters["pinned_cpu"] = cpu;
    state.SetItemsProcessed(state.iterations() * 2 * kBatch);
}
BENCHMARK(BM_InvokerAgainstMinimalLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
