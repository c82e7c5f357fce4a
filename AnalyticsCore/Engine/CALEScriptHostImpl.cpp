/*
 * Runs the script engine on a thread of its own: chooses an engine, starts the host, gives scripts
 * a variable store and a plug-in factory, loads the bootstrap from text or file, calls its entry
 * point, and later ends the thread after a bounded drain. Initialize has to come before Start,
 * which works on the host and factories made there. Settings flow from properties_ into the store
 * and the content-update plug-in. mutex_ is let go before work is queued to the script thread or
 * waited for, because a plug-in creator running there takes it too.
 */
#include "AnalyticsCore/Engine/CALEScriptHostImpl.h"

#include "AnalyticsCore/Engine/ContentUpdateBase.h"
#include "AnalyticsCore/Engine/EngineLoggingPlugin.h"
#include "AnalyticsCore/Engine/EngineResult.h"
#include "AnalyticsCore/Engine/ScriptValues.h"
#include "AnalyticsCore/Http/TransferAbort.h"
#include "AnalyticsCore/Macros/CommonReplacements.h"
#include "AnalyticsCore/Plugins/CAnalyticsLoggingPlugin.h"
#include "AnalyticsCore/Plugins/CDPXPlugin.h"
#include "AnalyticsCore/Plugins/CRESTfulPlugin.h"
#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/CAsyncScriptHost.h"
#include "JavaScript/JavaScriptHost/CPluginFactory.h"
#include "JavaScript/JavaScriptHost/IScriptEnvironmentFactory.h"
#include "JavaScript/JavaScriptHost/IScriptOperation.h"
#include "JavaScript/JavaScriptHost/IScriptOperationInvoker.h"
#include "JavaScript/JavaScriptHost/ScriptEngineNames.h"
#include "JavaScript/Scriptable/Plugins/CRegistryPlugin.h"
#include "JavaScript/Scriptable/Plugins/CScriptVariableQueue.h"
#include "JavaScript/Scriptable/Plugins/CScriptVariableStore.h"
#include "JavaScript/Scriptable/Plugins/CSystemPlugin.h"
#include "JavaScript/Scriptable/Plugins/CWbemLocator_Scriptable.h"
#include "JavaScript/Scriptable/Plugins/ContextItemStorePlugin.h"
#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/files/NoFollowFiles.h"
#include "platform/machinefacts/MachineFacts.h"
#include "platform/text/TextEncoding.h"

#include <cwchar>
#include <exception>
#include <map>

