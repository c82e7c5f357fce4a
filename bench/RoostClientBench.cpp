// Settings read through the settings-service client: a caller thread's get_setting goes through the client's
// connection thread, the framed connection and the service's call thread, and back. Measured in the same run
// against a plain echo of frames of the same sizes between two threads over a stream socket, as a ratio (goal:
// the client within 4x of the echo).
#include "roost-sdk/ctp/external_client_impl.h"
#include "roost-sdk/ctp/message_format.h"
#include "roost-sdk/testing/fake_settings_service.h"

#include "platform/ComFrame.h"
#include "platform/LocalSocket.h"
#include "platform/testing/TestMachineRoot.h"

#include <benchmark/benchmark.h>

#include <chrono>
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

void BM_GetSettingAgainstRawEcho(benchmark::State& state) {
    const auto valueUnits = static_cast<std::size_t>(state.range(0));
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
        std::vector<std::uint8_t> in(callFrame.size());
        while (platform::ReadExact(far.Get(), in.data(), in.size()) &&
               platform::WriteAll(far.Get(), replyFrame.data(), replyFrame.size())) {
        }
    });

    using clock = std::chrono::steady_clock;
    clock::duration throughClient{};
    clock::duration rawEcho{};
    std::vector<std::uint8_t> back(replyFrame.size());
    for (auto _ : state) {
        const auto start = clock::now();
        auto read = client.settings().get_wstring(kSetting);
        const auto middle = clock::now();
        platform::WriteAll(near.Get(), callFrame.data(), callFrame.size());
        platform::ReadExact(near.Get(), back.data(), back.size());
        const auto end = clock::now();
        benchmark::DoNotOptimize(read);
        throughClient += middle - start;
        rawEcho += end - middle;
    }
    platform::ShutdownLocalStream(near.Get());
    echo.join();

    const double seconds = std::chrono::duration<double>(throughClient).count();
    const double rawSeconds = std::chrono::duration<double>(rawEcho).count();
    const auto rounds = static_cast<double>(state.iterations());
    state.counters["client_per_s"] = seconds > 0 ? rounds / seconds : 0;
    state.counters["echo_per_s"] = rawSeconds > 0 ? rounds / rawSeconds : 0;
    state.counters["client_over_echo"] = rawSeconds > 0 ? seconds / rawSeconds : 0;
}
BENCHMARK(BM_GetSettingAgainstRawEcho)->Arg(8)->Arg(1024)->Arg(65535)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
