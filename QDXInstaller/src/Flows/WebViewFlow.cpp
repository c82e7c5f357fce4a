/*
 * Turns the page's triggers into installer steps and carries the answers back. Start subscribes
 * one handler for each page event; a trigger then arrives in Handle, which drops it while the same
 * event is still being handled and otherwise calls the method the table names. Prerequisite
 * checks, both kinds of installation and the ZRT uninstall take pageStepLock_, so they run one at
 * a time, and the two installations also share a claim that is given once. Calls towards the page
 * go through presenter_, which is read and cleared only under presenterLock_ and may be null.
 */
#include "QDXInstaller/src/Flows/WebViewFlow.h"

#include "InstallCore/src/Utility/JSONParser.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Flows/InstallNotificationReceiver.h"
#include "QDXInstaller/src/Flows/InstalledProgramsListCommand.h"
#include "QDXInstaller/src/Flows/ProgressUpdate.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"

#include <cmath>
#include <exception>
#include <filesystem>

namespace Installer {
namespace {

constexpr std::int32_t kFullPercent = 100;
// The over-install's progress counts as the install phase (the page and console call it installing).
constexpr std::int32_t kOverInstallProgressType = InstallCore::kStageInstall;

struct StepName {
    std::int32_t type;
    const wchar_t* name;
};

// The names a request may use in its "types" list. A name that is not in this table selects no
// check and raises no error.
constexpr StepName kStepNames[] = {
    {PrereqStep::kOS, L"os"},
    {PrereqStep::kOverInstall, L"overinstall"},
    {PrereqStep::kInternalProducts, L"internal_incompatible_products"},
    {PrereqStep::kExternalProducts, L"external_incompatible_products"},
};

// Whole percent of `done` out of `total`, halves away from zero.
std::int32_t Percent(std::size_t done, std::size_t total) {
    // The double factor makes the division a floating-point one: 1 of 3 gives 33 and 2 of 3 gives
    // 67. `total` must not be zero; RunPrereqPlan calls this only inside its loop, where the plan
    // has at least one step.
    return static_cast<std::int32_t>(std::lround(static_cast<double>(kFullPercent) * done / total));
}

// The handler is a plain function pointer, so the lambdas in the table must not capture anything;
// they get the flow as an argument instead.
struct PageEventRow {
    const char* name;
    void (*handler)(WebViewFlow& flow, const std::wstring& payload);
};

// The page events in subscription order, with their handlers.
constexpr PageEventRow kPageEvents[] = {
    {WebViewFlow::kPrerequisiteCheckEvent,
     [](WebViewFlow& flow, const std::wstring& payload) { flow.StartPrereqCheck(payload); }},
    {WebViewFlow::kInstallationEvent, [](WebViewFlow& flow, const std::wstring&) { flow.OnStartInstallation(); }},
    {WebViewFlow::kOverInstallationEvent,
     [](WebViewFlow& flow, const std::wstring&) { flow.OnStartOverInstallation(); }},
    {WebViewFlow::kLaunchInstalledAppEvent, [](WebViewFlow& flow, const std::wstring&) { flow.OnLaunchInstalledApp(); }},
    {WebViewFlow::kInstalledProgramsEvent,
     [](WebViewFlow& flow, const std::wstring& payload) { flow.LaunchAddRemovePrograms(payload); }},
    {WebViewFlow::kZrtUninstallEvent, [](WebViewFlow& flow, const std::wstring&) { flow.OnStartZrtUninstall(); }},
    {WebViewFlow::kExitEvent, [](WebViewFlow& flow, const std::wstring&) { flow.OnExit(); }},
};

}  // namespace

// Start uses one index for both this table and pageEvents_, up to kPageEventCount, so a row added
// or removed must change the constant too.
static_assert(std::size(kPageEvents) == WebViewFlow::kPageEventCount);

WebViewFlow::WebViewFlow(ComponentManager& components, InstallCore::ResourceManager& resources,
                         InstallCore::SettingManager& settings, InstallCore::EventManager& events,
                         InstallCore::IWebViewPresenter* presenter)
    : BaseFlow(components, resources, settings, events),
      presenter_(presenter),
      bridge_(resources, settings, events, *this) {}

// The subscribed lambdas hold `this` and a reference into pageEvents_, so they have to end here,
// while the members and the base flow still exist.
WebViewFlow::~WebViewFlow() {
    // Each unsubscribe returns once its handler has ended on the pool's workers; none runs afterwards.
    for (auto& handle : subscriptions_) static_cast<void>(events_.Unsubscribe(handle));
    subscriptions_.clear();
}

// `event` is captured by reference and must stay at its address as long as the subscription lasts;
// an element of the pageEvents_ array does. A failed subscription is logged and leaves the other
// events working.
void WebViewFlow::Subscribe(PageEvent& event, const char* name, Handler handler) {
    event.name = name;
    InstallCore::EventManager::ListenerHandle handle = events_.Subscribe(
        name, [this, &event, handler](const std::wstring& payload) { Handle(event, handler, payload); }, 0, 0);
    if (!handle) {
        CORE_LOG(4, L"Failed to register handler for event: %hs", name);
        return;
    }
    subscriptions_.push_back(std::move(handle));
}

void WebViewFlow::Handle(PageEvent& event, Handler handler, const std::wstring& payload) {
    // The exchange tests and sets the flag in one step, so of two workers delivering the same
    // event at once only one gets past this line. Other events have flags of their own and are not
    // held up.
    if (event.busy.exchange(true)) {
        std::uint64_t ignored = 0;
        if (event.ignored.Count(ignored)) {
            CORE_LOG(4, L"Ignored page event %hs: the one before is still being handled (%llu ignored)", event.name,
                     static_cast<unsigned long long>(ignored));
        }
        return;
    }
    // Clears the flag on every way out, an exception included; otherwise the event would be
    // ignored for the rest of the run.
    struct Done {
        std::atomic<bool>& busy;
        ~Done() { busy = false; }
    } done{event.busy};
    handler(*this, payload);
}

// The claim is never given back, so an installation that failed cannot be started again in this
// run, and an over-installation after an installation is refused as well. Callers claim before
// they take pageStepLock_, so a refused trigger returns at once and does not wait for the running
// step.
bool WebViewFlow::ClaimInstallation(const char* event) {
    if (!installationClaimed_.exchange(true)) return true;
    std::uint64_t ignored = 0;
    if (repeatedInstallations_.Count(ignored)) {
        CORE_LOG(4, L"Ignored page event %hs: this run has already started its installation (%llu ignored)", event,
                 static_cast<unsigned long long>(ignored));
    }
    return false;
}

void WebViewFlow::Start() {
    if (started_.exchange(true)) {
        std::uint64_t repeated = 0;
        if (repeatedStarts_.Count(repeated)) {
            CORE_LOG(4, L"Ignored a flow start: the flow has already started (%llu ignored)",
                     static_cast<unsigned long long>(repeated));
        }
        return;
    }
    for (std::size_t i = 0; i < kPageEventCount; ++i) {
        Subscribe(pageEvents_[i], kPageEvents[i].name, kPageEvents[i].handler);
    }
}

void WebViewFlow::ScriptNotify(const wchar_t* message) {
    if (message == nullptr) return;
    bridge_.ReceiveData(message);
}

// Waits for a presenter call in progress, because the callers keep the lock for the whole call.
// Later calls find null and do nothing. The lock is not recursive: a presenter must not call back
// into a method that takes it on the same thread.
void WebViewFlow::ReleasePresenter() {
    std::scoped_lock lock(presenterLock_);
    presenter_ = nullptr;
}

void WebViewFlow::InvokeScriptAsync(const std::wstring& function, const std::wstring& argument) {
    std::scoped_lock lock(presenterLock_);
    if (presenter_ == nullptr) return;
    const wchar_t* arguments[] = {argument.c_str()};
    presenter_->InvokeScriptAsync(function.c_str(), arguments, 1);
}

void WebViewFlow::EnableCloseButton(bool enable) {
    std::scoped_lock lock(presenterLock_);
    if (presenter_ == nullptr) return;
    CORE_LOG(1, L"%hs window close button", enable ? "Enable" : "Disable");
    presenter_->EnableClose(enable);
}

// Text that does not parse leaves the defaults, which are all four checks, the external one only
// if its setting does not disable it. Parsed text decides alone: {"types":["overinstall","os"]}
// gives the OS check and then the over-install check, since the order here is fixed, and JSON
// without a known name gives an empty plan.
std::vector<PrereqStep> WebViewFlow::BuildPrereqPlan(const std::wstring& request) {
    bool os = true;
    bool overInstall = true;
    bool internalProducts = true;
    bool externalProducts = !GetBoolSetting(settings_, "Installer.ExternalIncompatCheckDisabled");
    InstallCore::JSONParser parsed;
    if (parsed.Parse(request)) {
        os = overInstall = internalProducts = externalProducts = false;
        std::vector<std::wstring> types;
        // Elements that are not strings end the list; what came before them still counts.
        static_cast<void>(parsed.GetStringArray(L"types", types, L""));
        for (const std::wstring& type : types) {
            for (const StepName& step : kStepNames) {
                if (type != step.name) continue;
                // Each flag is only ever switched on here, so a name given twice still adds one
                // step.
                os = os || step.type == PrereqStep::kOS;
                overInstall = overInstall || step.type == PrereqStep::kOverInstall;
                internalProducts = internalProducts || step.type == PrereqStep::kInternalProducts;
                externalProducts = externalProducts || step.type == PrereqStep::kExternalProducts;
            }
        }
    }
    std::vector<PrereqStep> plan;
    // The steps capture `this`, so a plan must not outlive the flow.
    if (os) plan.push_back({PrereqStep::kOS, [this] { return CheckOS(); }});
    // Migration mode cuts the plan to the OS check at most; a request for "overinstall" alone then
    // gives an empty plan.
    if (GetBoolSetting(settings_, "Installer.MigrationMode")) {
        CORE_LOG(6, L"Disable checks for over-install and incompatible products due to migration mode");
        return plan;
    }
    if (overInstall) plan.push_back({PrereqStep::kOverInstall, [this] { return CheckOverInstall(); }});
    if (internalProducts) plan.push_back({PrereqStep::kInternalProducts, [this] { return CheckInternalProducts(); }});
    if (externalProducts) plan.push_back({PrereqStep::kExternalProducts, [this] { return CheckExternalProducts(); }});
    return plan;
}

// The percentage sent before a step counts the steps already finished: four checks send 0, 25, 50
// and 75, then a final 100. If the third fails, the fourth is not run and the final update carries
// the third's type with 50. An empty plan sends just the final update, with type 0 and 100
// percent.
void WebViewFlow::RunPrereqPlan(const std::vector<PrereqStep>& plan) {
    ProgressUpdate progress(events_, kPrecheckProgressEvent);
    std::int32_t finalType = 0;
    std::int32_t finalPercent = kFullPercent;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const std::int32_t percent = Percent(i, plan.size());
        progress.Send(plan[i].type, percent, false);
        finalType = plan[i].type;
        if (!plan[i].run()) {
            CORE_LOG(4, L"Prerequisite check failed. Type: %ld", static_cast<long>(plan[i].type));
            finalPercent = percent;
            break;
        }
    }
    progress.Send(finalType, finalPercent, true);
}

