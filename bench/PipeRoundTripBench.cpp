// A page message's round trip over the installer pipe (UI host's flow proxy -> pipe -> installer's presenter proxy
// -> pipe -> UI host's presenter) against a raw SOCK_SEQPACKET echo of messages of the same sizes with the same
// thread hand-offs, interleaved in one run (goal: ratio at least 0.8). The first benchmark echoes the message in the
// installer; the second has the installer's page-driven flow answer it through the page bridge (a setting read), as
// a page's request is answered in a real run.
#include "InstallCore/src/NamedPipeIPC/NamedPipeServer.h"
#include "InstallCore/src/UIProxy/FlowProxy.h"
#include "InstallCore/src/UIProxy/PresenterProxy.h"
#include "InstallCore/src/UIProxy/ProxyMessage.h"
#include "InstallCore/src/UIProxy/ScriptCommandPayload.h"
#include "bench/BenchProcess.h"
#include "bench/BenchTiming.h"
#include "platform/filelock/FileLock.h"
#include "platform/ipc/PipesFolder.h"
#include "platform/ipc/SeqPacketSocket.h"
#include "platform/process/ProcessInfo.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/testing/TestMachineRoot.h"
#include "InstallCore/src/DataModel/ResourceManager.h"
#include "InstallCore/src/DataModel/SettingManager.h"
#include "InstallCore/src/DataModel/SettingParser.h"
#include "QDXInstaller/src/Common/InstallerTelemetry.h"
#include "QDXInstaller/src/Flows/WebViewAppController.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr wchar_t kRequest[] =
    L"{\"type\":\"request\",\"sender\":\"page\",\"category\":\"setting\",\"action\":\"get\",\"id\":\"17\","
    L"\"param\":\"{\\\"name\\\":\\\"Installer.ActiveScreen\\\"}\"}";

class AnyImage : public InstallCore::NamedPipeSystemAPI {
public:
    std::uint32_t ValidateFile(int, const std::wstring&) override { return 0; }
};

// Counts the answers that reach the UI host's presenter; keeps the first one's call.
class CountingPresenter : public InstallCore::IWebViewPresenter {
public:
    void Minimize() override {}
    void Exit() override {}
    void InvokeScriptAsync(const wchar_t* function, const wchar_t* const* arguments, std::int32_t count) override {
        {
            std::scoped_lock lock(lock_);
            if (answers_++ == 0) {
                function_ = function;
                for (std::int32_t i = 0; i < count; ++i) arguments_.emplace_back(arguments[i]);
            }
        }
        changed_.notify_one();
    }
    // The wire size of the first answer's message.
    std::size_t FirstAnswerBytes() {
        std::scoped_lock lock(lock_);
        std::vector<const wchar_t*> pointers;
        for (const std::wstring& argument : arguments_) pointers.push_back(argument.c_str());
        const InstallCore::ScriptCommandPayload payload(function_, pointers.data(),
                                                        static_cast<unsigned>(pointers.size()));
        return InstallCore::ProxyMessage::Build(InstallCore::ProxyMessage::kInvokeScriptAsync, payload.ToString(),
                                                InstallCore::ProxyMessage::Direction::ToHost)
            .bytes.size();
    }
    void EnableClose(bool) override {}
    void WaitFor(std::uint64_t count) {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return answers_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t answers_ = 0;
    std::wstring function_;
    std::vector<std::wstring> arguments_;
};

// The installer's flow: answers every page message with a page function call carrying it back.
class EchoFlow : public InstallCore::IWebViewFlow {
public:
    void Start() override {}
    bool GetResource(const wchar_t*, const std::uint8_t*&, std::uint32_t&) override { return false; }
    void Reserved(void*) override {}
    bool GetString(const wchar_t*, wchar_t*&) override { return false; }
    void FreeString(wchar_t*) override {}
    void ScriptNotify(const wchar_t* message) override {
        const wchar_t* arguments[] = {message};
        if (presenter != nullptr) presenter->InvokeScriptAsync(L"processMessage", arguments, 1);
    }
    void ReleasePresenter() override { presenter = nullptr; }
    InstallCore::IWebViewPresenter* presenter = nullptr;
};

class EchoController : public InstallCore::IWebViewAppController {
public:
    explicit EchoController(EchoFlow& flow) : flow_(flow) {}
    bool IsSilentMode() override { return false; }
    bool IsRightToLeft() override { return false; }
    bool IsDevToolsEnabled() override { return false; }
    InstallCore::IWebViewFlow* GetFlow(InstallCore::IWebViewPresenter* presenter) override {
        flow_.presenter = presenter;
        return &flow_;
    }
    void SetAppError(std::int32_t) override {}
    std::int32_t GetAppError() override { return 0; }
    void GetWindowSize(std::int32_t& width, std::int32_t& height) override { width = height = 0; }
    const wchar_t* GetWorkingDirectory() override { return L"/tmp"; }
    bool IsReskinEnabled() override { return false; }

private:
    EchoFlow& flow_;
};

// The reference: a raw SOCK_SEQPACKET echo with the pipe's thread hand-offs. The caller sends the request bytes; an
// echo thread answers with the answer's bytes (the installer's pipe thread); a reader thread takes the answer and
// wakes the caller (the UI host's pipe thread).
class RawEcho {
public:
    explicit RawEcho(std::size_t answerBytes) : answer_(answerBytes, 'a') {
        std::error_code error;
        const platform::UniqueFd folder = platform::OpenPipesFolder(error);
        const platform::UniqueFd listening = platform::ListenSeqPacket(folder.Get(), "raw-echo", 0, error);
        client_ = platform::ConnectSeqPacket(folder.Get(), "raw-echo", error);
        server_ = platform::AcceptSeqPacket(listening.Get(), error);
        platform::RemoveSocketFile(folder.Get(), "raw-echo");
        echo_ = std::thread([this] { Echo(); });
        reader_ = std::thread([this] { Read(); });
    }
    ~RawEcho() {
        stop_.Set();
        echo_.join();
        reader_.join();
    }
    bool Ready() const { return client_.IsValid() && server_.IsValid(); }

