/*
 * Runs the analytics engine for the installer and cleans up after it. InitSettings stores the
 * product, cache path and cleanup choice; Initialize then looks for a script engine, has the
 * registered factory build a controller, configures it and starts it. Shutdown stops that
 * controller and, when cleanup was chosen, deletes the engine's registry key and folder. One mutex
 * guards the shared state, and since Initialize and GetContext call members that lock it again, it
 * has to be recursive.
 */
#include "InstallCore/src/Telemetry/TelemetryCore.h"

#include "InstallCore/src/Telemetry/IScriptPluginFactory.h"
#include "InstallCore/src/Utility/FileSystem/DirectoryCleanup.h"
#include "InstallCore/src/Utility/Guid.h"
#include "Integration/core_log.h"
#include "core_tech/native_registry.h"
#include "platform/filesystem/AtomicFile.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/native/ComApartment.h"
#include "platform/registry/NtRegistry.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace InstallCore {
namespace {

constexpr const wchar_t* kRegistryPathFormat = L"SOFTWARE\\Corvane\\%ls\\ALE";
constexpr const wchar_t* kEngineFolderName = L"ClientAnalytics";
// Native form of the HKLM root: the engine gets its key as HKLM text, while the removal at
// shutdown opens the same path below this root.
constexpr const wchar_t* kMachineRoot = L"\\Registry\\Machine";
constexpr const wchar_t* kContextStorePluginName = L"ContextItemRoostStore";
// The JavaScript engines the engine's script host runs on, newest first.
constexpr const wchar_t* kChakraClassId = L"{1b7cd997-e5ff-4932-a7a6-2a9e636da385}";
constexpr const wchar_t* kJScript9ClassId = L"{16d51579-a30b-4c8b-a276-0ff4dc41e755}";

// Replaces the first match only and returns the text unchanged without one; the inserted text is
// not searched again.
std::wstring Replace(std::wstring text, const std::wstring& from, const std::wstring& to) {
    const std::size_t at = text.find(from);
    if (at != std::wstring::npos) text.replace(at, from.size(), to);
    return text;
}

// Engine paths carry a Windows separator after the cache folder; the file system here wants '/'.
std::filesystem::path FileSystemPath(std::wstring text) {
    // For example, /var/cache\ClientAnalytics becomes /var/cache/ClientAnalytics, a folder inside
    // the cache instead of one odd name beside it.
    std::replace(text.begin(), text.end(), L'\\', L'/');
    return std::filesystem::path(platform::WideToUtf8(text));
}

// The engine's settings file in its scripts folder, read by its bootstrap script before the first record is queued.
constexpr const char* kEngineScriptsFolderName = "Scripts";
constexpr const char* kEngineSettingsFileName = "analytics_settings.json";
constexpr std::string_view kNoQueuePersistence = R"({"delayedQueuePersistence":{"enabled":false}})";

// An engine folder that goes at shutdown holds nothing a later run reads: the engine keeps its delayed records in
// memory instead of rewriting (and flushing) a queue file there for every record. The folder is this run's own, so
// the file is written whole but not flushed. A failure only leaves the engine's default.
void TurnOffQueuePersistence(const std::wstring& basePath) {
    platform::CheckedFolderOptions options;
    options.createMissing = true;
    options.mode = 0700;
    std::error_code error;
    const platform::UniqueFd scripts = platform::OpenCheckedAbsoluteFolder(
        FileSystemPath(basePath) / kEngineScriptsFolderName, options, error);
    platform::AtomicFileOptions fileOptions;
    fileOptions.mode = 0644;
    fileOptions.flushToDisk = false;
    // When the folder could not be opened, the write is skipped and `error` still holds the reason
    // for the log.
    if (!scripts || !platform::WriteFileAtomically(scripts.Get(), kEngineSettingsFileName, kNoQueuePersistence,
                                                   fileOptions, error)) {
        CORE_LOG(2, L"Unable to write the engine settings file; its records queue keeps its default. Error: %hs",
                 error.message().c_str());
    }
}

// S_OK when the registered engine factory can create the script engine of `classIdText`.
platform::HRESULT ProbeEngineClass(const wchar_t* classIdText) {
    platform::GUID classId{};
    const platform::HRESULT parsed = CLSIDFromString(classIdText, &classId);
    if (parsed != platform::S_OK) return parsed;
    const std::shared_ptr<AnalyticsEngineFactory> factory = AnalyticsEngineFactory::Registered();
    // Without a registered factory the answer is a failure status, which DetectScriptEngine treats
    // like a missing engine.
    return factory ? factory->ProbeScriptEngine(classId) : AnalyticsEngineFactory::kClassNotRegistered;
}

}  // namespace