void WebViewFlow::StartPrereqCheck(const std::wstring& request) {
    CORE_LOG(6, L"Start prerequisite check. Request: %ls", request.c_str());
    // Waits until a step started earlier has ended, and only then are the settings for the plan
    // read.
    std::scoped_lock step(pageStepLock_);
    RunPrereqPlan(BuildPrereqPlan(request));
}

void WebViewFlow::OnStartInstallation() {
    if (!ClaimInstallation(kInstallationEvent)) return;
    CORE_LOG(6, L"Start installation");
    std::scoped_lock step(pageStepLock_);
    // The window stays open while the product is being installed.
    EnableCloseButton(false);
    // The result is only logged here, and the close button comes back after success and failure
    // alike.
    if (!Install()) CORE_LOG(4, L"Product installation failed");
    EnableCloseButton(true);
}

void WebViewFlow::OnStartOverInstallation() {
    if (!ClaimInstallation(kOverInstallationEvent)) return;
    CORE_LOG(6, L"Start overinstallation");
    std::scoped_lock step(pageStepLock_);
    // As for a fresh install: a user who closed the window now would never learn how the run ended.
    EnableCloseButton(false);
    // The product takes its settings in one request that may last long: the page shows the step meanwhile.
    ProgressUpdate progress(events_, InstallNotificationReceiver::kProgressEvent);
    progress.Send(kOverInstallProgressType, 0, false);
    if (OverInstall()) {
        CORE_LOG(6, L"Overinstallation succeeded");
        progress.Send(kOverInstallProgressType, kFullPercent, true);
    } else {
        CORE_LOG(4, L"Overinstallation failed");
        // Both outcomes send a final update; the percentage tells them apart, 100 for success and
        // 0 for failure.
        progress.Send(kOverInstallProgressType, 0, true);
    }
    EnableCloseButton(true);
}

