/*
 * Declares the adapter that owns an analytics engine and offers it to the telemetry core, with the
 * engine's class only forward declared so that users of the header do not need its definition.
 */
#pragma once

#include "InstallCore/src/Telemetry/IAnalyticsController.h"

#include <memory>

namespace Orlix::Analytics {
class CALEController;
}

namespace Installer {

// The analytics engine's controller behind the telemetry core's interface.
class AnalyticsControllerAdapter final : public InstallCore::IAnalyticsController {
public:
    explicit AnalyticsControllerAdapter(std::unique_ptr<Orlix::Analytics::CALEController> engine);
    // Defined in the source file, because destroying the unique_ptr needs the complete controller
    // type.
    ~AnalyticsControllerAdapter() override;

    void SetProperty(const std::wstring& name, const std::wstring& value) override;
    platform::HRESULT Initialize() override;
    platform::HRESULT Start() override;
    void Stop() override;
    platform::HRESULT Uninitialize() override;
    std::shared_ptr<InstallCore::IScriptPluginFactory> PluginFactory() override;

private:
    std::unique_ptr<Orlix::Analytics::CALEController> engine_;
};

}  // namespace Installer
