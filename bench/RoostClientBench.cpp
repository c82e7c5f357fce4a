// Settings read through the settings-service client: a caller thread's get_setting goes through the client's COM
// thread, the framed connection and the service's call thread, and back. Measured against a raw framed echo that
// makes the same crossings and nothing more: the caller hands a ready call frame to a relay thread (the COM thread's
// stand-in) through the same wake-ups the client's caller and COM thread use, the relay writes it to a stream
// socket and reads the reply frame an echo thread (the service's stand-in) sends back, and hands it to the caller.
// The two sides are interleaved sample by sample in one run, the side that goes first taking turns (goal: the
// client's call takes at most 4x the echo's time, ratio 0.25). Beside the times, the sleeps of the process's threads per call on each side: each hand-off
// between threads that is not caught while the woken thread still runs costs one, and on an idle virtual machine
// each such wake-up of another CPU costs tens of microseconds.
#include "roost-sdk/ctp/external_client_impl.h"
#include "roost-sdk/ctp/message_format.h"
#include "roost-sdk/testing/fake_settings_service.h"

#include "platform/com/ComFrame.h"
#include "platform/com/LocalSocket.h"
#include "platform/core/DirectWake.h"
#include "platform/testing/TestMachineRoot.h"

#include "bench/BenchProcess.h"
#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

constexpr const wchar_t* kSetting = L"bench.setting";

// The frames a get_setting round trip puts on the wire: the call with its three texts and the reply with the value.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> RoundTripFrames(std::size_t valueUnits) {
    ctp::detail::payload_writer payload;
    payload.u32(2);
    const ctp::detail::built_message message =
        ctp::detail::build_message(ctp::detail::client_get_setting, kSetting, payload.bytes(), 1, 1);
    platform::ComFrameWriter call = platform::ComFrameWriter::Call(1, platform::ComMethod::InvokeRpc);
    call.PutBstr(message.type.Get());
    platform::VARIANT data;
    data.vt = platform::VT_BSTR;
    data.bstrVal = message.data.Get();
    platform::VARIANT header;
    header.vt = platform::VT_BSTR;
    header.bstrVal = message.header.Get();
    call.PutVariant(data);
    call.PutVariant(header);
    const platform::UniqueBstr value = platform::UniqueBstr::FromView(std::wstring(valueUnits, L'v'));
    platform::ComFrameWriter reply = platform::ComFrameWriter::Reply(1, platform::S_OK);
    platform::VARIANT answer;
    answer.vt = platform::VT_BSTR;
    answer.bstrVal = value.Get();
    reply.PutVariant(answer);
    std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> frames;
    call.Finish(frames.first);
    reply.Finish(frames.second);
    return frames;
}

// One whole frame: its length prefix, then the body the prefix announces.
bool ReadFrame(int fd, std::vector<std::uint8_t>& frame) {
    std::uint8_t prefix[platform::kComFrameLengthBytes];
    std::size_t length = 0;
    if (!platform::ReadExact(fd, prefix, sizeof(prefix)) || !platform::ComFrameBodyLength(prefix, length)) return false;
    frame.resize(sizeof(prefix) + length);
    std::copy(std::begin(prefix), std::end(prefix), frame.begin());
    return platform::ReadExact(fd, frame.data() + sizeof(prefix), length);
}

// The reference's COM thread: takes one call frame at a time from the caller, sends it, reads the reply frame and
// hands it back. Like the client, the caller watches for its wake before sleeping and the relay sleeps until woken.
class EchoRelay {
public:
    explicit EchoRelay(int fd) : fd_(fd), thread_([this] { Run(); }) {}
    ~EchoRelay() {
        stop_.store(true, std::memory_order_release);
        work_.Wake();
        thread_.join();
    }
    EchoRelay(const EchoRelay&) = delete;
    EchoRelay& operator=(const EchoRelay&) = delete;

    // False when the connection ended or the reply was no whole frame.
    bool RoundTrip(const std::vector<std::uint8_t>& call, std::vector<std::uint8_t>& reply) {
        call_ = &call;
        reply_ = &reply;
        posted_.store(true, std::memory_order_release);
        work_.Wake();
        while (!answered_.exchange(false, std::memory_order_acq_rel)) done_.Wait(-1);
        return ok_;
    }

private:
    void Run() {
        for (;;) {
            while (!posted_.exchange(false, std::memory_order_acq_rel)) {
                if (stop_.load(std::memory_order_acquire)) return;
                work_.Wait(-1);
            }
            ok_ = platform::WriteAll(fd_, call_->data(), call_->size()) && ReadFrame(fd_, *reply_);
            answered_.store(true, std::memory_order_release);
            done_.Wake();
        }
    }

