#pragma once

#include "AnalyticsCore/Content/IUpdateWrapper.h"
#include "XmlUpdater/Engine/CommandManager.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/Updater.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"

namespace Orlix::Analytics::internal {

template <class TUpdater>
class CUpdateWrapper;

// Owns one engine and forwards to it.
template <>
class CUpdateWrapper<XMLUpdater::v3::CUpdater> final : public IUpdateWrapper {
public:
    bool Initialize(std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender> sender, bool verify,
                    std::shared_ptr<XMLUpdater::v3::IXmlUpdaterLogger> logger) override {
        return updater_.Initialize(std::move(sender), verify, std::move(logger), nullptr, nullptr);
    }
    bool ExecuteUpdate(const std::uint8_t* bytes, std::size_t count, std::int32_t& exitCode) override {
        return updater_.ExecuteUpdate(bytes, count, exitCode);
    }
    bool Update(const std::wstring& url, std::int32_t& result) override { return updater_.Update(url, result); }
    void SetStopFlag(bool stop) override { updater_.SetStopFlag(stop); }
    bool RegisterSubstitution(const wchar_t* name, XMLUpdater::v3::SubstitutionFactory factory) override {
        if (factory == nullptr || !updater_.GetSubstitutionManager()) {
            XMLUPDATER_LOG(1, L"xmlUpdater", L"RegisterSubstitution", L"invalid factory");
            return false;
        }
        return updater_.GetSubstitutionManager()->RegisterSubstitution(name, factory);
    }
    bool RegisterCommand(const wchar_t* name, XMLUpdater::v3::CommandFactory factory) override {
        if (factory == nullptr || updater_.GetCommandManager() == nullptr) {
            XMLUPDATER_LOG(1, L"xmlUpdater", L"RegisterCommand", L"invalid factory");
            return false;
        }
        return updater_.GetCommandManager()->RegisterCommand(name, factory);
    }
    bool SetVariable(const std::wstring& name, const std::wstring& value) override {
        return updater_.SetVariable(name, value);
    }
    bool GetVariable(const std::wstring& name, std::wstring& value) override {
        return updater_.GetVariable(name, value);
    }
    bool SetProxySettings(const XMLUpdater::v3::CurrentUserProxyConfig& config) override {
        return updater_.SetProxySettings(config);
    }
    bool FillProxyDataForUrl(const std::wstring& url, XMLUpdater::v3::CurrentUserProxyConfig& config) override {
        return updater_.fill_proxy_data_for_specific_url(url, config);
    }

private:
    XMLUpdater::v3::CUpdater updater_;
};

}  // namespace Orlix::Analytics::internal
