#include "AnalyticsCore/Content/CContentUpdate.h"

#include "AnalyticsCore/Content/CUpdateWrapper.h"
#include "AnalyticsCore/Content/HashSubstitution.h"
#include "AnalyticsCore/Content/NoopEventSender.h"
#include "AnalyticsCore/Content/TxtVerSubstitution.h"
#include "AnalyticsCore/Http/TransferAbort.h"
#include "Integration/core_log.h"
#include "core_tech/redaction.h"

#include <stdexcept>

namespace Orlix::Analytics {

CContentUpdate::CContentUpdate(std::shared_ptr<internal::IUpdateWrapper> updater)
    : updater_(updater ? std::move(updater)
                       : std::make_shared<internal::CUpdateWrapper<XMLUpdater::v3::CUpdater>>()) {}

bool CContentUpdate::EnsureInitialized() {
    if (initialized_) return true;
    if (!updater_) {
        CORE_LOG(4, L"XML updater does not exist");
        return false;
    }
    if (!updater_->Initialize(std::make_shared<NoopEventSender>(), true, nullptr)) {
        CORE_LOG(4, L"failed to initialize updater");
        return false;
    }
    if (!updater_->RegisterSubstitution(L"TXTVER", &CTxtVerSubstitution::Create)) {
        CORE_LOG(4, L"failed to add TXTVER substitution");
        return false;
    }
    if (!updater_->RegisterSubstitution(L"HASH", &CHashSubstitution::Create)) {
        CORE_LOG(4, L"failed to add HASH substitution");
        return false;
    }
    initialized_ = true;
    return true;
}

bool CContentUpdate::SetVariable(const std::wstring& name, const std::wstring& value) {
    if (!EnsureInitialized()) {
        CORE_LOG(4, L"Cannot set variable '%ls'='%ls' due to initialization failure", name.c_str(), value.c_str());
        return false;
    }
    return updater_->SetVariable(name, value);
}

bool CContentUpdate::SetExtractDirectory(const std::wstring& folder) { return SetVariable(L".", folder); }

bool CContentUpdate::SetSelfUpdateAllowed(bool allowed) {
    return SetVariable(L"SELF_UPDATE_ALLOWED", allowed ? L"TRUE" : L"FALSE");
}

void CContentUpdate::SetUpProxy(const std::wstring& url) {
    bool failed = false;
    if (!EnsureInitialized()) {
        CORE_LOG(4, L"Cannot set proxy for '%ls' due to initialization failure",
                 core_tech::v1::loggable_url(url).c_str());
        failed = true;
    } else {
        XMLUpdater::v3::CurrentUserProxyConfig record;
        if (!updater_->FillProxyDataForUrl(url, record)) {
            CORE_LOG(2, L"Failed to get data for specific url.");
            failed = true;
        } else {
            CORE_LOG(6,
                     L"proxy data for xmlUpdater, fAutoDetect: %ld, lpszAutoConfigUrl: %ls, lpszProxy: %ls, "
                     L"lpszProxyBypass: %ls",
                     static_cast<long>(record.autoDetect),
                     core_tech::v1::loggable_url(record.autoConfigUrl.value_or(L"")).c_str(),
                     core_tech::v1::loggable_proxy_list(record.proxy.value_or(L"")).c_str(),
                     record.proxyBypass.value_or(L"").c_str());
            if (updater_->SetProxySettings(record)) {
                CORE_LOG(6, L"setup_xmlUpdater_proxy Succeeded.");
            } else {
                CORE_LOG(2, L"Failed to SetProxy by xml updater.");
                failed = true;
            }
        }
    }
    if (failed) CORE_LOG(2, L"Failed to check and setup proxy, trying to continue without proxy setup.");
}

bool CContentUpdate::Initialize(const std::wstring& folder, const std::wstring& url, bool selfUpdateAllowed) {
    if (!EnsureInitialized()) return false;
    if (!SetExtractDirectory(folder)) return false;
    if (!SetVariable(L"MAIN_XML", url)) return false;
    if (!SetSelfUpdateAllowed(selfUpdateAllowed)) return false;
    SetUpProxy(url);
    return true;
}

bool CContentUpdate::Update() {
    if (!updater_) {
        CORE_LOG(4, L"XML updater does not exist");
        return false;
    }
    // The engine's variables exist only once it is initialised.
    if (!EnsureInitialized()) return false;
    std::wstring url;
    if (!updater_->GetVariable(L"MAIN_XML", url)) {
        CORE_LOG(4, L"MAIN_XML URL is not set");
        return false;
    }
    std::int32_t code = 0;
    // The engine's stop ends this run and its downloads; a stop that came first keeps it from starting.
    updater_->SetStopFlag(false);
    internal::IUpdateWrapper* updater = updater_.get();
    const TransferAbort::Listener stopListener([updater] { updater->SetStopFlag(true); });
    if (TransferAbort::IsRaised()) {
        CORE_LOG(2, L"Content update not started: the engine is stopping");
        return false;
    }
    if (updater_->Update(url, code)) return true;
    if (code != 0) {
        CORE_LOG(4, L"Failed to Update. Error code: %d", static_cast<int>(code));
    } else {
        CORE_LOG(2, L"Failed to Update. Error code: %d", static_cast<int>(code));
    }
    return false;
}

void CContentUpdate::Set(const std::wstring& name, const std::wstring& value) {
    if (!SetVariable(name, value)) throw std::runtime_error("SetVariable failed");
}

std::wstring CContentUpdate::Get(const std::wstring& name) {
    std::wstring value;
    if (!updater_ || !EnsureInitialized()) return value;
    updater_->GetVariable(name, value);
    return value;
}

}  // namespace Orlix::Analytics