// Shutdown can throw when the machine root does not open, and an exception leaving a destructor
// would end the process, so it is logged here instead.
TelemetryCore::~TelemetryCore() {
    try {
        Shutdown();
    } catch (const std::exception& exception) {
        CORE_LOG(4, L"Exception during TelemetryCore shutdown: %hs", exception.what());
    }
}

// Has to come before Initialize, which refuses to run without a cache path. An empty `cachePath`
// keeps the one stored earlier. Shutdown uses the registry path and the cleanup choice as they
// stand at that time, so they should not change while the engine runs.
void TelemetryCore::InitSettings(const std::wstring& productName, const std::wstring& cachePath,
                                 bool cleanupOnShutdown) {
    CORE_LOG(1, L"Initialize settings for telemetry");
    std::scoped_lock lock(mutex_);
    productName_ = productName;
    // The product name takes the place of the format's only placeholder: "Demo" gives a path
    // ending in \Demo\ALE.
    registryPath_ = Replace(kRegistryPathFormat, L"%ls", productName_);
    if (!cachePath.empty()) {
        cachePath_ = cachePath;
        if (cachePath_.back() != L'\\' && cachePath_.back() != L'/') cachePath_ += L'\\';
    }
    cleanupOnShutdown_ = cleanupOnShutdown;
}

bool TelemetryCore::Initialize(bool registerContextStore) {
    CORE_LOG(1, L"Initialize telemetry");
    std::scoped_lock lock(mutex_);
    if (cachePath_.empty()) {
        CORE_LOG(4, L"Failed initialize - Cache Path Empty");
        return false;
    }
    scriptEngineFound_ = DetectScriptEngine();
    if (!scriptEngineFound_) {
        CORE_LOG(4, L"CANNOT Start ALE with path [%ls] as script engine is not present", cachePath_.c_str());
        return false;
    }
    CORE_LOG(6, L"Start ALE with path [%ls]...", cachePath_.c_str());

    const std::wstring baseRegistryKey = L"HKLM\\" + registryPath_;
    const std::wstring basePath = cachePath_ + kEngineFolderName;
    // Written before the controller exists, so the file is in place when the engine boots. Without
    // cleanup the folder stays, and the queue setting is left alone.
    if (cleanupOnShutdown_) TurnOffQueuePersistence(basePath);
    CreateController(basePath, baseRegistryKey);
    // Empty when no factory is registered or the factory could not make a controller.
    if (!controller_) return started_;

    controller_->SetProperty(L"Analytics.ScriptHost.Type", L"olddefault");
    controller_->SetProperty(L"Analytics.ScriptHost.Terminate.Delay", L"30000");
    controller_->SetProperty(L"Product_Name", productName_);
    controller_->SetProperty(L"product_content_update_url", std::wstring(L"https://") + kContentDownloadHost +
                                                                L"/products/" + productName_ +
                                                                L"/Win/update_product.xml");

    const platform::HRESULT initialized = controller_->Initialize();
    if (initialized != 0) {
        CORE_LOG(4, L"Failed to initialize ALE controller, error: %d", static_cast<int>(initialized));
        return started_;
    }
    // Recorded only after the engine initialised; RemoveEngineFolder does nothing while it is
    // empty.
    basePath_ = basePath;

    if (registerContextStore) {
        // The plug-in factory exists only after Initialize, and registering before Start has the
        // creator in place when the engine begins to run.
        const std::shared_ptr<IScriptPluginFactory> plugins = controller_->PluginFactory();
        if (plugins) {
            // The creator may outlive this object inside the engine: it keeps the factory, never `this`.
            plugins->Register(kContextStorePluginName,
                              [factory = factory_](std::shared_ptr<IScriptEnvironmentFactory> environment) {
                                  return factory ? factory->CreateContextItemRoostStore(std::move(environment))
                                                 : std::shared_ptr<IScriptable>();
                              });
        }
    }

    const platform::HRESULT startResult = controller_->Start();
    if (startResult != 0) {
        CORE_LOG(4, L"Failed to start ALE m_controller, error: %d", static_cast<int>(startResult));
    } else {
        CORE_LOG(6, L"ALE controller is starting");
        // From here on Shutdown has work to do; it returns at once while this is false.
        started_ = true;
    }
    return started_;
}

