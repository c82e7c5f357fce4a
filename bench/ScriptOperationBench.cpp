// Calls from another thread into the script thread: an invoker queues an operation to the dispatcher's loop and
// the caller waits for it. The reference is the same hand-off through a minimal loop of our own: a mutex-guarded
// queue, an eventfd that wakes the loop, and a per-call completion the caller waits on. Both run in one process, so
// their ratio (goal: at most 1.5) holds on a busy machine too.
#include "JavaScript/JavaScriptHost/CScriptOperationDispatcher.h"
#include "JavaScript/JavaScriptHost/CScriptOperationInvoker.h"
#include "JavaScript/JavaScriptHost/IScriptOperation.h"
#include "JavaScript/JavaScriptHost/IScriptableObject.h"
#include "platform/FileLock.h"
#include "platform/RegistryChange.h"
#include "platform/Wait.h"

#include <benchmark/benchmark.h>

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

    MinimalLoop() : wake_(platform::CreateNotificationEvent()), thread_([this] { Run(); }) {}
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

// Both hand-offs in turn, batch by batch: "ratio" is the invoker's time per call over the reference's.
void BM_InvokerAgainstMinimalLoop(benchmark::State& state) {
    constexpr int kBatch = 256;
    auto dispatcher = std::make_shared<CScriptOperationDispatcher>();
    platform::ManualResetEvent stop;
    std::thread scriptThread([&] { dispatcher->Run(stop.Get()); });
    CScriptOperationInvoker invoker(std::make_shared<Adder>(), dispatcher);
    MinimalLoop loop;
    std::chrono::duration<double> invokerTime{0};
    std::chrono::duration<double> referenceTime{0};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            std::shared_ptr<IScriptOperation> op;
            invoker.Invoke(L"Add", Int(i), op);
            ScriptVariable result;
            op->Wait(0xFFFFFFFFu, result);
        }
        const auto middle = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(loop.CallAndWait(i));
        const auto end = std::chrono::steady_clock::now();
        invokerTime += middle - start;
        referenceTime += end - middle;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    stop.Set();
    scriptThread.join();
    state.counters["ratio"] = referenceTime.count() > 0 ? invokerTime.count() / referenceTime.count() : 0;
    state.SetItemsProcessed(state.iterations() * 2 * kBatch);
}
BENCHMARK(BM_InvokerAgainstMinimalLoop)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
