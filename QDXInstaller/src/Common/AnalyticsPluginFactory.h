#pragma once

#include "InstallCore/src/Telemetry/IScriptPluginFactory.h"

#include <memory>

namespace Corvane::Script {
class CPluginFactory;
}

namespace Installer {

// The analytics engine's plug-in factory as the telemetry core registers its creators in it.
class AnalyticsPluginFactory final : public InstallCore::IScriptPluginFactory {
public:
    explicit AnalyticsPluginFactory(std::shared_ptr<Corvane::Script::CPluginFactory> plugins);
    void Register(const std::wstring& name, Creator creator) override;

private:
    std::shared_ptr<Corvane::Script::CPluginFactory> plugins_;
};

}  // namespace Installer