namespace Orlix::Analytics {
namespace {

using Corvane::Script::IScriptEnvironmentFactory;
using Corvane::Script::IScriptOperation;
using Corvane::Script::IScriptableObject;
using Corvane::Script::ScriptVariable;

// Scripts find this setting in the variable store under "Setting." plus this name;
// ConfigurePlugins compares published names with that joined form to decide which value gets its
// base replaced.
constexpr wchar_t kContentUpdateUrlName[] = L"product_content_update_url";
// What the bootstrap fetches when no content-update URL is set; a reserved name, so it fails without a lookup
// unless the machine's base URL setting points it elsewhere.
constexpr wchar_t kDefaultContentUpdateUrl[] = L"https://content.corvane.invalid/products/qz/win/ca/update.xml";

// Zero and negative waits become 0. Without the test, a cast of -1 would give 4294967295, a wait
// of about 49 days.
constexpr std::uint32_t Milliseconds(std::chrono::milliseconds wait) {
    return wait.count() <= 0 ? 0u : static_cast<std::uint32_t>(wait.count());
}

// The content-update URL scripts see: the machine's base URL setting replaces scheme, host and port of the set
// URL, or of the built-in one when none is set.
std::wstring EffectiveContentUpdateUrl(const std::wstring& configured) {
    // With no base the configured text comes back as it is, even when empty, so the built-in URL
    // is used here only together with a base. A base and no configured URL give the base's origin
    // followed by /products/qz/win/ca/update.xml.
    const std::wstring base = ReadContentUpdateBase();
    if (base.empty()) return configured;
    return ReplaceUrlBase(configured.empty() ? std::wstring(kDefaultContentUpdateUrl) : configured, base);
}

}  // namespace

CALEScriptHostImpl::CALEScriptHostImpl(const EngineTimings& timings) : timings_(timings) {}

// Members are destroyed in reverse order of declaration: scriptHost_ goes first, then the plug-in
// factory and the stores, and environmentFactory_ after all of them, because they were made with a
// reference to it. Keep that order in the header. The definition stands here because the header
// only forward-declares the factory type that the unique_ptr deletes.
CALEScriptHostImpl::~CALEScriptHostImpl() = default;

void CALEScriptHostImpl::SetProperty(const std::wstring& name, const std::wstring& value) {
    properties_.SetProperty(name, value);
}

void CALEScriptHostImpl::RemoveProperty(const std::wstring& name) { properties_.RemoveProperty(name); }

std::wstring CALEScriptHostImpl::GetProperty(const std::wstring& name) const { return properties_.GetProperty(name); }

AnalyticsProperties::Table CALEScriptHostImpl::GetAllSettings() const { return properties_.GetAllSettings(); }

// Values that arrive before scripts have created the context item store wait in
// pendingStoredValues_, where a later value for the same name replaces the earlier one.
// GetContextItemStore hands them over under the same mutex, so a value cannot fall between the two
// places.
void CALEScriptHostImpl::SetStoredValue(const std::wstring& name, const ScriptVariable& value) {
    std::scoped_lock lock(mutex_);
    if (contextItemStore_) {
        contextItemStore_->Set(name.c_str(), value);
        return;
    }
    pendingStoredValues_[name] = value;
}

bool CALEScriptHostImpl::HasScriptHost() const {
    std::scoped_lock lock(mutex_);
    return scriptHost_ != nullptr;
}

// The returned copy keeps the host alive after the lock is gone, even if ReleaseScriptHost drops
// the member meanwhile.
std::shared_ptr<Corvane::Script::IAsyncScriptHost> CALEScriptHostImpl::Host() const {
    std::scoped_lock lock(mutex_);
    return scriptHost_;
}

// The host is moved out under the lock but destroyed outside it: a plug-in creator on the script
// thread may be waiting for mutex_, and the thread could not end while this call held it. The
// factories stay, so EngineType still answers until the next Initialize replaces them.
bool CALEScriptHostImpl::ReleaseScriptHost() {
    std::shared_ptr<Corvane::Script::IAsyncScriptHost> host;
    {
        std::scoped_lock lock(mutex_);
        if (!scriptHost_) return false;
        host = std::move(scriptHost_);
        stopped_ = false;
    }
    properties_.Clear();
    // The thread ends here at the latest (a host released without Stop).
    host.reset();
    return true;
}

std::shared_ptr<Corvane::Script::CPluginFactory> CALEScriptHostImpl::PluginFactory() const {
    std::scoped_lock lock(mutex_);
    return pluginFactory_;
}

std::shared_ptr<Corvane::Script::IScriptOperationInvoker> CALEScriptHostImpl::ScriptInvoker() const {
    const std::shared_ptr<Corvane::Script::IAsyncScriptHost> host = Host();
    return host ? host->GetInvoker() : nullptr;
}

std::uint32_t CALEScriptHostImpl::EngineType() const {
    std::scoped_lock lock(mutex_);
    return environmentFactory_ ? environmentFactory_->GetType() : kNoEngine;
}

// Reads the engine name once, so a changed Analytics.ScriptHost.Type takes effect only at an
// Initialize that finds no host. A name missing from the table gets the "default" number; a known
// name whose engine cannot be made falls back to the default engine as well. The result may still
// be null, which Initialize checks.
void CALEScriptHostImpl::CreateEnvironmentFactory() {
    const std::wstring name = GetProperty(L"Analytics.ScriptHost.Type");
    const auto found = Corvane::Script::ScriptEngineNames.find(name);
    const std::uint32_t number =
        found != Corvane::Script::ScriptEngineNames.end() ? found->second : Corvane::Script::ScriptEngineNames.at(L"default");
    std::unique_ptr<IScriptEnvironmentFactory> made = Corvane::Script::CreateScriptEnvironmentFactory(number);
    if (!made) {
        CORE_LOG(2, L"Script engine '%ls' is not available; using the default engine", name.c_str());
        made = Corvane::Script::CreateScriptEnvironmentFactory(Corvane::Script::ScriptEngineNames.at(L"default"));
    }
    std::scoped_lock lock(mutex_);
    // Everything made for the old factory holds a reference to it and goes first.
    pluginFactory_.reset();
    // Values already handed to the old context item store go with it; those still in
    // pendingStoredValues_ are kept for the next one.
    variableStoreValue_.Clear();
    variableStore_.reset();
    contextItemStore_.reset();
    environmentFactory_ = std::move(made);
}

platform::HRESULT CALEScriptHostImpl::Initialize() {
    // A second call with a host held succeeds without rebuilding anything, so a running host never
    // loses the factory it refers to.
    if (HasScriptHost()) return kEngineSuccess;
    CreateEnvironmentFactory();
    // Undoes the Raise of an earlier StopScriptThread before a new thread can begin a transfer.
    TransferAbort::Lower();
    std::shared_ptr<Corvane::Script::CAsyncScriptHost> host;
    if (environmentFactory_) {
        host = std::make_shared<Corvane::Script::CAsyncScriptHost>(*environmentFactory_, true);
        if (!host->Start()) host.reset();
    }
    std::scoped_lock lock(mutex_);
    scriptHost_ = host;
    stopped_ = false;
    // Made even when the host failed to start; only scriptHost_ decides the returned status. The
    // owner adds its own plug-ins to this object before Start, so ConfigurePlugins must extend it
    // and not make a new one.
    if (environmentFactory_) pluginFactory_ = std::make_shared<Corvane::Script::CPluginFactory>(*environmentFactory_);
    return scriptHost_ ? kEngineSuccess : kEngineFailure;
}

platform::HRESULT CALEScriptHostImpl::Start() {
    if (!HasScriptHost()) return kEngineNotDone;
    // Called for its side effect: StoredPath writes the built folder into the property when it was
    // empty, before ConfigurePlugins publishes the properties.
    static_cast<void>(GetScriptFolder());
    const std::wstring from = GetProperty(L"Analytics.Script.InitializeFrom");
    if (from == L"file") return StartFromFile();
    if (from == L"content") return StartFromContent();
    return kEngineNotDone;
}

// Relies on Start having found a host, and on the controller serialising the calls so that it
// stays held. The steps are thread, plug-ins, script, entry point, so the bootstrap finds the
// store and the plug-in factory when it loads.
platform::HRESULT CALEScriptHostImpl::StartFromFile() {
    const std::shared_ptr<Corvane::Script::IAsyncScriptHost> host = Host();
    TransferAbort::Lower();
    // Initialize has already started this host; the call is repeated because Stop ends the thread
    // but keeps the host, and Start may follow.
    if (!host->Start()) {
        CORE_LOG(4, L"failed to initialize the scripthost");
        return kEngineFailure;
    }
    {
        std::scoped_lock lock(mutex_);
        // Without this, a Stop after a restart would return at its stopped_ test and leave the
        // thread running.
        stopped_ = false;
    }
    const std::shared_ptr<Corvane::Script::IScriptOperationInvoker> invoker = host->GetInvoker();
    if (!invoker) {
        CORE_LOG(4, L"failed to retrieve invoker from scripthost");
        return kEngineFailure;
    }
    if (!ConfigurePlugins()) return kEngineFailure;
    const std::wstring path = GetBootstrapPath();
    std::shared_ptr<IScriptOperation> operation;
    // The path text carries Windows separators; the host opens native paths.
    const std::wstring native = platform::Utf8ToWide(platform::PathFromDataText(path).string());
    if (!invoker->Invoke(L"AddScriptFromFile", TextValue(native), operation)) {
        CORE_LOG(4, L"Failed to load bootstrap script file '%ls'", path.c_str());
        return kEngineFailure;
    }
    if (!operation) {
        CORE_LOG(4, L"Failed to load the bootstrap script file (null operation) '%ls'", path.c_str());
        return kEngineFailure;
    }
    const std::uint32_t status = WaitForLoad(*operation);
    if (status != Corvane::Script::kScriptOperationSucceeded) {
        CORE_LOG(4, L"Failed to asynchronously load the bootstrap file '%ls': Wait status is %d", path.c_str(),
                 static_cast<int>(status));
        return kEngineFailure;
    }
    return RunStartEntryPoint();
}

// Takes the same steps as StartFromFile, but hands the script text itself to AddScript. Empty text
// is no failure: the whole start is passed on to StartFromFile.
platform::HRESULT CALEScriptHostImpl::StartFromContent() {
    // The text is held only as the value handed to the engine, not also as a string beside it.
    ScriptVariable script;
    {
        const std::wstring text = GetProperty(L"Analytics.Script.Content");
        if (text.empty()) {
            CORE_LOG(2, L"Empty Boot-Script content; loading from file instead (default behaviour)");
            return StartFromFile();
        }
        script = TextValue(text);
    }
    const std::shared_ptr<Corvane::Script::IAsyncScriptHost> host = Host();
    TransferAbort::Lower();
    if (!host->Start()) {
        CORE_LOG(4, L"failed to initialize from script content");
        return kEngineFailure;
    }
    {
        std::scoped_lock lock(mutex_);
        stopped_ = false;
    }
    if (!ConfigurePlugins()) return kEngineFailure;
    const std::shared_ptr<Corvane::Script::IScriptOperationInvoker> invoker = host->GetInvoker();
    std::shared_ptr<IScriptOperation> operation;
    if (!invoker || !invoker->Invoke(L"AddScript", std::move(script), operation)) {
        CORE_LOG(4, L"Failed to load the bootstrap script");
        return kEngineFailure;
    }
    if (!operation) {
        CORE_LOG(4, L"Failed to load the bootstrap script (null operation)");
        return kEngineFailure;
    }
    const std::uint32_t status = WaitForLoad(*operation);
    if (status != Corvane::Script::kScriptOperationSucceeded) {
        CORE_LOG(4, L"Failed to asynchronously load the bootstrap script: Wait status is %d", static_cast<int>(status));
        return kEngineFailure;
    }
    return RunStartEntryPoint();
}

// On a timeout the caller still gets the timed-out status and reports kEngineFailure, but by then
// the thread is stopped and stopped_ is set, so a later Stop returns success without draining.
// Other statuses come back with the thread left running.
std::uint32_t CALEScriptHostImpl::WaitForLoad(IScriptOperation& operation) {
    ScriptVariable result;
    const std::uint32_t status = operation.Wait(Milliseconds(timings_.bootstrapLoadWait), result);
    if (status != Corvane::Script::kScriptOperationTimedOut) return status;
    CORE_LOG(4, L"The bootstrap did not load within %lld ms; stopping the script host",
             static_cast<long long>(timings_.bootstrapLoadWait.count()));
    operation.Cancel();
    StopScriptThread();
    return status;
}

platform::HRESULT CALEScriptHostImpl::RunStartEntryPoint() {
    const std::wstring name = GetProperty(L"Analytics.Script.EntryPoint.Start");
    const std::shared_ptr<Corvane::Script::IAsyncScriptHost> host = Host();
    const std::shared_ptr<Corvane::Script::IScriptOperationInvoker> invoker = host ? host->GetInvoker() : nullptr;
    // No operation is requested, so there is nothing to wait on: success rests on what Invoke
    // returns, not on a result of the entry point.
    if (!invoker || !invoker->Invoke(name.c_str())) {
        CORE_LOG(4, L"Failed to execute main entry point '%ls'", name.c_str());
        return kEngineFailure;
    }
    // The result is ignored, so a bootstrap without logInformation does not make the start fail.
    invoker->Invoke(L"logInformation", TextValue(L"ALEScriptHostImpl has started"));
    return kEngineSuccess;
}

// Builds a new variable store on each start but adds to the plug-in factory kept from Initialize.
// The store is filled first, then made a script global, and the plug-in factory follows once its
// names are registered, so scripts cannot look up a plug-in that is not there yet.
bool CALEScriptHostImpl::ConfigurePlugins() {
    const std::shared_ptr<Corvane::Script::IAsyncScriptHost> host = Host();
    const std::shared_ptr<Corvane::Script::IScriptOperationInvoker> invoker = host ? host->GetInvoker() : nullptr;
    if (!invoker || !environmentFactory_) return false;
    IScriptEnvironmentFactory& factory = *environmentFactory_;

    auto store = std::make_shared<Corvane::Script::CScriptVariableStore>(factory);
    // Published before scripts can reach the store, so no script runs while it is filled.
    for (AnalyticsProperties::Published& entry : properties_.Publication()) {
        if (auto* text = std::get_if<std::wstring>(&entry.value)) {
            const bool isUrl = entry.name == std::wstring(L"Setting.") + kContentUpdateUrlName;
            store->Set(entry.name.c_str(), isUrl ? TextValue(EffectiveContentUpdateUrl(*text)) : TextValue(*text));
            // Each text is let go once stored, so a script's whole text is not held twice over while the rest is.
            std::wstring().swap(*text);
        } else {
            store->Set(entry.name.c_str(), FlagValue(std::get<bool>(entry.value)));
        }
    }
    const std::wstring urlName = std::wstring(L"Setting.") + kContentUpdateUrlName;
    // Reached when the properties published no content-update URL. With a machine base the
    // built-in URL is stored, moved to that base; without one the URL is empty and the variable
    // stays unset, leaving the choice to the bootstrap.
    if (!store->Get(urlName.c_str())) {
        const std::wstring url = EffectiveContentUpdateUrl(L"");
        if (!url.empty()) store->Set(urlName.c_str(), TextValue(url));
    }
    ScriptVariable storeValue = ObjectValueOf(store);
    // Made now, so the copy queued below and the engine's copy share it and the engine's is bound to the thread.
    storeValue.GetInvoker();
    std::shared_ptr<Corvane::Script::CPluginFactory> plugins;
    {
        // The store value is kept for StopScriptThread, which sends the stop signal through it.
        // The factory pointer is copied so that the registrations below run without the lock.
        std::scoped_lock lock(mutex_);
        variableStore_ = store;
        variableStoreValue_ = storeValue;
        plugins = pluginFactory_;
    }
    invoker->Invoke(L"set", TextValue(L"ScriptVariableStore"), storeValue);
    if (!plugins) return false;

    // These types are registered by name alone; the two creators further down capture this,
    // because they need the engine's settings and stored values.
    plugins->RegisterLocal<Corvane::Script::CRegistryPlugin>(L"registry");
    plugins->RegisterLocal<Corvane::Script::CScriptVariableQueue>(L"queue");
    plugins->RegisterLocal<Corvane::Script::CSystemPlugin>(L"system");
    plugins->RegisterLocal<Corvane::Script::CWbemLocator_Scriptable>(L"wmi");
    plugins->RegisterLocal<EngineLoggingPlugin>(L"logging");
    plugins->RegisterLocal<CRESTfulPlugin>(L"RESTclient");
    plugins->RegisterLocal<CAnalyticsLoggingPlugin>(L"analyticsLogger");
    // The creators run on the script thread; the engine outlives the script thread, which Stop ends.
    plugins->Register(L"xmlUpdate",
                      [this](IScriptEnvironmentFactory& made) { return CreateContentUpdatePlugin(made); });
    plugins->Register(L"contextitemstore",
                      [this](IScriptEnvironmentFactory& made) { return GetContextItemStore(made); });

    invoker->Invoke(L"set", TextValue(L"PluginFactory"), ObjectValueOf(plugins));
    return true;
}

std::shared_ptr<IScriptableObject> CALEScriptHostImpl::CreateContentUpdatePlugin(IScriptEnvironmentFactory& factory) const {
    auto plugin = std::make_shared<CDPXPlugin>(factory);
    // The settings are written first and the SDK entries after them, so for a name found in both
    // tables the SDK value is the last one set.
    for (const auto& [name, value] : GetAllSettings()) plugin->SetVariable(name, value);
    const AnalyticsProperties::Table sdk = AnalyticsProperties::SdkInformation();
    for (const auto& [name, value] : sdk) plugin->SetVariable(name, value);
    // Looks up without inserting; a missing entry gives an empty string. SDKVER and
    // AnalyticContentVer repeat SDK entries under the names used for the content update.
    const auto entry = [&sdk](const wchar_t* name) {
        const auto found = sdk.find(name);
        return found == sdk.end() ? std::wstring() : found->second;
    };
    plugin->SetVariable(L"SDKVER", entry(L"Analytics.SDK.Version"));
    const platform::MachineFacts facts = platform::GetMachineFacts();
    wchar_t os[64];
    // The fourth part is fixed at 0, so version 10.0 build 19045 gives "10.0.19045.0". Three
    // 32-bit numbers take at most 34 characters with the dots and the 0, which fits in 64.
    std::swprintf(os, 64, L"%u.%u.%u.%u", static_cast<unsigned>(facts.majorVersion),
                  static_cast<unsigned>(facts.minorVersion), static_cast<unsigned>(facts.buildNumber), 0u);
    plugin->SetVariable(L"os", os);
    plugin->SetVariable(L"AnalyticContentVer", entry(L"Analytics.Content.Version"));
    return plugin;
}

// Runs when a script creates "contextitemstore" and returns the same object each time, so values
// the owner sets later through SetStoredValue reach the store that scripts already hold.
std::shared_ptr<IScriptableObject> CALEScriptHostImpl::GetContextItemStore(IScriptEnvironmentFactory& factory) {
    std::scoped_lock lock(mutex_);
    if (!contextItemStore_) contextItemStore_ = std::make_shared<Corvane::Script::ContextItemStorePlugin>(factory);
    for (const auto& [name, value] : pendingStoredValues_) contextItemStore_->Set(name.c_str(), value);
    // Emptied so that a value is handed over once. Otherwise, with 1 pending and 2 set directly
    // afterwards, the next creation would put the 1 back.
    pendingStoredValues_.clear();
    return contextItemStore_;
}

// A path already set wins over the built one. The text is stored before the macros are replaced,
// so the property keeps its macros and each call expands them anew. Once stored, a built path no
// longer follows its parts: a later change of Analytics.Base.Path has no effect until this
// property is emptied or removed.
std::wstring CALEScriptHostImpl::StoredPath(const wchar_t* name, const std::wstring& built) {
    std::wstring path = GetProperty(name);
    if (path.empty()) {
        path = built;
        SetProperty(name, path);
    }
    AnalyticsCore::CommonReplacements().Replace(path);
    return path;
}

std::wstring CALEScriptHostImpl::GetBootstrapPath() {
    return StoredPath(L"Analytics.Script.Bootstrap",
                      GetProperty(L"Analytics.Base.Path") + L"\\" + GetProperty(L"Analytics.Script.Bootstrap.Name"));
}

std::wstring CALEScriptHostImpl::GetScriptFolder() {
    return StoredPath(L"Analytics.Script.Folder",
                      GetProperty(L"Analytics.Base.Path") + L"\\" + GetProperty(L"Analytics.Script.Folder.Name") + L"\\");
}

std::shared_ptr<CoreTech_mini::CRegKey> CALEScriptHostImpl::OpenRegistryKey(const std::wstring& path) {
    static const std::map<std::wstring, platform::HKEY> kRoots = {
        {L"HKLM", platform::HKEY_LOCAL_MACHINE},
        {L"HKCU", platform::HKEY_CURRENT_USER},
        {L"HKU", platform::HKEY_USERS},
        {L"HKCR", platform::HKEY_CLASSES_ROOT},
    };
    // The text before the first backslash names the root: "HKLM\SOFTWARE\X" opens SOFTWARE\X under
    // HKEY_LOCAL_MACHINE. Without a backslash the whole path is a subkey of HKEY_CURRENT_USER,
    // which is also the root when the first part is not in the table; that part is then dropped.
    const std::size_t separator = path.find(L'\\');
    platform::HKEY root = platform::HKEY_CURRENT_USER;
    std::wstring subKey = path;
    if (separator != std::wstring::npos) {
        const auto found = kRoots.find(path.substr(0, separator));
        if (found != kRoots.end()) root = found->second;
        subKey = path.substr(separator + 1);
    }
    auto key = std::make_shared<CoreTech_mini::CRegKey>();
    if (key->Open(root, subKey.c_str(), platform::KEY_READ | platform::KEY_WRITE) != platform::ERROR_SUCCESS) {
        CORE_LOG(2, L"Unable to open registry key: '%ls' (%ls)", path.c_str(), L"not obfuscated");
    }
    return key;
}

// Drains first and signals second, so script work already queued gets its chance to finish before
// the scripts are told to stop. Repeating the call is harmless: once stopped_ is set it returns
// success at once.
platform::HRESULT CALEScriptHostImpl::Stop() {
    const std::shared_ptr<Corvane::Script::IAsyncScriptHost> host = Host();
    if (!host) return kEngineNotDone;
    {
        std::scoped_lock lock(mutex_);
        if (stopped_) return kEngineSuccess;
    }
    std::chrono::milliseconds delay = ParseTerminateDelay(GetProperty(L"Analytics.ScriptHost.Terminate.Delay"));
    // With a maximum of 5 s, a setting of 20 s drains for at most 5 s, and one of 2 s stays 2 s.
    if (delay > timings_.maximumDrainDelay) delay = timings_.maximumDrainDelay;
    DrainScriptQueue(delay);
    StopScriptThread();
    return kEngineSuccess;
}

// Queues a log call behind the work already waiting and waits for it to complete. The delay is
// thus an upper limit and not a fixed sleep: an idle script thread answers early.
void CALEScriptHostImpl::DrainScriptQueue(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) return;
    // Whole seconds serve the messages only; a delay of 1500 ms is logged as 1 but waited for in
    // full.
    const long long seconds = static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    const std::shared_ptr<Corvane::Script::IAsyncScriptHost> host = Host();
    const std::shared_ptr<Corvane::Script::IScriptOperationInvoker> invoker = host ? host->GetInvoker() : nullptr;
    if (!invoker) {
        CORE_LOG(4, L"Delay of %lld seconds was aborted due to failure to retrieve an invoker", seconds);
        return;
    }
    wchar_t text[96];
    std::swprintf(text, 96, L"ALEScriptHostImpl is stopping with %lld second delay", seconds);
    std::shared_ptr<IScriptOperation> operation;
    if (!invoker->Invoke(L"logInformation", TextValue(text), operation)) {
        CORE_LOG(2, L"Delay of %lld seconds was aborted due to an Execute failure on the no-op", seconds);
        return;
    }
    if (!operation) {
        CORE_LOG(4, L"Delay of %lld seconds was aborted due to failure to allocate an operation", seconds);
        return;
    }
    ScriptVariable result;
    const std::uint32_t status = operation->Wait(Milliseconds(delay), result);
    if (status != Corvane::Script::kScriptOperationSucceeded) {
        CORE_LOG(1, L"Shutdown Delay (%lld ms) wait status is (%d)", static_cast<long long>(delay.count()),
                 static_cast<int>(status));
        operation->Cancel();
    }
}

