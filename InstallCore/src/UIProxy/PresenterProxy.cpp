/*
 * Carries the installer's side of the user interface: presenter calls are packed as messages and
 * sent to the connected clients, while messages coming in are turned into calls on the
 * controller's flow. Run keeps the order the parts depend on: handlers, the host's user,
 * listening, launch, stop. LaunchPresenter blocks until the host ends, and the traffic passes in
 * the meantime. What prevented a start is kept as a refusal, apart from the failure of a host that
 * ran, and RunProxyPresenter gives its caller one or the other.
 */
#include "InstallCore/src/UIProxy/PresenterProxy.h"

#include "InstallCore/src/UIProxy/HostFileAccess.h"
#include "InstallCore/src/UIProxy/ProxyMessage.h"
#include "InstallCore/src/Utility/Process/CurrentProcess.h"
#include "Integration/core_log.h"
#include "platform/ipc/PipesFolder.h"
#include "platform/text/TextEncoding.h"

#include <algorithm>

namespace InstallCore {

PresenterProxy::PresenterProxy(IWebViewAppController* controller, std::wstring archives, std::wstring languages,
                               bool newerBrowser, std::shared_ptr<NamedPipeSystemAPI> systemApi,
                               std::unique_ptr<UIHostLauncher> launcher)
    : server_({}, std::move(systemApi)),
      archives_(std::move(archives)),
      languages_(std::move(languages)),
      newerBrowser_(newerBrowser),
      launcher_(std::move(launcher)) {
    // Without a controller flow_ stays null and the settings keep their defaults, which is why
    // each use of flow_ is guarded.
    if (controller == nullptr) return;
    // The flow receives this object while it is still being constructed; that is done in the body,
    // when the members a presenter call uses already exist.
    flow_ = controller->GetFlow(this);
    rightToLeft_ = controller->IsRightToLeft();
    devTools_ = controller->IsDevToolsEnabled();
    const wchar_t* folder = controller->GetWorkingDirectory();
    // A wide string must not be built from a null pointer, so a missing folder becomes an empty
    // one.
    workingFolder_ = folder != nullptr ? folder : L"";
    reskin_ = controller->IsReskinEnabled();
}

// The body runs before the members are destroyed, so server_ still exists while the flow lets go
// of its presenter.
PresenterProxy::~PresenterProxy() {
    // The flow sends nothing more to a presenter that is going away.
    if (flow_ != nullptr) flow_->ReleasePresenter();
}

bool PresenterProxy::Send(std::uint8_t kind, const std::wstring& text) {
    ProxyMessage message = ProxyMessage::Build(kind, text, ProxyMessage::Direction::ToHost);
    return server_.SendToAll(std::move(message.bytes));
}

void PresenterProxy::Minimize() {
    if (!Send(ProxyMessage::kMinimize, {})) CORE_LOG(4, L"Failed to send presenter minimize command");
}

void PresenterProxy::Exit() {
    if (!Send(ProxyMessage::kExit, {})) CORE_LOG(4, L"Failed to send presenter exit command");
}

void PresenterProxy::InvokeScriptAsync(const wchar_t* function, const wchar_t* const* arguments,
                                       std::int32_t argumentCount) {
    // A negative count becomes 0; cast directly, -1 would announce 4294967295 arguments.
    const unsigned count = argumentCount > 0 ? static_cast<unsigned>(argumentCount) : 0;
    ProxyMessage message = ProxyMessage::BuildScriptCall(function, arguments, count);
    if (!server_.SendToAll(std::move(message.bytes))) {
        CORE_LOG(4, L"Failed to send presenter invoke script async command. Function: %ls",
                 function != nullptr ? function : L"");
    }
}

void PresenterProxy::EnableClose(bool enable) {
    if (!Send(ProxyMessage::kEnableClose, enable ? L"true" : L"false")) {
        CORE_LOG(4, L"Failed to send presenter enable-close command");
    }
}

bool PresenterProxy::OnMessage(std::uint8_t clientId, MoveVector<unsigned char> bytes) {
    // An empty message has no front byte to read; as kNone it ends up with the unsupported ones.
    const std::uint8_t kind = bytes.empty() ? ProxyMessage::kNone : bytes.front();
    std::uint64_t count = 0;
    // Kind numbers belong to a direction: 1 starts the flow here, but means minimize when sent to
    // the host.
    if (kind == ProxyMessage::kFlowStart) {
        // Each presenter the host tries reports its page ready; the flow itself starts only once per run.
        if (flow_ != nullptr) flow_->Start();
    } else if (kind == ProxyMessage::kScriptNotify) {
        const std::wstring text = ProxyMessage::DecodeText(bytes);
        if (flow_ != nullptr) flow_->ScriptNotify(text.c_str());
    } else if (unsupported_.Count(count)) {
        // The counter decides whether this occurrence is logged; the total is added from the
        // second one on.
        CORE_LOG(4, L"Unsupported presenter command %ld received from client %ld", static_cast<long>(kind),
                 static_cast<long>(clientId));
        if (count > 1) CORE_LOG(4, L"%llu unsupported presenter commands so far", static_cast<unsigned long long>(count));
    }
    return true;
}

bool PresenterProxy::Run() {
    if (!server_.Init([this](std::uint8_t id, MoveVector<unsigned char> bytes) { return OnMessage(id, std::move(bytes)); },
                      [](std::uint8_t id, std::uint32_t pid) {
                          CORE_LOG(6, L"Connection received. ClientId: %ld, processId: %ld", static_cast<long>(id),
                                   static_cast<long>(pid));
                      },
                      [](std::uint8_t id) {
                          CORE_LOG(6, L"Disconnection received. ClientId: %ld", static_cast<long>(id));
                      })) {
        CORE_LOG(4, L"Failed to initialize server");
        return false;
    }
    // The host's user is known before anything listens, so the socket is made for that user from the start.
    if (!launcher_) launcher_ = std::make_unique<UIHostLauncher>();
    server_.SetClientUser(launcher_->HostUid());
    if (!server_.Start()) {
        CORE_LOG(4, L"Failed to start server");
        // Only a folder error leaves a sentence for the caller; after another start failure
        // refusal_ stays empty and the log alone tells of it.
        if (const std::error_code folderError = server_.PipesFolderError()) {
            refusal_ = "The UI host was not started: the pipes folder " + platform::PipesFolderPath().string() +
                            " cannot be used: " + folderError.message();
        }
        return false;
    }
    // The result is held back rather than returned at once, so that the server is stopped after a
    // failed launch too.
    const bool launched = LaunchPresenter();
    if (!launched) CORE_LOG(4, L"Failed to create and wait for presenter process");
    // A failed stop makes the whole run fail, even when the host ended normally and its exit code
    // is already stored.
    if (!server_.Stop()) {
        CORE_LOG(4, L"Failed to stop server");
        return false;
    }
    return launched;
}

std::string PresenterProxy::Failure() const { return launcher_ ? launcher_->Failure() : std::string(); }

// The launcher's own refusal goes first; refusal_ holds what was found here, around the launcher.
std::string PresenterProxy::Refusal() const {
    if (launcher_ && !launcher_->Refusal().empty()) return launcher_->Refusal();
    return refusal_;
}

bool PresenterProxy::LaunchPresenter() {
    std::filesystem::path folder = programFolder_;
    if (folder.empty()) {
        const std::wstring directory = get_process_directory();
        if (directory.empty()) {
            CORE_LOG(4, L"Couldn't find process directory.");
            return false;
        }
        folder = platform::WideToUtf8(directory);
    }
    UIHostOptions options;
    options.pipeId = server_.GetPipeId();
    options.archives = archives_;
    options.languages = languages_;
    options.workingFolder = workingFolder_;
    options.rightToLeft = rightToLeft_;
    options.newerBrowser = newerBrowser_;
    options.devTools = devTools_;
    options.reskin = reskin_;
    const std::vector<std::wstring> arguments = UIHostLauncher::BuildArguments(options);
    // Run has already made the launcher; this serves a direct call, which the header allows.
    if (!launcher_) launcher_ = std::make_unique<UIHostLauncher>();
    // The host runs as another user: a file it cannot open would end it before it could say which.
    std::vector<HostFile> files{{platform::WideToUtf8(UIHostLauncher::kProgramName), true}};
    for (const std::string& library : presenterLibraries_) files.push_back({library, false});
    // Splits at each bar: "a.zip|b.zip" gives 0 to 5 and 6 to 11, then start is 12 and the loop
    // ends. The minimum turns "not found" into the end of the text, and empty parts, as in "a||b",
    // are skipped.
    for (std::size_t start = 0; start < archives_.size();) {
        const std::size_t end = std::min(archives_.find(L'|', start), archives_.size());
        if (end > start) files.push_back({platform::WideToUtf8(archives_.substr(start, end - start)), false});
        start = end + 1;
    }
    const std::string unopenable = UnopenableHostFile(folder, files, launcher_->HostCredentials());
    if (!unopenable.empty()) {
        refusal_ = "The UI host was not started: " + unopenable;
        return false;
    }
    // Held locally until the launch succeeds. The member starts at 0, so ExitCode() tells nothing
    // about a failed run: look at the result of Run first.
    std::int32_t exitCode = -1;
    // Through the callback the server learns the identity of the host process, the client it is to
    // expect.
    if (!launcher_->Launch(folder, arguments, [this](const PeerIdentity& host) { server_.ExpectClient(host); },
                           exitCode)) {
        return false;
    }
    CORE_LOG(6, L"UI presenter exit code: %u", static_cast<unsigned>(exitCode));
    exitCode_ = exitCode;
    return true;
}

std::int32_t RunProxyPresenter(IWebViewAppController* controller, const std::wstring& archives,
                               const std::wstring& languages, bool newerBrowser, std::wstring* cause,
                               std::vector<std::string> presenterLibraries) {
    // The proxy lives only for this call, so its destructor has the flow release it before the
    // caller continues.
    PresenterProxy proxy(controller, archives, languages, newerBrowser);
    proxy.SetPresenterLibraries(std::move(presenterLibraries));
    if (!proxy.Run()) {
        CORE_LOG(4, L"Failed to run proxy presenter");
        // The cause can be empty here, for instance when the server could not be initialized or
        // stopped.
        if (cause != nullptr) *cause = platform::Utf8ToWide(proxy.Refusal());
        return -1;
    }
    CORE_LOG(6, L"PresenterProxy execution completed. Exit code: %ld", static_cast<long>(proxy.ExitCode()));
    if (cause != nullptr) *cause = platform::Utf8ToWide(proxy.Failure());
    return proxy.ExitCode();
}

}  // namespace InstallCore