void TelemetryCore::Shutdown() {
    CORE_LOG(1, L"Shutdown for telemetry");
    std::scoped_lock lock(mutex_);
    if (!started_) return;
    if (controller_) {
        // The engine is stopped and released before its key and folder are deleted, so that they
        // do not go while it still works with them.
        controller_->Stop();
        controller_->Uninitialize();
        controller_.reset();
    }
    if (cleanupOnShutdown_) {
        RemoveEngineRegistryKey();
        RemoveEngineFolder();
    }
    // Cleared last: if the registry step throws, the flag stays set and another Shutdown, such as
    // the destructor's, skips the released controller and tries the cleanup again.
    started_ = false;
}

void TelemetryCore::RemoveEngineRegistryKey() {
    namespace registry = core_tech::v1::registry;
    const std::wstring root(kMachineRoot);
    const auto machine = registry::open_key(
        nullptr, registry::key_options{platform::KEY_QUERY_VALUE, 0, platform::OBJ_CASE_INSENSITIVE}, root.c_str(),
        root.size());
    // A failure here leaves by exception, unlike an engine key that does not open, which is only
    // logged; Shutdown then does not reach the folder removal.
    if (!machine) throw std::system_error(machine.error());

    // The key itself when it is a link, never what it links to.
    const registry::key_options options{
        platform::DELETE_ACCESS | platform::KEY_ENUMERATE_SUB_KEYS | platform::KEY_QUERY_VALUE, 0,
        platform::OBJ_CASE_INSENSITIVE | platform::OBJ_OPENLINK};
    // The path is relative to the machine root's handle, hence without a leading separator.
    const auto key = registry::open_key(machine.value().get(), options, registryPath_.c_str(), registryPath_.size());
    if (!key) {
        CORE_LOG(6, L"Did not find an ALE registry key to delete. Error: %hs", key.error().message().c_str());
        return;
    }
    // A key with subkeys cannot be deleted in one step, so the whole tree goes, which is why the
    // right to enumerate was asked for above.
    const std::error_code deleted = registry::delete_key_tree(
        key.value().get(), registry::key_options{options.access, 0, platform::OBJ_CASE_INSENSITIVE});
    if (deleted) CORE_LOG(4, L"Failed to delete ALE registry ke. Error: %hs", deleted.message().c_str());
}

void TelemetryCore::RemoveEngineFolder() {
    if (basePath_.empty()) return;
    const std::filesystem::path folder = FileSystemPath(basePath_);
    std::error_code error;
    // Removes an empty folder, or just the link when the path is one; a folder with content
    // reports directory_not_empty and goes through the tree deletion.
    std::filesystem::remove(folder, error);
    if (error == std::errc::directory_not_empty) {
        // The walk never follows a link, so nothing outside the engine's folder can be reached through it.
        error = DeleteDirectoryTree(platform::Utf8ToWide(folder.string()))
                    ? std::error_code()
                    : std::make_error_code(std::errc::directory_not_empty);
    } else if (error == std::errc::no_such_file_or_directory) {
        // A folder that is already gone counts as removed.
        error.clear();
    }
    if (error) CORE_LOG(4, L"Failed to cleanup ALE cache path, Error: %hs", error.message().c_str());
    // Forgotten even after a failure, so a repeated call does not try this folder again.
    basePath_.clear();
}

