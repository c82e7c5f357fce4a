#include "InstallCore/src/UpdateCheck/UpdateCheck.h"

#include "InstallCore/src/UpdateCheck/HttpComm.h"
#include "InstallCore/src/UpdateCheck/RegistrySettings.h"
#include "InstallCore/src/UpdateCheck/UpdateRequestPath.h"
#include "InstallCore/src/UpdateCheck/UpdateResponseParser.h"
#include "InstallCore/src/UpdateCheck/UpdateServiceLocation.h"
#include "InstallCore/src/Utility/Windows/OSInfo.h"
#include "Integration/core_log.h"
#include "core_tech/redaction.h"

#include <cwchar>
#include <initializer_list>

namespace InstallCore {
namespace {

constexpr std::uint32_t kHttpOk = 200;
constexpr std::uint32_t kErrorSecureFailure = 12175;
constexpr const wchar_t* kRequestHeaders = L"Content-type: text/xml\r\n";

bool HoldsAll(const UpdateParameters& table, std::initializer_list<const wchar_t*> names) {
    for (const wchar_t* name : names) {
        if (table.find(name) == table.end()) return false;
    }
    return true;
}

std::wstring ValueOf(const UpdateParameters& table, const wchar_t* name) {
    const auto found = table.find(name);
    return found == table.end() ? std::wstring() : found->second;
}

std::wstring OsVersionText(OSInfo& info) {
    const OSVersion version = info.GetOSVersion();
    wchar_t text[48] = {};
    std::swprintf(text, sizeof(text) / sizeof(text[0]), L"%u.%u.%u", version.major, version.minor,
                  version.buildNumber);
    return text;
}

// The service's location as a log line may show it, without a trailing '/': the line joins it to the path.
std::wstring LocationForLog(const std::wstring& location) {
    std::wstring shown = core_tech::v1::loggable_url(location);
    while (!shown.empty() && shown.back() == L'/') shown.pop_back();
    return shown;
}

}  // namespace

UpdateCheck::UpdateCheck() : UpdateCheck(std::make_shared<HttpComm>(), std::make_shared<RegistrySettings>()) {}

UpdateCheck::UpdateCheck(std::shared_ptr<IComm> comm, std::shared_ptr<ISettings> settings)
    : comm_(std::move(comm)), settings_(std::move(settings)) {}

UpdateCheck::~UpdateCheck() = default;

bool UpdateCheck::Init(const std::wstring& key, bool storeFreshInstallParameters) {
    storeFreshInstallParameters_ = storeFreshInstallParameters;
    settingsKey_ = key + L"\\Update";
    return true;
}

int UpdateCheck::SendUpdateRequest(const std::wstring& affid, const std::wstring& langid,
                                   const std::wstring& priority) {
    CORE_LOG(log_level_verbose, L"SendUpdateRequest called with affid/langid");
    if (!OpenSettings()) return kRequestNotServed;
    requestParameters_[L"relname"] = StoredValue(L"relname");
    requestParameters_[L"apps"] = StoredValue(L"apps");
    requestParameters_[L"affid"] = affid;
    requestParameters_[L"langid"] = langid;
    requestParameters_[L"priority"] = priority;
    settings_->Close();
    return SendRequest(L"web_update", requestParameters_);
}

int UpdateCheck::SendUpdateRequest(bool omitReleaseVersion, const std::wstring& priority) {
    CORE_LOG(log_level_verbose, L"SendUpdateRequest called");
    if (!OpenSettings()) return kRequestNotServed;
    for (const wchar_t* name : {L"apps", L"langid", L"affid", L"relname"}) {
        requestParameters_[name] = StoredValue(name);
    }
    requestParameters_[L"priority"] = priority;
    if (!omitReleaseVersion) {
        requestParameters_[L"relver"] = StoredValue(L"relver");
        const std::wstring partnerName = StoredValue(L"pt_relname");
        if (!partnerName.empty()) {
            requestParameters_[L"pt_relname"] = partnerName;
            const std::wstring partnerVersion = StoredValue(L"pt_relver");
            if (!partnerVersion.empty()) requestParameters_[L"pt_relver"] = partnerVersion;
        }
    }
    settings_->Close();
    return SendRequest(L"web_update", requestParameters_);
}

int UpdateCheck::SendFreshInstallRequest(const UpdateParameters& parameters) {
    CORE_LOG(log_level_verbose, L"SendFreshInstallRequest called");
    if (!HoldsAll(parameters, {L"apps", L"langid", L"affid", L"installer"})) {
        CORE_LOG(log_level_error, L"Missing request parameters");
        return kRequestNotServed;
    }
    for (const wchar_t* name : {L"apps", L"langid", L"affid"}) {
        requestParameters_[name] = parameters.at(name);
    }
    return SendRequest(L"web_install", parameters);
}

int UpdateCheck::SendRequest(const std::wstring& requestType, const UpdateParameters& parameters) {
    const std::wstring location = UpdateServiceLocation(settingsKey_);
    if (!comm_->SetupConnection(location)) {
        CORE_LOG(log_level_error, L"Failed to setup connection");
        return kConnectionSetupFailed;
    }
    OSInfo osInfo;
    const std::wstring path =
        BuildUpdateRequestPath(requestType, parameters, OsVersionText(osInfo), osInfo.Is64BitOS() ? L"64" : L"32");
    CORE_LOG(log_level_always, L"Sending request to: %ls/%ls", LocationForLog(location).c_str(), path.c_str());

    std::uint32_t status = 0;
    std::uint32_t error = 0;
    std::wstring reply;
    if (!comm_->SendReceive(L"GET", path, L"", kRequestHeaders, status, reply, error)) {
        if (error == kErrorSecureFailure) {
            CORE_LOG(log_level_error,
                     L"Failed to send request due to TLS/certificate validation failure. ERROR CODE=%d",
                     static_cast<int>(error));
            return kSecureChannelFailed;
        }
        CORE_LOG(log_level_error, L"Failed to send request");
        return kSendReceiveFailed;
    }
    if (status != kHttpOk) {
        CORE_LOG(log_level_error, L"Failed to send request. HTTP status: %d", static_cast<int>(status));
        return kHttpStatusNotOk;
    }
    UpdateResponseParser parser(requestParameters_, instructionUrls_, componentVersions_);
    return parser.Parse(reply);
}

bool UpdateCheck::SaveInstallSettings() {
    if (SaveSettings()) return true;
    CORE_LOG(log_level_error, L"SaveInstallSettings() failed, retry one more time");
    return SaveSettings();
}

bool UpdateCheck::SaveSettings() {
    if (!OpenSettings()) return false;
    bool saved = true;
    const auto write = [&](const wchar_t* name) {
        saved = settings_->SetValue(name, ValueOf(requestParameters_, name)) && saved;
    };
    if (storeFreshInstallParameters_) {
        for (const wchar_t* name : {L"apps", L"langid", L"affid"}) write(name);
    }
    write(L"relname");
    write(L"relver");
    if (requestParameters_.count(L"pt_relname") != 0) {
        write(L"pt_relname");
        if (requestParameters_.count(L"pt_relver") != 0) write(L"pt_relver");
    }
    settings_->Close();
    return saved;
}

bool UpdateCheck::SaveOfflineInstallSettings(const UpdateParameters& parameters) {
    CORE_LOG(log_level_verbose, L"SaveOfflineInstallSettings called");
    if (!HoldsAll(parameters, {L"apps", L"langid", L"affid", L"relname"})) {
        CORE_LOG(log_level_error, L"Missing required parameters");
        return false;
    }
    for (const wchar_t* name : {L"apps", L"langid", L"affid", L"relname"}) {
        requestParameters_[name] = parameters.at(name);
    }
    requestParameters_[L"relver"] = L"";
    return SaveInstallSettings();
}

bool UpdateCheck::SaveSwitchSkuSettings(const UpdateParameters& parameters) {
    CORE_LOG(log_level_verbose, L"SaveSwitchSkuSettings called");
    const bool hasLanguage = parameters.count(L"langid") != 0;
    const bool hasAffiliate = parameters.count(L"affid") != 0;
    if (!hasLanguage && !hasAffiliate) {
        CORE_LOG(log_level_error, L"Missing required parameters");
        return false;
    }
    if (!OpenSettings()) return false;
    if (hasLanguage) settings_->SetValue(L"langid", parameters.at(L"langid"));
    if (hasAffiliate) settings_->SetValue(L"affid", parameters.at(L"affid"));
    settings_->SetValue(L"relver", L"");
    settings_->Close();
    return true;
}

const std::vector<std::wstring>& UpdateCheck::GetInstructionUrls() { return instructionUrls_; }

void UpdateCheck::GetReleaseNames(std::wstring& releaseName, std::wstring& partnerReleaseName) {
    CORE_LOG(log_level_verbose, L"GetReleaseNames called");
    releaseName = ValueOf(requestParameters_, L"relname");
    partnerReleaseName = ValueOf(requestParameters_, L"pt_relname");
}

const UpdateParameters& UpdateCheck::GetComponentVersions() { return componentVersions_; }

bool UpdateCheck::OpenSettings() {
    if (settings_->Open(settingsKey_)) return true;
    CORE_LOG(log_level_error, L"Failed to initialize settings");
    return false;
}

std::wstring UpdateCheck::StoredValue(const wchar_t* name) { return settings_->GetValue(name); }

}  // namespace InstallCore
