// A page message's round trip over the installer pipe (UI host's flow proxy -> pipe -> installer's presenter proxy
// -> pipe -> UI host's presenter) against a raw SOCK_SEQPACKET echo of the same bytes in the same run. Reports both
// times and their ratio (goal: at most 1.5). The first benchmark echoes the message in the installer; the second
// has the installer's page-driven flow answer it through the page bridge (a setting read), as a page's request is
// answered in a real run.
#include "InstallCore/src/NamedPipeIPC/NamedPipeServer.h"
#include "InstallCore/src/UIProxy/FlowProxy.h"
#include "InstallCore/src/UIProxy/PresenterProxy.h"
#include "platform/PipesFolder.h"
#include "platform/ProcessInfo.h"
#include "platform/SeqPacketSocket.h"
#include "platform/UserCredentials.h"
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
#include <thread>

namespace {

constexpr wchar_t kRequest[] =
    L"{\"type\":\"request\",\"sender\":\"page\",\"category\":\"setting\",\"action\":\"get\",\"id\":\"17\","
    L"\"param\":\"{\\\"name\\\":\\\"Installer.ActiveScreen\\\"}\"}";

class AnyImage : public InstallCore::NamedPipeSystemAPI {
public:
    std::uint32_t ValidateFile(int, const std::wstring&) override { return 0; }
};

// Counts the answers that reach the UI host's presenter.
class CountingPresenter : public InstallCore::IWebViewPresenter {
public:
    void Minimize() override {}
    void Exit() override {}
    void InvokeScriptAsync(const wchar_t*, const wchar_t* const*, std::int32_t) override {
        {
            std::scoped_lock lock(lock_);
            ++answers_;
        }
        changed_.notify_one();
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

// Raw echo: one thread sends each message straight back.
double RawEchoMicroseconds(std::size_t messageSize, int rounds) {
    std::error_code error;
    const platform::UniqueFd folder = platform::OpenPipesFolder(error);
    const platform::UniqueFd listening = platform::ListenSeqPacket(folder.Get(), "raw-echo", 0, error);
    const platform::UniqueFd client = platform::ConnectSeqPacket(folder.Get(), "raw-echo", error);
    const platform::UniqueFd server = platform::AcceptSeqPacket(listening.Get(), error);
    platform::RemoveSocketFile(folder.Get(), "raw-echo");
    std::thread echo([&] {
        std::vector<std::uint8_t> message;
        std::error_code ignored;
        for (int i = 0; i < rounds;) {
            platform::WaitForSocket(server.Get(), -1, -1, -1, ignored);
            if (platform::ReceiveMessage(server.Get(), message, platform::kSeqPacketMessageLimit, ignored) !=
                platform::MessageStatus::Done) {
                continue;
            }
            platform::SendMessage(server.Get(), message.data(), message.size(), ignored);
            ++i;
        }
    });
    const std::vector<std::uint8_t> sent(messageSize, 'x');
    std::vector<std::uint8_t> received;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds;) {
        platform::SendMessage(client.Get(), sent.data(), sent.size(), error);
        for (;;) {
            platform::WaitForSocket(client.Get(), -1, -1, -1, error);
            if (platform::ReceiveMessage(client.Get(), received, platform::kSeqPacketMessageLimit, error) ==
                platform::MessageStatus::Done) {
                break;
            }
        }
        ++i;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    echo.join();
    return std::chrono::duration<double, std::micro>(elapsed).count() / rounds;
}

// Times requests from the UI host's flow proxy until each answer is back, then the raw echo of the request's bytes.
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

    std::uint64_t answers = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        host.ScriptNotify(kRequest);
        presenter.WaitFor(++answers);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double pipeMicroseconds =
        std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(state.iterations());
    host.Client().Stop();
    proxy.Server().Stop();

    // The raw echo carries the same bytes as the request message (kind byte, UTF-8 text, NUL).
    const std::size_t requestBytes = 1 + std::char_traits<wchar_t>::length(kRequest) + 1;
    const double rawMicroseconds = RawEchoMicroseconds(requestBytes, 2000);
    state.counters["pipe_us"] = pipeMicroseconds;
    state.counters["raw_echo_us"] = rawMicroseconds;
    state.counters["ratio"] = pipeMicroseconds / rawMicroseconds;
}

void BM_PageMessageRoundTripOverThePipe(benchmark::State& state) {
    platform::testing::TestMachineRoot root;
    EchoFlow flow;
    EchoController controller(flow);
    TimeRoundTrips(state, controller);
}
BENCHMARK(BM_PageMessageRoundTripOverThePipe)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_BridgeRequestRoundTripOverThePipe)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
