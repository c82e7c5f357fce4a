/*
 * Keeps named text settings in two layers: a table per object, and process-wide tables for the
 * defaults and the SDK information. A lookup tries the object's table first and then the defaults,
 * and Publication flattens both layers and the SDK information into one list. Each layer has its
 * own mutex and no method holds both at once, so there is no lock order to respect. In return, a
 * combined read is not a single snapshot: a default may change between its two steps.
 */
#include "AnalyticsCore/Properties/AnalyticsProperties.h"

#include "AnalyticsCore/Macros/CommonReplacements.h"
#include "Integration/core_log.h"
#include "core_tech/version_info.h"

#include <cwchar>

namespace Orlix::Analytics {
namespace {

// One mutex guards both tables, so code that reaches them through Tables() must lock it first.
struct ProcessTables {
    std::mutex mutex;
    // Values are kept as plain text, numbers included. The $(...) macro is not expanded here;
    // GetProperty returns it as written.
    AnalyticsProperties::Table defaults{
        {L"Analytics.Script.InitializeFrom", L"content"},
        {L"Analytics.Script.Bootstrap.Name", L"ca_bootstrap.js"},
        {L"Analytics.Base.Path", L"$(FOLDERID_ProgramFilesCommon)\\Corvane\\ClientAnalytics"},
        {L"Analytics.Base.RegKey", L"HKLM\\SOFTWARE\\Corvane\\CvClientAnalytics"},
        {L"Analytics.Script.Folder.Name", L"Scripts"},
        {L"Analytics.Script.EntryPoint.Start", L"ca_engine_start"},
        {L"Analytics.Script.EntryPoint.QueueHandler", L"ca_engine_queuehandler"},
        {L"Analytics.ScriptHost.Terminate.Delay", L"0"},
        {L"Analytics.Integration.Type", L"static"},
    };
    AnalyticsProperties::Table sdk{
        {L"Analytics.SDK.Version", L"2,3,66,0"},
        {L"Analytics.Content.Version", L"1.3.238.0"},
    };
};

// The local static is built on the first call, and the language makes that thread-safe, so the
// tables are ready even for callers that run during static initialization.
ProcessTables& Tables() {
    static ProcessTables tables;
    return tables;
}

}  // namespace

void AnalyticsProperties::SetProperty(const std::wstring& name, const std::wstring& value) {
    if (name.empty()) {
        CORE_LOG(2, L"Invalid (empty) setting name; ignored");
        return;
    }
    std::scoped_lock lock(mutex_);
    // The lookup serves only the warning, which needs the old value before it is overwritten; the
    // assignment below handles both new and existing names.
    const auto existing = instance_.find(name);
    if (existing != instance_.end()) {
        CORE_LOG(2, L"Overriding setting '%ls': value '%ls' will become '%ls'", name.c_str(),
                 existing->second.c_str(), value.c_str());
    }
    instance_[name] = value;
}

// Only the object's own value goes, so GetProperty falls back to the default afterwards. A name
// that exists only as a default counts as "no such setting".
void AnalyticsProperties::RemoveProperty(const std::wstring& name) {
    if (name.empty()) {
        CORE_LOG(2, L"Invalid (empty) setting name; ignored");
        return;
    }
    std::scoped_lock lock(mutex_);
    if (instance_.erase(name) == 0) CORE_LOG(2, L"No such setting: '%ls'; ignored", name.c_str());
}

void AnalyticsProperties::Clear() {
    std::scoped_lock lock(mutex_);
    instance_.clear();
}

std::wstring AnalyticsProperties::GetProperty(const std::wstring& name) const {
    {
        std::scoped_lock lock(mutex_);
        const auto found = instance_.find(name);
        // Presence decides, not content: an instance value set to empty text still hides the
        // default.
        if (found != instance_.end()) return found->second;
    }
    // The one value, not a copy of the whole table: a default may hold a script's whole text.
    ProcessTables& tables = Tables();
    std::scoped_lock lock(tables.mutex);
    const auto found = tables.defaults.find(name);
    return found == tables.defaults.end() ? std::wstring() : found->second;
}

AnalyticsProperties::Table AnalyticsProperties::GetAllSettings() const {
    Table all;
    {
        std::scoped_lock lock(mutex_);
        all = instance_;
    }
    ProcessTables& tables = Tables();
    std::scoped_lock lock(tables.mutex);
    // emplace leaves an existing name alone, which is what lets instance values win. If the object
    // holds "Analytics.Script.Folder.Name" = "Custom", the default "Scripts" is not inserted.
    for (const auto& [name, value] : tables.defaults) all.emplace(name, value);
    return all;
}

// The groups come in a fixed order, but within the settings and the SDK information the order is
// that of a hash table. A setting "Analytics.Integration.Type" is listed as
// "Setting.Analytics.Integration.Type".
std::vector<AnalyticsProperties::Published> AnalyticsProperties::Publication() const {
    std::vector<Published> published;
    // Values moved, not copied: a setting may hold a script's whole text.
    for (auto& [name, value] : GetAllSettings()) published.push_back({L"Setting." + name, std::move(value)});
    for (const auto& [name, value] : SdkInformation()) published.push_back({L"Property." + name, value});
    published.push_back({L"stop_signal_received", false});
    published.push_back({L"Property.Analytics.SDK.Script.Debug.Enable", true});
    return published;
}

// Returns a copy made under the lock, so later changes don't show in it.
AnalyticsProperties::Table AnalyticsProperties::Defaults() {
    ProcessTables& tables = Tables();
    std::scoped_lock lock(tables.mutex);
    return tables.defaults;
}

// Replaces an existing default without a warning, and takes effect at once for every object that
// has no value of its own under that name.
void AnalyticsProperties::SetDefault(const std::wstring& name, std::wstring value) {
    ProcessTables& tables = Tables();
    std::scoped_lock lock(tables.mutex);
    tables.defaults[name] = std::move(value);
}

AnalyticsProperties::Table AnalyticsProperties::SdkInformation() {
    ProcessTables& tables = Tables();
    std::scoped_lock lock(tables.mutex);
    return tables.sdk;
}

void AnalyticsProperties::AddHostEntries() {
    std::wstring path = L"$(App.Path)";
    std::wstring folder = L"$(App.Folder)";
    std::wstring binary = L"$(App.Binary)";
    // The macros are expanded and the file version is read before the lock is taken, so other
    // threads don't wait for that work.
    AnalyticsCore::CommonReplacements().Replace(path);
    AnalyticsCore::CommonReplacements().Replace(folder);
    AnalyticsCore::CommonReplacements().Replace(binary);
    const auto version = core_tech::v1::get_file_version(path);
    if (!version) return;
    wchar_t text[64];
    std::swprintf(text, 64, L"%u.%u.%u.%u", static_cast<unsigned>(version->file_major),
                  static_cast<unsigned>(version->file_minor), static_cast<unsigned>(version->file_build),
                  static_cast<unsigned>(version->file_revision));
    ProcessTables& tables = Tables();
    std::scoped_lock lock(tables.mutex);
    // The three entries are written under one lock, so SdkInformation returns either none or all
    // of them.
    tables.sdk[L"Analytics.Host.Name"] = binary;
    tables.sdk[L"Analytics.Host.Folder"] = folder;
    tables.sdk[L"Analytics.Host.Version"] = text;
}

}  // namespace Orlix::Analytics
