#pragma once

#include "InstallCore/include/WebView/IWebViewAppController.h"
#include "InstallCore/include/WebView/IWebViewFlow.h"
#include "InstallCore/include/WebView/IWebViewPresenter.h"
#include "InstallCore/src/NamedPipeIPC/NamedPipeServer.h"
#include "InstallCore/src/UIProxy/UIHostLauncher.h"
#include "InstallCore/src/Utility/RepeatCounter.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace InstallCore {

// Stands in, inside the installer, for the presenter that the UI host shows: the flow's presenter calls become
// messages on the pipe, and the host's messages become calls on the flow.
class PresenterProxy : public IWebViewPresenter {
public:
    PresenterProxy(IWebViewAppController* controller, std::wstring archives, std::wstring languages,
                   bool newerBrowser, std::shared_ptr<NamedPipeSystemAPI> systemApi = {},
                   std::unique_ptr<UIHostLauncher> launcher = {});
    ~PresenterProxy() override;
    PresenterProxy(const PresenterProxy&) = delete;
    PresenterProxy& operator=(const PresenterProxy&) = delete;

    void Minimize() override;
    void Exit() override;
    void InvokeScriptAsync(const wchar_t* function, const wchar_t* const* arguments,
                           std::int32_t argumentCount) override;
    void EnableClose(bool enable) override;

    // Serves the pipe, runs the UI host to its end, stops serving. True when the host ran and its exit code is known.
    bool Run();
    // Starts the UI host and waits for its end (the server must be running).
    bool LaunchPresenter();
    bool OnMessage(std::uint8_t clientId, MoveVector<unsigned char> bytes);

    std::int32_t ExitCode() const noexcept { return exitCode_; }
    // Why the UI host could not be prepared (its user, its place, the pipes folder), as one sentence for the log and
    // the console; empty when nothing was refused.
    std::string Refusal() const;
    // How the UI host that ran failed (UIHostLauncher::Failure()); empty when it did not fail.
    std::string Failure() const;
    NamedPipeServer& Server() noexcept { return server_; }
    // The folder the UI host program is taken from; empty: the running program's own folder.
    void SetProgramFolder(std::filesystem::path folder) { programFolder_ = std::move(folder); }
    // The presenter libraries of that folder the host loads, checked with its program and archives before it starts.
    void SetPresenterLibraries(std::vector<std::string> names) { presenterLibraries_ = std::move(names); }

private:
    bool Send(std::uint8_t kind, const std::wstring& text);

    NamedPipeServer server_;
    std::atomic<std::int32_t> exitCode_{0};
    IWebViewFlow* flow_ = nullptr;
    RepeatCounter unsupported_;
    std::wstring archives_;
    std::wstring languages_;
    std::wstring workingFolder_;
    bool rightToLeft_ = false;
    bool newerBrowser_ = false;
    bool devTools_ = false;
    bool reskin_ = false;
    std::unique_ptr<UIHostLauncher> launcher_;
    std::filesystem::path programFolder_;
    std::vector<std::string> presenterLibraries_;
    std::string refusal_;  // the pipes folder or a file the host cannot open
};

// Runs the user interface from end to end: the UI host's exit code, or -1 when the run failed. `cause`, when given,
// gets the one sentence that says why the user interface did not end well: PresenterProxy::Refusal() of a failed
// run, else PresenterProxy::Failure(); empty when there is nothing to say.
std::int32_t RunProxyPresenter(IWebViewAppController* controller, const std::wstring& archives,
                               const std::wstring& languages, bool newerBrowser, std::wstring* cause = nullptr,
                               std::vector<std::string> presenterLibraries = {});

}  // namespace InstallCore
