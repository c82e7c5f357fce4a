/*
 * Prepares the UI host from its command line and gives the presenter its settings and its flow to
 * the installer. Initialize has to succeed first: it parses the options, loads the resource
 * archives and strings, and fills the fields that the simple getters return. GetFlow then creates
 * the flow proxy on its first call, from the parsed pipe id and the loaded resources. The flow
 * borrows the resource manager by plain pointer, so it must be gone before the resources are.
 */
#include "InstallCore/src/UIProxy/AppControllerProxy.h"

#include "InstallCore/src/DataModel/ResourceManager.h"
#include "Integration/core_log.h"
#include "platform/commandline/CommandLine.h"
#include "platform/text/TextEncoding.h"

#include <exception>

namespace InstallCore {
namespace {

// Initialize looks up each option by the same literal, so a renamed entry has to change in both
// places.
constexpr CommandLineOption kOptions[] = {
    {L"p", L"pipe id"},       {L"ress", L"resource archives"}, {L"langs", L"language folders"},
    {L"rtl", L"right to left"}, {L"cwd", L"working folder"},   {L"wv2", L"newer browser first"},
    {L"devtools", L"developer tools"}, {L"reskin", L"new visual style"},
};

// Splits at '|' and drops empty items. For "a||b" the ends found are 1, 2 and 4: "a" is kept, the
// empty piece at 2 is skipped, "b" is kept, and start becomes 5, which ends the loop.
std::vector<std::wstring> SplitList(const std::wstring& list) {
    std::vector<std::wstring> items;
    std::size_t start = 0;
    while (start <= list.size()) {
        // Without a further separator find gives npos, which the minimum turns into the end of the
        // list.
        const std::size_t end = std::min(list.find(L'|', start), list.size());
        if (end > start) items.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

}  // namespace

AppControllerProxy::AppControllerProxy(std::wstring commandLine, std::filesystem::path programFolder,
                                       std::optional<PeerIdentity> expectedServer)
    : commandLine_(std::move(commandLine)),
      parser_(kOptions),
      programFolder_(std::move(programFolder)),
      expectedServer_(std::move(expectedServer)) {}

// The client is stopped before the flow goes, and the resources go last because the flow still
// points to them.
AppControllerProxy::~AppControllerProxy() {
    if (flow_ && !flow_->Client().Stop()) CORE_LOG(4, L"Failed to stop IPC client");
    flow_.reset();
    resources_.reset();
}

// A missing pipe id, an archive that does not load or an exception makes this fail.
bool AppControllerProxy::Initialize() {
    try {
        parser_.Parse(platform::SplitCommandLine(commandLine_));
        if (parser_.GetValue(L"p").empty()) {
            CORE_LOG(4, L"Failed to retrieve pipe ID from command line");
            return false;
        }
        resources_ = std::make_unique<ResourceManager>();
        for (const std::wstring& archive : SplitList(parser_.GetValue(L"ress"))) {
            // An absolute archive name replaces the program folder, as the path operator defines;
            // a relative one is appended to it.
            const std::filesystem::path path = programFolder_ / platform::WideToUtf8(archive);
            const std::wstring joined = platform::Utf8ToWide(path.string());
            if (!resources_->AddOverlay(joined)) {
                CORE_LOG(4, L"Failed to load %ls", joined.c_str());
                return false;
            }
        }
        for (const std::wstring& language : SplitList(parser_.GetValue(L"langs"))) {
            // A language that does not load is only logged, and the host goes on with the others.
            if (!resources_->LoadStrings(language + L"\\strings.json")) {
                CORE_LOG(4, L"Failed to load resources for %ls", language.c_str());
            }
        }
        rightToLeft_ = parser_.HasOption(L"rtl");
        newerBrowser_ = parser_.HasOption(L"wv2");
        devTools_ = parser_.HasOption(L"devtools");
        workingFolder_ = parser_.GetValue(L"cwd");
        reskin_ = parser_.HasOption(L"reskin");
        return true;
    } catch (const std::exception& exception) {
        CORE_LOG(4, L"Failed to initialize due to exception: %hs", exception.what());
        return false;
    }
}

bool AppControllerProxy::IsSilentMode() {
    return false;
}

bool AppControllerProxy::IsRightToLeft() {
    return rightToLeft_;
}

bool AppControllerProxy::IsDevToolsEnabled() {
    return devTools_;
}

// Later calls only swap the presenter, so a connection that failed the first time is not tried
// again here. The flow is returned even then; null means that its creation threw or the server was
// refused.
IWebViewFlow* AppControllerProxy::GetFlow(IWebViewPresenter* presenter) {
    try {
        if (flow_) {
            CORE_LOG(6, L"Change presenter for existing flow proxy");
            flow_->SetPresenter(presenter);
        } else {
            flow_ = std::make_unique<FlowProxy>(parser_.GetValue(L"p"), resources_.get(), expectedServer_);
            // The presenter is set before connecting, because FlowProxy drops commands that arrive
            // while it has none.
            flow_->SetPresenter(presenter);
            if (!flow_->Connect()) CORE_LOG(4, L"Failed to initiate proxy connection");
        }
    } catch (const std::exception& exception) {
        CORE_LOG(4, L"Failed to initialize due to exception: %hs", exception.what());
    }
    // A presenter gets no flow that would talk to a server we refused.
    if (IsServerRefused()) return nullptr;
    return flow_.get();
}

void AppControllerProxy::SetAppError(std::int32_t error) {
    CORE_LOG(6, L"Application error encountered. Error: %ld", static_cast<long>(error));
    errors_.push_back(error);
}

// Gives the latest error reported, or 0 when there was none.
std::int32_t AppControllerProxy::GetAppError() {
    return errors_.empty() ? 0 : errors_.back();
}

void AppControllerProxy::GetWindowSize(std::int32_t& width, std::int32_t& height) {
    width = width_;
    height = height_;
}

// The pointer refers to the stored string, so it is valid only while this object lives and
// Initialize is not run again.
const wchar_t* AppControllerProxy::GetWorkingDirectory() {
    return workingFolder_.c_str();
}

bool AppControllerProxy::IsReskinEnabled() {
    return reskin_;
}

void AppControllerProxy::SetWindowSize(std::int32_t width, std::int32_t height) noexcept {
    width_ = width;
    height_ = height;
}

// False as long as GetFlow has not created a flow.
bool AppControllerProxy::IsServerRefused() const noexcept {
    return flow_ && flow_->Client().ServerRefused();
}

}  // namespace InstallCore