// Also called by WaitForLoad, without a drain. The signal is queued first, then transfers are
// aborted, and only then is the signal waited for; waiting before Raise could use up
// stopSignalWait on a transfer that blocks the thread.
void CALEScriptHostImpl::StopScriptThread() {
    std::shared_ptr<Corvane::Script::IAsyncScriptHost> host;
    ScriptVariable storeValue;
    {
        std::scoped_lock lock(mutex_);
        host = scriptHost_;
        storeValue = variableStoreValue_;
    }
    // The store belongs to the script thread: the signal is one more call queued there, never a write from here.
    std::shared_ptr<IScriptOperation> signal;
    // Before ConfigurePlugins has run, or after an earlier stop, the value holds no object; signal
    // stays null and the wait below is skipped.
    if (storeValue.type == Corvane::Script::ScriptVariableType_Object && storeValue.GetInvoker()) {
        storeValue.GetInvoker()->Invoke(L"Set", TextValue(L"stop_signal_received"), FlagValue(true), signal);
    }
    // A transfer in flight on the script thread ends now, so the signal and the thread's end are not held up.
    TransferAbort::Raise();
    if (signal) {
        ScriptVariable ignored;
        const std::uint32_t status = signal->Wait(Milliseconds(timings_.stopSignalWait), ignored);
        if (status != Corvane::Script::kScriptOperationSucceeded) {
            CORE_LOG(2, L"The stop signal did not reach the scripts (wait status %d)", static_cast<int>(status));
            signal->Cancel();
        }
    }
    storeValue.Clear();
    {
        std::scoped_lock lock(mutex_);
        // The next Start builds a fresh store, so the stop_signal_received flag does not carry
        // over. The plug-in factory and the context item store are kept.
        variableStoreValue_.Clear();
        variableStore_.reset();
        stopped_ = true;
    }
    // Called without the lock, since a creator waiting for mutex_ could otherwise keep the script
    // thread from ending.
    if (host) host->Stop();
}

}  // namespace Orlix::Analytics