    void RoundTrip(const std::vector<std::uint8_t>& request) {
        std::error_code error;
        platform::SendMessage(client_.Get(), request.data(), request.size(), error);
        std::unique_lock lock(lock_);
        const std::uint64_t wanted = ++sent_;
        changed_.wait(lock, [&] { return answers_ >= wanted; });
    }

private:
    void Echo() {
        std::vector<std::uint8_t> message;
        std::error_code error;
        for (;;) {
            if ((platform::WaitForSocket(server_.Get(), -1, stop_.Get(), -1, error) & 1) == 0) return;
            if (platform::ReceiveMessage(server_.Get(), message, platform::kSeqPacketMessageLimit, error) ==
                platform::MessageStatus::Done) {
                platform::SendMessage(server_.Get(), answer_.data(), answer_.size(), error);
            }
        }
    }
    void Read() {
        std::vector<std::uint8_t> message;
        std::error_code error;
        for (;;) {
            if ((platform::WaitForSocket(client_.Get(), -1, stop_.Get(), -1, error) & 1) == 0) return;
            if (platform::ReceiveMessage(client_.Get(), message, platform::kSeqPacketMessageLimit, error) ==
                platform::MessageStatus::Done) {
                {
                    std::scoped_lock lock(lock_);
                    ++answers_;
                }
                changed_.notify_one();
            }
        }
    }