void WebViewFlow::OnLaunchInstalledApp() {
    CORE_LOG(6, L"Launch installed application");
    if (components_.CreateRoostClient()->LaunchProductUI()) {
        CORE_LOG(6, L"App UI launched successfully");
    } else {
        CORE_LOG(6, L"Failed to launch app UI");
    }
}

void WebViewFlow::LaunchAddRemovePrograms(const std::wstring& payload) {
    CORE_LOG(6, L"Launch add/remove programs");
    const bool testMode = payload == L"test";
    try {
        const std::vector<std::string> command = InstalledProgramsListCommand::ReadCommand();
        if (command.empty()) {
            CORE_LOG(4, L"No command to open the installed programs list; skipped");
            return;
        }
        // With the error code this overload reports a failed lookup as false instead of throwing,
        // so it ends in the same log line as a missing program.
        std::error_code error;
        if (!std::filesystem::is_regular_file(command.front(), error)) {
            CORE_LOG(4, L"Installed programs list program doesn't exist: %hs", command.front().c_str());
            return;
        }
        if (testMode) return;
        // Started as the user that holds the page's display, never root, and not waited for.
        static_cast<void>(InstalledProgramsListCommand::Run());
    } catch (const std::exception& exception) {
        CORE_LOG(4, L"Exception caught while launching Add or Remove or Programs. Exception: %hs", exception.what());
    }
}

void WebViewFlow::OnStartZrtUninstall() {
    CORE_LOG(6, L"Launch ZRT uninstallation");
    // Queues behind a running check or installation. No claim is involved, so the page may ask for
    // this again once it has ended.
    std::scoped_lock step(pageStepLock_);
    UninstallZrt();
}

// Takes only presenterLock_, so it does not queue behind a running step.
void WebViewFlow::OnExit() {
    CORE_LOG(6, L"Exit installer");
    std::scoped_lock lock(presenterLock_);
    if (presenter_ != nullptr) presenter_->Exit();
}

}  // namespace Installer
