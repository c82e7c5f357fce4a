#pragma once

#include "InstallCore/include/WebView/IWebViewFlow.h"
#include "InstallCore/include/WebView/IWebViewPresenter.h"
#include "InstallCore/src/NamedPipeIPC/NamedPipeClient.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace InstallCore {

class ResourceManager;

// The UI host's flow: page resources and strings come from the host's own resource model, the rest travels as
// proxy messages to the installer; the installer's commands for the presenter come back and are called on the
// presenter, under the presenter lock.
class FlowProxy : public IWebViewFlow {
public:
    FlowProxy(const std::wstring& pipeId, ResourceManager* resources,
              std::optional<PeerIdentity> expectedServer = NamedPipeClient::ParentInstaller(),
              std::shared_ptr<NamedPipeSystemAPI> systemApi = {});
    ~FlowProxy() override;
    FlowProxy(const FlowProxy&) = delete;
    FlowProxy& operator=(const FlowProxy&) = delete;

    void Start() override;
    bool GetResource(const wchar_t* path, const std::uint8_t*& data, std::uint32_t& size) override;
    void Reserved(void* unused) override;
    bool GetString(const wchar_t* id, wchar_t*& text) override;
    void FreeString(wchar_t* text) override;
    void ScriptNotify(const wchar_t* message) override;
    void ReleasePresenter() override;

    // Starts the pipe client; false when it could not be set up.
    bool Connect();
    void SetPresenter(IWebViewPresenter* presenter);
    // A message from the installer, on the pipe's I/O thread. Always handled.
    bool OnMessage(MoveVector<unsigned char> bytes);
    NamedPipeClient& Client() noexcept { return client_; }

    // A page text that begins with '$' is a console line, logged here and never sent: its level and how many
    // characters of prefix to skip. False for any other text.
    static bool ClassifyConsoleLine(std::wstring_view text, int& level, std::size_t& skip);

private:
    NamedPipeClient client_;
    ResourceManager* resources_;
    IWebViewPresenter* presenter_ = nullptr;
    std::mutex presenterLock_;
    std::mutex stringsLock_;
    std::unordered_map<const wchar_t*, std::unique_ptr<wchar_t[]>> strings_;  // copies handed to the presenter
};

}  // namespace InstallCore
