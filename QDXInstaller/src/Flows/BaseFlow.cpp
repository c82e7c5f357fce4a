/*
 * Runs the installer's shared steps and reports their progress as events with JSON payloads.
 * Install and OverInstall exclude each other through one lock and write a road record before the
 * product is touched, removing it only after success. At a later start CheckOverInstall reads that
 * record to tell a half-finished installation from a finished one. CheckInternalProducts stores
 * the ZRT version and updater path in the flow, so it has to run before UninstallZrt can do
 * anything.
 */
#include "QDXInstaller/src/Flows/BaseFlow.h"

#include "InstallCore/src/Utility/JSONParser.h"
#include "InstallCore/src/Utility/Process/CurrentProcess.h"
#include "InstallCore/src/Utility/Registry/CRegKey.h"
#include "InstallCore/src/Utility/Registry/RegistryString.h"
#include "InstallCore/src/Utility/Security/FileValidator.h"
#include "InstallCore/src/Utility/Windows/AppsAndFeatures.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Flows/DataPath.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"
#include "QDXInstaller/src/Installer/InstallerFolders.h"
#include "core_tech/error_category.h"
#include "core_tech/format.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/process/Process.h"
#include "platform/process/VerifiedLaunch.h"
#include "platform/text/TextEncoding.h"

#include <chrono>
#include <cstring>
#include <filesystem>

