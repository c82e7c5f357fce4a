// Records per second into the product's session as the session controller starts it (new-file mode, files
// rolling over at their size limit), from one thread and from four at once. A call below the threshold is the
// reference for one record (a floor, not the same work, so there is no goal): one thread's records against it in
// alternating batches.
#include <benchmark/benchmark.h>

#include "bench/BenchBatches.h"

#include <memory>
#include <string>

#include "Integration/core_log.h"
#include "etw-logging/etw-controller/etw_controller.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"
#include "platform/trace/TraceSession.h"

namespace {

// A machine root of its own with the product's session started by a controller.
class ControllerSession {
public:
    ControllerSession() {
        etw_logging::v1::session_settings settings = etw_logging::v1::default_session_settings();
        settings.log_folder = platform::Utf8ToWide((root_.Path() / "log").native());
        settings.legacy_mode = etw_logging::v1::legacy_mode_not_legacy;
        settings.watch_providers = false;
        settings.maximum_file_size_mb = 16;
        name_ = settings.session_name;
        controller_ = etw_logging::v1::make_etw_controller(&settings);
        started_ = controller_ && controller_->start().has_value() && controller_->has_session();
    }
    ~ControllerSession() {
        controller_.reset();
        platform::trace::StopTraceSession(name_);
    }
    bool Started() const { return started_; }
    void Flush() { platform::trace::FlushTraceSession(name_); }

private:
    platform::testing::TestMachineRoot root_;
    std::wstring name_;
    std::unique_ptr<etw_logging::v1::etw_controller> controller_;
    bool started_ = false;
};

std::unique_ptr<ControllerSession> g_session;

void BM_SessionRecordsFromThreads(benchmark::State& state) {
    if (state.thread_index() == 0) {
        log_threshold.store(3);
        g_session = std::make_unique<ControllerSession>();
    }
    const std::wstring text(200, L'r');
    std::int64_t value = 0;
    for (auto _ : state) {
        CORE_LOG(6, L"%lld %ls", static_cast<long long>(++value), text.c_str());
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        if (!g_session->Started()) state.SkipWithError("the session did not start");
        g_session->Flush();
        g_session.reset();
    }
}
BENCHMARK(BM_SessionRecordsFromThreads)->Threads(1)->Threads(4)->UseRealTime();

void BM_SessionRecordAgainstCallBelowThreshold(benchmark::State& state) {
    log_threshold.store(3);
    ControllerSession session;
    if (!session.Started()) {
        state.SkipWithError("the session did not start");
        return;
    }
    const std::wstring text(200, L'r');
    std::int64_t value = 0;
    qdx_bench::CompareBatches(
        state, 2000, [&] { CORE_LOG(6, L"%lld %ls", static_cast<long long>(++value), text.c_str()); },
        [&] {
            CORE_LOG(1, L"verbose detail %lld", static_cast<long long>(++value));
            benchmark::DoNotOptimize(value);
        },
        0);
    session.Flush();
}
BENCHMARK(BM_SessionRecordAgainstCallBelowThreshold)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(51);

}  // namespace

BENCHMARK_MAIN();
