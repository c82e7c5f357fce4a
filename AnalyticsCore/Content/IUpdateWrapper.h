#pragma once

#include "XmlUpdater/Download/ProxySettings.h"
#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/IEventSender.h"
#include "XmlUpdater/Engine/IXmlUpdaterLogger.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Orlix::Analytics::internal {

// One XML update-script engine behind a small forwarding interface.
class IUpdateWrapper {
public:
    virtual ~IUpdateWrapper() = default;
    // An empty logger keeps the logger in force.
    virtual bool Initialize(std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender> sender, bool verify,
                            std::shared_ptr<XMLUpdater::v3::IXmlUpdaterLogger> logger) = 0;
    virtual bool ExecuteUpdate(const std::uint8_t* bytes, std::size_t count, std::int32_t& exitCode) = 0;
    virtual bool Update(const std::wstring& url, std::int32_t& result) = 0;
    virtual bool RegisterSubstitution(const wchar_t* name, XMLUpdater::v3::SubstitutionFactory factory) = 0;
    virtual bool RegisterCommand(const wchar_t* name, XMLUpdater::v3::CommandFactory factory) = 0;
    virtual bool SetVariable(const std::wstring& name, const std::wstring& value) = 0;
    virtual bool GetVariable(const std::wstring& name, std::wstring& value) = 0;
    virtual bool SetProxySettings(const XMLUpdater::v3::CurrentUserProxyConfig& config) = 0;
    virtual bool FillProxyDataForUrl(const std::wstring& url, XMLUpdater::v3::CurrentUserProxyConfig& config) = 0;
    // Asks a running update to end before its next command and its downloads to stop (any thread).
    virtual void SetStopFlag(bool) {}
};

}  // namespace Orlix::Analytics::internal
