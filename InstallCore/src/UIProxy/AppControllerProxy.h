#pragma once

#include "InstallCore/include/WebView/IWebViewAppController.h"
#include "InstallCore/src/UIProxy/FlowProxy.h"
#include "InstallCore/src/Utility/CommandLineParser.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace InstallCore {

class ResourceManager;

// The UI host's application controller: answers the presenter from the host's command line and resource archives,
// and hands out the one flow proxy that talks to the installer.
class AppControllerProxy : public IWebViewAppController {
public:
    // `programFolder`: where relative archive names are taken from (the host's own folder).
    AppControllerProxy(std::wstring commandLine, std::filesystem::path programFolder,
                       std::optional<PeerIdentity> expectedServer = NamedPipeClient::ParentInstaller());
    ~AppControllerProxy() override;
    AppControllerProxy(const AppControllerProxy&) = delete;
    AppControllerProxy& operator=(const AppControllerProxy&) = delete;

    bool Initialize();

    bool IsSilentMode() override;
    bool IsRightToLeft() override;
    bool IsDevToolsEnabled() override;
    IWebViewFlow* GetFlow(IWebViewPresenter* presenter) override;
    void SetAppError(std::int32_t error) override;
    std::int32_t GetAppError() override;
    void GetWindowSize(std::int32_t& width, std::int32_t& height) override;
    const wchar_t* GetWorkingDirectory() override;
    bool IsReskinEnabled() override;

    void SetWindowSize(std::int32_t width, std::int32_t height) noexcept;
    bool IsNewerBrowserEnabled() const noexcept { return newerBrowser_; }
    // The pipe's server failed the check of who serves it: the host must not go on talking to it.
    bool IsServerRefused() const noexcept;
    ResourceManager* Resources() noexcept { return resources_.get(); }

private:
    std::wstring commandLine_;
    std::wstring workingFolder_;
    CommandLineParser parser_;
    bool rightToLeft_ = false;
    bool newerBrowser_ = false;
    bool devTools_ = false;
    bool reskin_ = false;
    std::int32_t width_ = 800;
    std::int32_t height_ = 523;
    std::filesystem::path programFolder_;
    std::optional<PeerIdentity> expectedServer_;
    std::unique_ptr<ResourceManager> resources_;
    std::unique_ptr<FlowProxy> flow_;
    std::vector<std::int32_t> errors_;
};

}  // namespace InstallCore
