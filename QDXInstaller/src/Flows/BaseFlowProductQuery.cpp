// The product query and the install-engine run of BaseFlow::Install.
#include "InstallCore/src/Utility/Process/CurrentProcess.h"
#include "platform/text/AsciiText.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Flows/BaseFlow.h"
#include "QDXInstaller/src/Flows/InstallEnvironment.h"
#include "QDXInstaller/src/Flows/InstallNotificationReceiver.h"
#include "QDXInstaller/src/Flows/PreFlowChecks.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"
#include "core_tech/format.h"
#include "core_tech/redaction.h"
#include "platform/text/TextEncoding.h"

#include <filesystem>
#include <system_error>

namespace Installer {
namespace {

constexpr const wchar_t* kProductKeyPath = L"Software\\Corvane\\QDX";
constexpr const char* kScriptVariablePrefix = "InstallScriptVariables.";

// Ties a setting's key to the query field it fills, through a pointer to member, so one loop can
// load them all.
struct QueryRow {
    const char* key;
    std::wstring ProductQuerySettings::*field;
    bool required;
};

// Read from top to bottom, and the first required setting that is missing ends the check, so only
// that one is reported. The optional rows may leave their fields unset.
const QueryRow kQueryRows[] = {
    {"Installer.LanguageID", &ProductQuerySettings::languageId, true},
    {"Product.ReleaseName", &ProductQuerySettings::releaseName, true},
    {"Product.AppID", &ProductQuerySettings::appId, true},
    {"Product.AffID", &ProductQuerySettings::affiliateId, false},
    {"Product.Culture", &ProductQuerySettings::culture, false},
};

// The caller chooses the key for the release name: "installer" for the online query, "relname"
// when offline settings are saved. The other three entries are the same for both.
InstallCore::UpdateParameters RequestParameters(const ProductQuerySettings& query, const wchar_t* releaseKey) {
    return {{releaseKey, query.releaseName},
            {L"apps", query.appId},
            {L"langid", query.RequestLanguage()},
            {L"affid", query.affiliateId}};
}

}  // namespace

bool BaseFlow::CheckRequiredSettings(std::vector<InstallError>& errors, ProductQuerySettings& query) {
    for (const QueryRow& row : kQueryRows) {
        if (settings_.GetString(row.key, query.*row.field) || !row.required) continue;
        CORE_LOG(4, L"Setting \"%hs\" is undefined", row.key);
        // The error tag is made from the key: ASCII letters are case-folded and each dot becomes
        // an underscore, so the debug text names the setting as a single word.
        std::string name = row.key;
        platform::FoldAsciiInPlace(name);
        for (char& c : name) {
            if (c == '.') c = '_';
        }
        errors.push_back({core_tech::v1::format_wide_flagged(L"missing_%hs", name.c_str()), 0, InstallError::kQuery});
        return false;
    }
    // The affiliate ID may also be stored as an integer setting. It is then used as text, 105
    // becoming "105"; if neither form exists it stays empty and the query still goes on.
    int affiliateId = 0;
    if (query.affiliateId.empty() && settings_.GetInt("Product.AffID", affiliateId)) {
        query.affiliateId = std::to_wstring(affiliateId);
    }
    return true;
}

// Fills the locations that RunInstallEngine runs: file paths in offline mode, URLs otherwise. Each
// false answer is preceded by an entry in errors, which ReportInstallFailure turns into the event.
bool BaseFlow::QueryProduct(std::vector<std::wstring>& locations, std::vector<InstallError>& errors,
                            ProductQuerySettings& query, const std::shared_ptr<InstallCore::UpdateCheck>& updateCheck) {
    // Needed in offline mode too, because SaveInstallSettings later saves through this same object
    // in both modes.
    if (!updateCheck || !updateCheck->Init(kProductKeyPath, true)) {
        CORE_LOG(4, L"Failed to init update checker");
        errors.push_back({L"updcheck_init_failure", 0, InstallError::kQuery});
        return false;
    }
    if (GetBoolSetting(settings_, "Installer.OfflineMode")) {
        const std::filesystem::path folder(ProductFolder());
        // The list order is the order of execution. A missing install.xml ends the query, while a
        // missing oem.xml is only logged and leaves a single location.
        for (const wchar_t* name : {L"install.xml", L"oem.xml"}) {
            const std::wstring path = (folder / name).wstring();
            std::error_code error;
            if (std::filesystem::exists(path, error)) {
                locations.push_back(path);
                continue;
            }
            CORE_LOG(6, L"Offline install instruction file doesn't exist: %ls", path.c_str());
            if (std::wstring(name) == L"install.xml") {
                // A file that is simply absent leaves the error code at 0, giving
                // "updcheck_error_offline_0"; another number means the path could not be examined.
                errors.push_back({core_tech::v1::format_wide_flagged(L"updcheck_error_offline_%d", error.value()),
                                  error.value(), InstallError::kQuery});
                return false;
            }
        }
        return true;
    }
    PerformanceTimerGuard timer(settings_, "Performance.Product.QueryTime");
    const InstallCore::UpdateParameters parameters = RequestParameters(query, L"installer");
    for (const auto& [name, value] : parameters) {
        CORE_LOG(1, L"Product query parameter: %ls=%ls", name.c_str(), value.c_str());
    }
    const int result = updateCheck->SendFreshInstallRequest(parameters);
    // Saved before the result is judged, so failed requests are timed as well.
    timer.Save();
    if (result != 0) {
        CORE_LOG(4, L"Failed to send install request. Result = %d", result);
        errors.push_back({core_tech::v1::format_wide_flagged(L"updcheck_error_%d", result), result, InstallError::kQuery});
        return false;
    }
    locations = updateCheck->GetInstructionUrls();
    // A reply that names no instruction script would install nothing and still count as a success.
    if (locations.empty()) {
        CORE_LOG(4, L"Product query answered without instruction scripts");
        errors.push_back({L"updcheck_error_no_scripts", 0, InstallError::kQuery});
        return false;
    }
    const InstallCore::UpdateParameters& versions = updateCheck->GetComponentVersions();
    // The first component's version is taken as the product's; an empty list leaves the setting
    // untouched.
    if (!versions.empty()) settings_.SetString("Product.Version", versions.begin()->second);
    return true;
}

// With the prefix "InstallScriptVariables.", the key "InstallScriptVariables.Mode1" becomes MODE1.
// A key no longer than the prefix is used whole, so a key equal to it does not end up as an empty
// name. Only a to z are upper-cased, independent of the locale.
void BaseFlow::AddScriptVariable(const std::string& prefix, InstallCore::ScriptVariables& variables,
                                 const std::string& key, const std::wstring& value) {
    std::wstring name = platform::Utf8ToWide(key.size() > prefix.size() ? key.substr(prefix.size()) : key);
    for (wchar_t& c : name) {
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    CORE_LOG(6, L"Add install script variable. Name: '%ls', Value: '%ls'", name.c_str(), value.c_str());
    // Overwrites an existing variable, so keys that differ only in ASCII case end up as one
    // variable holding the last value.
    variables[name] = value;
}

// Adds booleans, integers, doubles and strings in that order. If two types yield the same name,
// the later one wins, so a string replaces a number.
void BaseFlow::AddAutomationScriptVariables(InstallCore::ScriptVariables& variables,
                                            const InstallCore::SettingManager& settings) {
    const std::string prefix = kScriptVariablePrefix;
    InstallCore::SettingManager::BoolMap bools;
    if (settings.GetBoolsByPrefix(prefix, bools)) {
        for (const auto& [key, value] : bools) AddScriptVariable(prefix, variables, key, value ? L"TRUE" : L"FALSE");
    }
    InstallCore::SettingManager::IntMap ints;
    if (settings.GetIntsByPrefix(prefix, ints)) {
        for (const auto& [key, value] : ints) AddScriptVariable(prefix, variables, key, std::to_wstring(value));
    }
    InstallCore::SettingManager::DoubleMap doubles;
    if (settings.GetDoublesByPrefix(prefix, doubles)) {
        for (const auto& [key, value] : doubles) {
            // %f prints six decimals: 1.5 reaches the scripts as 1.500000.
            AddScriptVariable(prefix, variables, key, core_tech::v1::format_wide_flagged(L"%f", value));
        }
    }
    InstallCore::SettingManager::StringMap strings;
    if (settings.GetStringsByPrefix(prefix, strings)) {
        for (const auto& [key, value] : strings) AddScriptVariable(prefix, variables, key, value);
    }
}

// Collects the script variables, has the settings file written, then runs the locations in order
// and stops at the first failure. A settings file that cannot be written returns false without an
// entry in errors; ReportInstallFailure supplies one.
bool BaseFlow::RunInstallEngine(std::vector<InstallError>& errors, const ProductQuerySettings& query,
                                const std::vector<std::wstring>& locations) {
    InstallCore::ScriptVariables variables;
    variables[L"PRODUCT_AFFID"] = query.affiliateId;
    std::wstring localizedName;
    if (resources_.GetString(std::wstring(L"default.product.name"), localizedName)) {
        variables[L"PRODUCT_LOCALIZED_NAME"] = localizedName;
    }
    if (GetBoolSetting(settings_, "Installer.AutomationMode")) {
        CORE_LOG(6, L"Install product in automation mode");
        // The position decides who wins: automation variables can replace the affiliate ID and
        // product name set above, while the assignments below, such as WORK_FOLDER, replace
        // automation values of the same name.
        AddAutomationScriptVariables(variables, settings_);
    }
    const bool offline = GetBoolSetting(settings_, "Installer.OfflineMode");
    if (offline) {
        variables[L"OFFLINE"] = L"TRUE";
        variables[L"PRODUCT_PKG_PATH"] = ProductFolder();
        variables[L"FACTORY"] = GetBoolSetting(settings_, "OEM.FactoryMode") ? L"TRUE" : L"FALSE";
    }
    const bool migration = GetBoolSetting(settings_, "Installer.MigrationMode");
    // Migration forces FALSE whatever the shortcut setting says; otherwise that setting decides.
    variables[L"DESKTOPSHORTCUT"] = migration || !IsDesktopShortcutEnabled(settings_) ? L"FALSE" : L"TRUE";
    const std::wstring cacheFolder = CacheFolder();
    variables[L"WORK_FOLDER"] = cacheFolder;

    // Has to come before the scripts run, since they receive the file's path in
    // SETTING_IMPORT_FILE.
    const std::wstring settingsFile = components_.CreateSettingStorage()->WriteInstallSettingsFile(settings_, cacheFolder);
    if (settingsFile.empty()) {
        CORE_LOG(4, L"Failed to save product settings onto disk");
        return false;
    }
    variables[L"SETTING_IMPORT_FILE"] = settingsFile;
    // At most one of these modes is passed on, with migration ahead of Techbench and Techbench
    // ahead of WinS.
    if (migration) {
        variables[L"ZRT_MIGRATION"] = L"TRUE";
        variables[L"SETTING_PENDING_MERGE_FILE"] =
            (std::filesystem::path(get_process_directory()) / L"pending-merge.dat").wstring();
    } else if (GetBoolSetting(settings_, "Installer.TechbenchMode")) {
        variables[L"TECHBENCH"] = L"TRUE";
    } else if (GetBoolSetting(settings_, "Installer.WinSMode")) {
        variables[L"WIN_S"] = L"TRUE";
    }
    // Stands outside the chain above, so it can accompany TECHBENCH or WIN_S as well as a
    // migration.
    if (migration || GetBoolSetting(settings_, "Installer.ZrtOverinstall")) variables[L"ZRT_OVERINSTALL"] = L"TRUE";

    const auto receiver = std::make_shared<InstallNotificationReceiver>(events_, settings_,
                                                                        static_cast<std::int32_t>(locations.size()));
    const std::shared_ptr<InstallCore::InstallEngine> engine = components_.CreateInstallEngine(receiver);
    // The engine is created with the receiver and the environment with the engine, so the receiver
    // can only get its environment afterwards. This has to happen before the first script runs.
    receiver->SetEnvironment(std::make_shared<InstallEnvironment>(engine));
    for (const std::wstring& location : locations) {
        CORE_LOG(6, L"Installing from: %s", core_tech::v1::loggable_url(location).c_str());
        receiver->BeginInstructionFile();
        const bool ran = offline ? engine->InstallFromFile(location, variables) : engine->InstallFromUrl(location, variables);
        const std::int32_t exitCode = engine->GetExitCode();
        // An exit code of -1 is a failure even when the call itself returned true. The scripts
        // after the failed one are not run.
        if (!ran || exitCode == -1) {
            receiver->ComposeFailureRecord(errors, exitCode);
            return false;
        }
        if (exitCode == 1) {
            CORE_LOG(6, L"Install engine succeeded with exit code: SUCCESS_REBOOT_REQUIRED (%d)", exitCode);
            // Stays set when a later script ends with 0, so one script asking for a reboot is
            // enough.
            settings_.SetBool("InstallResult.RebootRequired", true);
        }
    }
    if (!locations.empty()) receiver->SendFinalProgress();
    return true;
}

// The last step that can still fail an installation. The online save takes no parameters; offline
// no request was sent, so the query's values are handed over here.
bool BaseFlow::SaveInstallSettings(const std::shared_ptr<InstallCore::UpdateCheck>& updateCheck,
                                   std::vector<InstallError>& errors, const ProductQuerySettings& query) {
    if (GetBoolSetting(settings_, "Installer.OfflineMode")) {
        if (!updateCheck->SaveOfflineInstallSettings(RequestParameters(query, L"relname"))) {
            CORE_LOG(4, L"Failed to save offline install settings");
            errors.push_back({L"", 0, InstallError::kSaveSettings});
            return false;
        }
        return true;
    }
    if (!updateCheck->SaveInstallSettings()) {
        CORE_LOG(4, L"Failed to save install settings");
        errors.push_back({L"", 0, InstallError::kSaveSettings});
        return false;
    }
    return true;
}

}  // namespace Installer
