/*
 * Drives the script engine host through its life: initialize, start, stop and release. The
 * constructor sets the defaults and base properties, and the later calls pass to the host under
 * one mutex. Two remembered statuses make repeated Initialize and Start calls return the earlier
 * success without running the host again. A successful Stop or release resets both, so the whole
 * sequence can be run anew.
 */
#include "AnalyticsCore/Engine/CALEController.h"

#include "AnalyticsCore/Engine/EmbeddedBootstrap.h"
#include "AnalyticsCore/Engine/EngineResult.h"
#include "AnalyticsCore/Engine/ScriptValues.h"
#include "AnalyticsCore/InProc/CInProcAPITransport.h"
#include "AnalyticsCore/Plugins/CInProcAPIPlugin.h"
#include "AnalyticsCore/Record/CSDKConnector.h"
#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/CPluginFactory.h"
#include "core-tech-mini/Registry/CRegKey.h"

#include <exception>

namespace Orlix::Analytics {
namespace {

// Longest engine name taken from the registry, in characters; a name of 300 is cut to 260.
constexpr std::size_t kScriptEnvironmentLength = 260;

}  // namespace

CALEController::CALEController(const std::wstring& basePath, const std::wstring& registryKey)
    : CALEController(basePath, registryKey, EngineTimings{}) {}

CALEController::CALEController(const std::wstring& basePath, const std::wstring& registryKey,
                               const EngineTimings& timings)
    : host_(timings), initializeStatus_(kEngineNotDone), startStatus_(kEngineNotDone) {
    ApplyRegistryDefaults();
    AnalyticsProperties::AddHostEntries();
    CSDKConnector::RegisterTransport(CInProcAPITransport::ProcessWide());
    SetProperty(L"Analytics.Base.Path", basePath);
    SetProperty(L"Analytics.Base.RegKey", registryKey);
    SetProperty(L"Analytics.ScriptHost.Terminate.Delay", L"5");
    SetProperty(L"Analytics.Integration.Type", L"static");
}

// Performs the same two steps as Stop and Uninitialize, and tries the release even if stopping did
// not succeed. Exceptions are caught here because one that left a destructor would end the
// process.
CALEController::~CALEController() {
    try {
        std::unique_lock lock(mutex_);
        if (host_.Stop() == kEngineSuccess) ResetStatuses();
        // Releases the mutex for a moment between the steps, as two separate calls would.
        lock.unlock();
        lock.lock();
        if (host_.ReleaseScriptHost()) ResetStatuses();
    } catch (const std::exception& error) {
        CORE_LOG(4, L"Analytics engine teardown failed: %hs", error.what());
    } catch (...) {
        CORE_LOG(4, L"Analytics engine teardown failed");
    }
}

void CALEController::ApplyRegistryDefaults() {
    AnalyticsProperties::SetDefault(L"Analytics.Script.Content", EmbeddedBootstrapScript());
    // The key the defaults name: the constructor's own key is stored only afterwards.
    const std::shared_ptr<CoreTech_mini::CRegKey> key =
        CALEScriptHostImpl::OpenRegistryKey(host_.GetProperty(L"Analytics.Base.RegKey"));
    std::wstring engine;
    // A failed query clears the text, so a missing value and an empty one both lead to the
    // "default" engine.
    if (key->QueryStringValue(L"ScriptEnvironment", engine) != platform::ERROR_SUCCESS) engine.clear();
    if (engine.size() > kScriptEnvironmentLength) engine.resize(kScriptEnvironmentLength);
    AnalyticsProperties::SetDefault(L"Analytics.ScriptHost.Type", engine.empty() ? L"default" : engine);
}

// The caller must hold mutex_. Both statuses go back together, so after a Stop the next Initialize
// reaches the host again too.
void CALEController::ResetStatuses() {
    initializeStatus_ = kEngineNotDone;
    startStatus_ = kEngineNotDone;
}

platform::HRESULT CALEController::Initialize() {
    std::scoped_lock lock(mutex_);
    // Only success is remembered; after a failure the next call tries again.
    if (initializeStatus_ != kEngineSuccess) initializeStatus_ = host_.Initialize();
    return initializeStatus_;
}

platform::HRESULT CALEController::Start() {
    std::scoped_lock lock(mutex_);
    if (startStatus_ != kEngineSuccess) {
        // The plugin is registered before the host starts, so that it is in place when scripts
        // begin to run. Without a plugin factory the step is skipped, and the host's own result
        // decides.
        if (const std::shared_ptr<Corvane::Script::CPluginFactory> plugins = host_.PluginFactory()) {
            plugins->RegisterLocal<CInProcAPIPlugin>(L"inprocAPI");
        }
        startStatus_ = host_.Start();
    }
    return startStatus_;
}

platform::HRESULT CALEController::Stop() {
    std::scoped_lock lock(mutex_);
    const platform::HRESULT result = host_.Stop();
    // If stopping fails, the statuses stay, and a later Start returns the earlier success without
    // calling the host.
    if (result == kEngineSuccess) ResetStatuses();
    return result;
}

platform::HRESULT CALEController::Uninitialize() {
    std::scoped_lock lock(mutex_);
    // When the host released nothing, the statuses are left alone and the caller gets
    // kEngineNotDone.
    if (!host_.ReleaseScriptHost()) return kEngineNotDone;
    ResetStatuses();
    return kEngineSuccess;
}

void CALEController::SetProperty(const std::wstring& name, const std::wstring& value) {
    std::scoped_lock lock(mutex_);
    host_.SetProperty(name, value);
}

void CALEController::RemoveProperty(const std::wstring& name) {
    std::scoped_lock lock(mutex_);
    host_.RemoveProperty(name);
}

// Does not take mutex_, so a call made while Start or Stop holds it does not wait for it here.
std::wstring CALEController::GetProperty(const std::wstring& name) { return host_.GetProperty(name); }

void CALEController::SetStoredValue(const std::wstring& name, const std::wstring& value) {
    std::scoped_lock lock(mutex_);
    host_.SetStoredValue(name, TextValue(value));
}

// The overload decides the script type: an integer is stored as a number, a wide string as text.
void CALEController::SetStoredValue(const std::wstring& name, std::int32_t value) {
    std::scoped_lock lock(mutex_);
    host_.SetStoredValue(name, NumberValue(value));
}

}  // namespace Orlix::Analytics