void TelemetryCore::UpdateContext() {
    std::scoped_lock lock(mutex_);
}

TelemetryCore::Context TelemetryCore::GetContext() {
    std::scoped_lock lock(mutex_);
    UpdateContext();
    // Copied out while the lock is still held, so the caller's context does not change later.
    return context_;
}

bool TelemetryCore::DetectScriptEngine() {
    const platform::HRESULT com = platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);
    // S_FALSE means COM was already initialised on this thread, and RPC_E_CHANGED_MODE that the
    // thread uses another apartment model; COM is available in both cases, so probing goes on.
    if (com != platform::S_OK && com != platform::S_FALSE && com != platform::RPC_E_CHANGED_MODE) {
        CORE_LOG(4, L"Cannot find script engine due to failure to initialize COM");
        return false;
    }
    const platform::HRESULT chakra = ProbeEngineClass(kChakraClassId);
    CORE_LOG(6, L"Chakra detection result = %ls (%d)", chakra == platform::S_OK ? L"FOUND" : L"FAIL",
             static_cast<int>(chakra));
    bool found = chakra == platform::S_OK;
    // The older engine is probed only when the newer one is not found; either one is enough.
    if (!found) {
        const platform::HRESULT jscript9 = ProbeEngineClass(kJScript9ClassId);
        CORE_LOG(6, L"JScript9 detection result = %ls (%d)", jscript9 == platform::S_OK ? L"FOUND" : L"FAIL",
                 static_cast<int>(jscript9));
        found = jscript9 == platform::S_OK;
    }
    // Only the two success codes took a COM reference that must be given back; after
    // RPC_E_CHANGED_MODE this call would take away the reference of whoever set COM up.
    if (com == platform::S_OK || com == platform::S_FALSE) platform::CoUninitialize();
    return found;
}

void TelemetryCore::CreateController(const std::wstring& basePath, const std::wstring& baseRegistryKey) {
    std::scoped_lock lock(mutex_);
    // The old controller is let go before the factory reference is replaced. Holding that
    // reference means a later Register call does not destroy the factory this controller came
    // from.
    controller_.reset();
    factory_ = AnalyticsEngineFactory::Registered();
    if (factory_) controller_ = factory_->CreateController(basePath, baseRegistryKey);
}

bool TelemetryCore::IsStarted() const {
    std::scoped_lock lock(mutex_);
    return started_;
}

// Tells the outcome of the latest Initialize that got past the cache path check.
bool TelemetryCore::ScriptEngineFound() const {
    std::scoped_lock lock(mutex_);
    return scriptEngineFound_;
}

// Returned by value under the lock, as InitSettings may replace the string; the other text getters
// do the same.
std::wstring TelemetryCore::RegistryPath() const {
    std::scoped_lock lock(mutex_);
    return registryPath_;
}

// Ends in a separator, which InitSettings appends when the given path lacks one.
std::wstring TelemetryCore::CachePath() const {
    std::scoped_lock lock(mutex_);
    return cachePath_;
}

// Set once the controller has initialised and emptied by a Shutdown with cleanup; without cleanup
// it keeps its value after Shutdown.
std::wstring TelemetryCore::BasePath() const {
    std::scoped_lock lock(mutex_);
    return basePath_;
}

bool TelemetryCore::CleanupOnShutdown() const {
    std::scoped_lock lock(mutex_);
    return cleanupOnShutdown_;
}

}  // namespace InstallCore