    const std::vector<std::uint8_t> answer_;
    platform::UniqueFd client_;
    platform::UniqueFd server_;
    platform::ManualResetEvent stop_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t sent_ = 0;
    std::uint64_t answers_ = 0;
    std::thread echo_;
    std::thread reader_;
};

// Round trips per sample; each benchmark iteration times one sample of ours and one of the reference, the side that
// goes first taking turns.
constexpr int kRoundTripsPerSample = 200;
constexpr double kGoal = 0.8;

// A page request from the UI host's flow proxy until its answer reaches the UI host's presenter, against the raw
// echo of messages of the same sizes, interleaved sample by sample. Reported per round trip.
void TimeRoundTrips(benchmark::State& state, InstallCore::IWebViewAppController& controller) {
    InstallCore::PresenterProxy proxy(&controller, L"", L"", false, std::make_shared<AnyImage>());
    proxy.Server().Init([&](std::uint8_t id, InstallCore::MoveVector<unsigned char> bytes) {
                            return proxy.OnMessage(id, std::move(bytes));
                        },
                        [](std::uint8_t, std::uint32_t) {}, [](std::uint8_t) {});
    proxy.Server().ExpectClient({platform::CurrentProcessId(), platform::CurrentCredentials().uid, -1});
    proxy.Server().Start();
    const std::wstring id = proxy.Server().GetPipeId();
    CountingPresenter presenter;
    InstallCore::FlowProxy host(id, nullptr,
                                InstallCore::PeerIdentity{platform::CurrentProcessId(),
                                                          platform::CurrentCredentials().uid, -1});
    host.SetPresenter(&presenter);
    host.Connect();
    proxy.Server().WaitForNextPipeId(id, std::chrono::seconds(20));

    // One round trip first: the answer's wire size sizes the reference's answer.
    host.ScriptNotify(kRequest);
    presenter.WaitFor(1);
    const std::size_t requestBytes =
        InstallCore::ProxyMessage::Build(InstallCore::ProxyMessage::kScriptNotify, kRequest,
                                         InstallCore::ProxyMessage::Direction::ToInstaller)
            .bytes.size();
    const std::size_t answerBytes = presenter.FirstAnswerBytes();
    RawEcho raw(answerBytes);
    if (!raw.Ready()) {
        state.SkipWithError("no raw echo socket");
        return;
    }
    const std::vector<std::uint8_t> request(requestBytes, 'r');

    qdx_bench::Series ours, reference;
    std::uint64_t answers = 1;
    std::size_t iteration = 0;
    for (auto _ : state) {
        qdx_bench::RunBothInTurn(
            iteration++,
            [&] {
                qdx_bench::TimeInProcess(ours, [&] {
                    for (int i = 0; i < kRoundTripsPerSample; ++i) {
                        host.ScriptNotify(kRequest);
                        presenter.WaitFor(++answers);
                    }
                    return true;
                });
            },
            [&] {
                qdx_bench::TimeInProcess(reference, [&] {
                    for (int i = 0; i < kRoundTripsPerSample; ++i) raw.RoundTrip(request);
                    return true;
                });
            });
        // Per round trip.
        for (qdx_bench::Series* side : {&ours, &reference}) {
            side->wall.back() /= kRoundTripsPerSample;
            side->cpu.back() /= kRoundTripsPerSample;
        }
    }
    host.Client().Stop();
    proxy.Server().Stop();
    qdx_bench::ReportComparison(state, ours, reference, kGoal);
    state.counters["request_bytes"] = static_cast<double>(requestBytes);
    state.counters["answer_bytes"] = static_cast<double>(answerBytes);
}

void BM_PageMessageRoundTripOverThePipe(benchmark::State& state) {
    platform::testing::TestMachineRoot root;
    EchoFlow flow;
    EchoController controller(flow);
    TimeRoundTrips(state, controller);
}
BENCHMARK(BM_PageMessageRoundTripOverThePipe)->Iterations(41)->Unit(benchmark::kMillisecond);

// The installer's own controller and page-driven flow: the request is a setting read the bridge answers.
void BM_BridgeRequestRoundTripOverThePipe(benchmark::State& state) {
    platform::testing::TestMachineRoot root;
    InstallCore::SettingParser parser;
    parser.Initialize();
    InstallCore::ResourceManager resources;
    {
        InstallCore::SettingManager settings(parser);
        settings.Initialize();
        settings.SetString("Installer.ActiveScreen", L"progress");
        Installer::InstallerTelemetry telemetry(settings);
        {
            Installer::WebViewAppController controller(settings, resources, telemetry);
            if (!controller.Initialize()) {
                state.SkipWithError("the controller did not initialise");
                return;
            }
            TimeRoundTrips(state, controller);
        }
        settings.Uninitialize();
    }
    parser.Uninitialize();
}
BENCHMARK(BM_BridgeRequestRoundTripOverThePipe)->Iterations(41)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