    const int fd_;
    platform::DirectWake work_{platform::DirectWake::Watch::Never};
    platform::DirectWake done_;
    std::atomic<bool> posted_{false};
    std::atomic<bool> answered_{false};
    std::atomic<bool> stop_{false};
    const std::vector<std::uint8_t>* call_ = nullptr;
    std::vector<std::uint8_t>* reply_ = nullptr;
    bool ok_ = false;
    std::thread thread_;
};

constexpr double kGoal = 0.25;

// How often this process's threads have gone to sleep so far: each thread hand-off that is not caught while the
// thread still runs costs one.
double ProcessSleeps() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_nvcsw);
}

// Arguments: the value's length in UTF-16 units, the calls timed per sample.
void BM_GetSettingAgainstRawEcho(benchmark::State& state) {
    const auto valueUnits = static_cast<std::size_t>(state.range(0));
    const auto callsPerSample = static_cast<int>(state.range(1));
    platform::testing::TestMachineRoot root;
    ctp::testing::fake_settings_service service;
    service.put_setting(kSetting, {2, std::vector<std::uint8_t>(valueUnits * 2, 'v')});
    ctp::external_client_impl client(0x0000770000000000ull);
    client.set_default_timeout(30'000);
    if (client.settings().get_wstring(kSetting).value.size() != valueUnits) {
        state.SkipWithError("the client did not reach the service");
        return;
    }

    const auto [callFrame, replyFrame] = RoundTripFrames(valueUnits);
    platform::UniqueFd near;
    platform::UniqueFd far;
    std::error_code error;
    if (!platform::MakeLocalStreamPair(near, far, error)) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::thread echo([&] {
        std::vector<std::uint8_t> in;
        while (ReadFrame(far.Get(), in) && platform::WriteAll(far.Get(), replyFrame.data(), replyFrame.size())) {
        }
    });
    std::optional<EchoRelay> relay(std::in_place, near.Get());

    qdx_bench::Series ours, reference;
    double ourSleeps = 0;
    double refSleeps = 0;
    std::vector<std::uint8_t> back;
    bool wrong = false;
    std::size_t iteration = 0;
    for (auto _ : state) {
        qdx_bench::RunBothInTurn(
            iteration++,
            [&] {
                const double sleeps = ProcessSleeps();
                qdx_bench::TimeInProcess(ours, [&] {
                    for (int i = 0; i < callsPerSample; ++i) {
                        auto read = client.settings().get_wstring(kSetting);
                        wrong = wrong || read.value.size() != valueUnits;
                        benchmark::DoNotOptimize(read);
                    }
                    return true;
                });
                ourSleeps += ProcessSleeps() - sleeps;
            },
            [&] {
                const double sleeps = ProcessSleeps();
                qdx_bench::TimeInProcess(reference, [&] {
                    for (int i = 0; i < callsPerSample; ++i) {
                        wrong = !relay->RoundTrip(callFrame, back) || back.size() != replyFrame.size() || wrong;
                    }
                    return true;
                });
                refSleeps += ProcessSleeps() - sleeps;
            });
        // Per call.
        for (qdx_bench::Series* side : {&ours, &reference}) {
            side->wall.back() /= callsPerSample;
            side->cpu.back() /= callsPerSample;
        }
    }
    relay.reset();
    platform::ShutdownLocalStream(near.Get());
    echo.join();
    if (wrong) {
        state.SkipWithError("a read came back with the wrong value or frame");
        return;
    }
    qdx_bench::ReportComparison(state, ours, reference, kGoal);
    const double calls = static_cast<double>(state.iterations()) * callsPerSample;
    state.counters["ours_sleeps_per_call"] = ourSleeps / calls;
    state.counters["ref_sleeps_per_call"] = refSleeps / calls;
    state.counters["call_frame_bytes"] = static_cast<double>(callFrame.size());
    state.counters["reply_frame_bytes"] = static_cast<double>(replyFrame.size());
}
BENCHMARK(BM_GetSettingAgainstRawEcho)
    ->Args({8, 200})
    ->Args({1024, 200})
    ->Args({65535, 100})
    ->Iterations(41)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