namespace Installer {
namespace {

constexpr std::size_t kInstallPathInitialChars = 260;

// Only the display names go into the payload; the map's keys are dropped.
std::wstring ProductListPayload(const FoundProducts& products) {
    std::vector<std::wstring> names;
    for (const auto& [key, product] : products) names.push_back(product.displayName);
    InstallCore::JSONParser document;
    document.SetStringArray(L"incompatible_products", names);
    return document.ToString();
}

// "<tag>_error_<code> (<category>: <message>)", or the tag alone for no error.
std::wstring FailureText(const std::wstring& tag, std::error_code code) {
    // The tag "setting_write" with code 5 gives text starting "setting_write_error_5". The
    // category name and message are narrow strings, hence %hs inside a wide format.
    if (code.value() == 0) return tag;
    return core_tech::v1::format_wide_flagged(L"%ls_error_%d (%hs: %hs)", tag.c_str(), code.value(),
                                              code.category().name(), code.message().c_str());
}

// The "error" of "OverInstall.Failed" when the road could not be recorded: anything but 2 is result 700.
constexpr std::int32_t kOverInstallRoadRecordError = 9;

}  // namespace

std::wstring GetProductFolder() {
    return (std::filesystem::path(get_process_directory()) / L"Product").wstring();
}

BaseFlow::BaseFlow(ComponentManager& components, InstallCore::ResourceManager& resources,
                   InstallCore::SettingManager& settings, InstallCore::EventManager& events)
    : components_(components), resources_(resources), settings_(settings), events_(events) {}

BaseFlow::~BaseFlow() = default;

std::wstring BaseFlow::CacheFolder() {
    return GetInstallerCacheFolder();
}

std::wstring BaseFlow::ProductFolder() {
    return GetProductFolder();
}

bool BaseFlow::GetResource(const wchar_t* path, const std::uint8_t*& data, std::uint32_t& size) {
    // Checked first because building a std::wstring from a null pointer is undefined.
    if (path == nullptr) return false;
    return resources_.GetFile(std::wstring(path), data, size);
}

void BaseFlow::Reserved(void*) {}

// Hands out a heap copy that the caller has to give back through FreeString. When the answer is
// false, the caller's pointer is not written.
bool BaseFlow::GetString(const wchar_t* id, wchar_t*& text) {
    if (id == nullptr) return false;
    std::wstring value;
    if (!resources_.GetString(std::wstring(id), value)) return false;
    // One extra character for the terminator, which is copied along: "abc" takes four.
    auto copy = std::make_unique<wchar_t[]>(value.size() + 1);
    std::wmemcpy(copy.get(), value.c_str(), value.size() + 1);
    text = copy.release();
    return true;
}

void BaseFlow::FreeString(wchar_t* text) {
    // Taking ownership for the length of this scope frees the array with delete[], matching the
    // new[] in GetString; a null pointer does nothing.
    std::unique_ptr<wchar_t[]> owned(text);
}

void BaseFlow::ScriptNotify(const wchar_t*) {}

void BaseFlow::ReleasePresenter() {}

void BaseFlow::Raise(const char* event, const std::wstring& payload) {
    // What Trigger returns is ignored, so the outcome of a step does not depend on it.
    static_cast<void>(events_.Trigger(event, payload));
}

bool BaseFlow::CheckOS() {
    Raise("OS.Check.Started");
    const std::shared_ptr<OSCheck> check = components_.CreateOSCheck();
    if (check->Check()) {
        Raise("OS.Check.Succeeded");
        return true;
    }
    CORE_LOG(4, L"Failed to check OS requirements");
    InstallCore::JSONParser payload;
    payload.SetInt(L"error", check->GetError());
    Raise("OS.Check.Failed", payload.ToString());
    return false;
}

// Answers empty both when there is no record and when the record names another product, so callers
// handle the two alike. The record itself is left in place.
std::optional<InstallRoadRecord::Entry> BaseFlow::InterruptedRoad() {
    std::optional<InstallRoadRecord::Entry> found = InstallRoadRecord::Read();
    if (!found) return std::nullopt;
    CORE_LOG(6, L"Found the record of an interrupted %ls of product '%ls'", InstallRoadRecord::RoadName(found->road),
             found->product.c_str());
    const std::wstring product = GetStringSetting(settings_, "Product.AppID");
    if (found->product != product) {
        CORE_LOG(6, L"The interrupted road belongs to another product than '%ls'; it is not followed", product.c_str());
        return std::nullopt;
    }
    return found;
}

bool BaseFlow::RecordRoad(InstallRoadRecord::Road road, std::error_code& error) {
    // Without the record a kill from here on would not be recognised at the next start, which would take what the
    // kill left for an installed product: the road is not taken.
    if (InstallRoadRecord::Write({road, GetStringSetting(settings_, "Product.AppID")}, error)) return true;
    // The failure's record gives the system's code of the cause (a full disk is 112), not the errno.
    error = core_tech::v1::make_win32_error(platform::Win32ErrorFromErrorCode(error));
    CORE_LOG(4, L"The %ls road couldn't be recorded; it isn't started", InstallRoadRecord::RoadName(road));
    return false;
}

void BaseFlow::CompleteRoad(InstallRoadRecord::Road road) {
    // A false answer only skips the log line; the road still counts as complete for the caller.
    if (InstallRoadRecord::Remove()) {
        CORE_LOG(6, L"The %ls road is complete; its record is removed", InstallRoadRecord::RoadName(road));
    }
}

// Succeeds when there is no installed product to install over. The interrupted road decides how
// much is checked: after an interrupted installation the component check is not run at all, while
// after an interrupted over-installation it still decides and the record only adds log lines.
bool BaseFlow::CheckOverInstall() {
    Raise("OverInstall.Check.Started");
    const std::optional<InstallRoadRecord::Entry> interrupted = InterruptedRoad();
    if (interrupted && interrupted->road == InstallRoadRecord::Road::Install) {
        // Whatever the interrupted installation left (even the recorded install folder) is no installed product.
        CORE_LOG(6, L"An interrupted installation is installed afresh");
        Raise("OverInstall.Check.Succeeded");
        return true;
    }
    if (components_.CreateOverInstallCheck()->Check()) {
        if (interrupted) CORE_LOG(6, L"The product of the interrupted over-installation isn't installed");
        Raise("OverInstall.Check.Succeeded");
        return true;
    }
    if (interrupted) CORE_LOG(6, L"The interrupted over-installation is done again");
    CORE_LOG(4, L"Over-install check failed");
    // Store mode reports CanOverInstall false with reason 2; otherwise the payload has true with
    // reason 0. The check itself answers false in both cases.
    const bool storeMode = GetBoolSetting(settings_, "Installer.MsStoreMode");
    InstallCore::JSONParser payload;
    payload.SetBool(L"CanOverInstall", !storeMode);
    payload.SetInt(L"CantOverInstallReason", storeMode ? 2 : 0);
    Raise("OverInstall.Check.Failed", payload.ToString());
    return false;
}

bool BaseFlow::CheckInternalProducts() {
    Raise("Internal.Product.Check.Started");
    const std::shared_ptr<InternalProductCheck> check = components_.CreateInternalProductCheck();
    if (check->Check()) {
        // This case still passes the check. The version and path kept here are what UninstallZrt
        // works with later, and the setting makes RunInstallEngine pass ZRT_OVERINSTALL to the
        // scripts.
        if (check->IsZrtOverinstall()) {
            CORE_LOG(6, L"ZRT auto uninstall is required");
            zrtVersion_ = check->GetHvcVersion();
            zrtUpdaterPath_ = check->GetZrtUpdaterPath();
            settings_.SetBool("Installer.ZrtOverinstall", true);
        }
        Raise("Internal.Product.Check.Succeeded");
        return true;
    }
    CORE_LOG(4, L"Failed to check incompatible Corvane products");
    Raise("Internal.Product.Check.Failed", ProductListPayload(check->GetFoundProducts()));
    return false;
}

bool BaseFlow::CheckExternalProducts() {
    Raise("External.Product.Check.Started");
    const std::shared_ptr<CompetitorCheck> check = components_.CreateCompetitorCheck();
    InstallCore::AppsAndFeatures installedPrograms;
    if (check->Check(installedPrograms)) {
        Raise("External.Product.Check.Succeeded");
        return true;
    }
    CORE_LOG(4, L"Failed to check incompatible 3rd-party products");
    Raise("External.Product.Check.Failed", ProductListPayload(check->GetFoundProducts()));
    return false;
}

bool BaseFlow::Install() {
    // OverInstall takes the same lock, so each of the two refuses to start while the other runs.
    // It is held until return, which covers the clean-up and the final event as well.
    std::unique_lock step(stepLock_, std::try_to_lock);
    if (!step.owns_lock()) {
        CORE_LOG(4, L"Installation is already running");
        return false;
    }
    // A failure here is logged and the installation goes on.
    if (!components_.CreateSecureFolder()->Create(kSecureFolder, false)) {
        CORE_LOG(4, L"Failed to create secure data folder");
    }
    Raise("Install.Initiated");
    PerformanceTimerGuard timer(settings_, "Performance.InstallTime");
    // Counted after the lock is taken, so a refused start is no attempt, while one that fails at
    // the product query is.
    ++installAttempts_;
    const std::shared_ptr<InstallCore::UpdateCheck> updateCheck = components_.CreateUpdateCheck();
    ProductQuerySettings query;
    std::vector<std::wstring> locations;
    std::vector<InstallError> errors;

    // The order matters: CheckRequiredSettings fills the query that QueryProduct sends, and a
    // missing setting keeps the request from being made. Nothing has been installed yet, so a
    // failure here needs neither clean-up nor a record.
    if (!CheckRequiredSettings(errors, query) || !QueryProduct(locations, errors, query, updateCheck)) {
        ReportInstallFailure(timer, errors);
        return false;
    }
    std::error_code recordError;
    // Written after the query and before the engine, so a failed query leaves no record and a kill
    // during the engine run leaves one.
    if (!RecordRoad(InstallRoadRecord::Road::Install, recordError)) {
        errors.push_back({FailureText(L"road_record", recordError), recordError.value(), InstallError::kRoadRecord});
        ReportInstallFailure(timer, errors);
        return false;
    }
    Raise("Install.Started");
    // Settings are saved only once the engine has succeeded. A failure to save takes the same path
    // as an engine failure, clean-up included, although the scripts have run by then.
    if (!RunInstallEngine(errors, query, locations) || !SaveInstallSettings(updateCheck, errors, query)) {
        // The record stays: what the engine left is no installed product, so the next start installs afresh.
        RunCleanupCommand();
        ReportInstallFailure(timer, errors);
        return false;
    }
    // The shortcuts are remapped while the record still exists, so a kill during this step is also
    // seen as an interrupted installation.
    if (GetBoolSetting(settings_, "Installer.MigrationMode")) {
        zrtUninstaller_ = std::make_unique<ZrtUninstaller>(events_, settings_);
        zrtUninstaller_->RemapZrtShortcuts();
    }
    CompleteRoad(InstallRoadRecord::Road::Install);
    ReportInstallSuccess(timer);
    return true;
}

void BaseFlow::ReportInstallSuccess(PerformanceTimerGuard& timer) {
    timer.Save();
    InstallCore::JSONParser payload;
    bool rebootRequired = false;
    // RunInstallEngine sets this to true when a script ends with exit code 1. Without the setting
    // the field is left out of the payload.
    if (settings_.GetBool("InstallResult.RebootRequired", rebootRequired)) {
        payload.SetBool(L"reboot_required", rebootRequired);
    }
    // The same condition UninstallZrt tests, so the event tells listeners whether that step has
    // work to do.
    payload.SetBool(L"uninstall_zrt", !zrtUpdaterPath_.empty());
    Raise("Install.Succeeded", payload.ToString());
}

void BaseFlow::ReportInstallFailure(PerformanceTimerGuard& timer, std::vector<InstallError>& errors) {
    timer.Save();
    // Some failures add no entry, such as a settings file that RunInstallEngine could not get
    // written. The placeholder keeps back() valid, which on an empty vector would be undefined.
    if (errors.empty()) errors.push_back({L"", 0, InstallError::kNoRecord});
    // Only the most recent error is reported; earlier entries do not reach the event.
    const InstallError& last = errors.back();
    InstallCore::JSONParser payload;
    payload.SetInt(L"error_type", last.ErrorType);
    payload.SetInt(L"error", last.Error);
    payload.SetString(L"debug_info", last.DebugInfo);
    Raise("Install.Failed", payload.ToString());
}

// An over-installation runs no engine and no product query: it writes the installer's settings
// into the product already there. If that write fails the record stays, and the next
// CheckOverInstall finds an interrupted over-installation.
bool BaseFlow::OverInstall() {
    std::unique_lock step(stepLock_, std::try_to_lock);
    if (!step.owns_lock()) {
        CORE_LOG(4, L"Installation is already running");
        return false;
    }
    Raise("OverInstall.Started");
    PerformanceTimerGuard timer(settings_, "Performance.OverInstallTime");
    ++installAttempts_;
    const std::shared_ptr<RoostClient> client = components_.CreateRoostClient();
    const std::shared_ptr<SettingStorage> storage = components_.CreateSettingStorage();
    std::error_code recordError;
    if (!RecordRoad(InstallRoadRecord::Road::OverInstall, recordError)) {
        timer.Save();
        // A full disk, for instance, is reported as error 9 with debug text starting
        // "road_record_error_112"; a failed settings write below is error 2.
        ReportOverInstallFailure(kOverInstallRoadRecordError, L"road_record", recordError);
        return false;
    }
    const std::error_code code = storage->WriteSettingsToProduct(settings_, client.get());
    if (!code) {
        CompleteRoad(InstallRoadRecord::Road::OverInstall);
        Raise("OverInstall.Succeeded");
        timer.Save();
        return true;
    }
    timer.Save();
    CORE_LOG(6, L"Failed to write install settings via Roost client. Error: %d", code.value());
    ReportOverInstallFailure(2, L"setting_write", code);
    return false;
}

void BaseFlow::ReportOverInstallFailure(std::int32_t error, const std::wstring& tag, std::error_code code) {
    InstallCore::JSONParser payload;
    payload.SetInt(L"error", error);
    payload.SetString(L"debug_info", FailureText(tag, code));
    Raise("OverInstall.Failed", payload.ToString());
}

// Finds the command without running it. A missing key, an empty install_path or a failed signature
// check each answer false, and the two output strings are written only after all three have
// passed.
bool BaseFlow::Cleanup(std::wstring& program, std::wstring& arguments) {
    InstallCore::CRegKey key;
    // KEY_WOW64_64KEY selects the 64-bit registry view; without it a 32-bit process on 64-bit
    // Windows would be redirected to another key.
    if (key.Open(platform::HKEY_LOCAL_MACHINE, kCleanupKey, platform::KEY_READ | platform::KEY_WOW64_64KEY) !=
        platform::ERROR_SUCCESS) {
        CORE_LOG(6, L"Product cleanup key unavailable. Nothing to cleanup");
        return false;
    }
    const std::wstring installPath = InstallCore::GetRegistryStringValue(key, L"install_path", kInstallPathInitialChars);
    if (installPath.empty()) {
        CORE_LOG(6, L"Cleanup path not found");
        return false;
    }
    // Joined as a path component: a path without a trailing separator still names the folder itself.
    const std::wstring path = (PathFromData(installPath) / kCleanupProgram).wstring();
    if (!InstallCore::FileValidator::Validate(path)) {
        CORE_LOG(4, L"Digital signature validation failed for: %ls", path.c_str());
        return false;
    }
    program = path;
    arguments = kCleanupArguments;
    return true;
}

// Has no result to return: whatever happens here shows only in the log and the events, and Install
// reports its own failure afterwards. When Cleanup finds no command, no event is raised at all.
void BaseFlow::RunCleanupCommand() {
    std::wstring program;
    std::wstring arguments;
    if (!Cleanup(program, arguments)) {
        CORE_LOG(6, L"Cleanup command is unavailable");
        return;
    }
    Raise("Cleanup.Started");
    PerformanceTimerGuard timer(settings_, "Performance.FailedInstallCleanupTime");
    // Used for the log only; the launch below gets the program and its arguments separately.
    const std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    CORE_LOG(6, L"Run Cleanup command: %ls", commandLine.c_str());
    // The program that runs is the file whose signature was checked: opened once, checked and started through
    // that one descriptor.
    platform::VerifiedLaunchOptions options;
    options.process.arguments = {platform::WideToUtf8(arguments)};
    platform::LaunchStep failedStep = platform::LaunchStep::None;
    std::error_code error;
    platform::Process process = platform::StartVerifiedProgram(
        std::filesystem::path(program), options,
        [&program](int programFd) { return InstallCore::FileValidator::Validate(programFd, program); }, failedStep,
        error);
    if (!process.IsValid()) {
        CORE_LOG(4, L"Failed to create process: \"%ls\". Error: %ld", commandLine.c_str(),
                 static_cast<long>(error.value()));
        Raise("Cleanup.Failed");
        timer.Save();
        return;
    }
    timer.Save();
    // Waits at most 60000 ms, one minute. Cleanup.Failed stands for a program that could not be
    // started; once it has started, Cleanup.Completed is raised whatever the wait's status.
    const platform::ProcessWaitResult waited = process.Wait(std::chrono::milliseconds(kCleanupWaitMilliseconds));
    if (waited.status != platform::ProcessWaitStatus::Finished) {
        CORE_LOG(4, L"Wait for process failed: %d", static_cast<int>(waited.status));
    }
    Raise("Cleanup.Completed");
}

void BaseFlow::UninstallZrt() {
    // The path is set only by CheckInternalProducts, so without a ZRT finding there this step does
    // nothing and raises nothing.
    if (zrtUpdaterPath_.empty()) return;
    PerformanceTimerGuard timer(settings_, "Performance.ZrtUninstall");
    const std::shared_ptr<RoostClient> client = components_.CreateRoostClient();
    const std::shared_ptr<SettingStorage> storage = components_.CreateSettingStorage();
    const std::int64_t waitSeconds = ZrtMigrationSettings::Read().settingsServiceWaitSeconds;
    // Holds the uninstall back until the storage answers for this setting, with the time limit
    // taken from the migration settings. An unsuccessful wait is only logged, and the uninstall
    // runs either way.
    if (!storage->WaitForSetting(client.get(), L"orrery.wsc.api.query.result", waitSeconds, 2)) {
        CORE_LOG(6, L"Couldn't wait for WSC registration. Proceed to uninstalling ZRT");
    }
    // Replaces the uninstaller that Install may have stored in migration mode; the previous object
    // is destroyed here.
    zrtUninstaller_ = std::make_unique<ZrtUninstaller>(events_, settings_);
    zrtUninstaller_->RunZrtUninstall(zrtUpdaterPath_, zrtVersion_);
    timer.Save();
}

}  // namespace Installer
