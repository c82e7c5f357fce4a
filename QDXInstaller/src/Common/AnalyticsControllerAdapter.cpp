/*
 * Passes the telemetry core's controller calls straight to the analytics engine it owns and
 * returns the engine's result codes unchanged. It keeps no state of its own and does not check the
 * order of calls. The engine pointer is used without a check, so it must not be null.
 */
#include "QDXInstaller/src/Common/AnalyticsControllerAdapter.h"

#include "AnalyticsCore/Engine/CALEController.h"
#include "QDXInstaller/src/Common/AnalyticsPluginFactory.h"

namespace Installer {

AnalyticsControllerAdapter::AnalyticsControllerAdapter(std::unique_ptr<Orlix::Analytics::CALEController> engine)
    : engine_(std::move(engine)) {}

AnalyticsControllerAdapter::~AnalyticsControllerAdapter() = default;

void AnalyticsControllerAdapter::SetProperty(const std::wstring& name, const std::wstring& value) {
    engine_->SetProperty(name, value);
}

platform::HRESULT AnalyticsControllerAdapter::Initialize() { return engine_->Initialize(); }

platform::HRESULT AnalyticsControllerAdapter::Start() { return engine_->Start(); }

void AnalyticsControllerAdapter::Stop() { engine_->Stop(); }

platform::HRESULT AnalyticsControllerAdapter::Uninitialize() { return engine_->Uninitialize(); }

// Each call makes a new wrapper, but the wrappers share ownership of the engine's plug-in factory,
// so a creator registered through one of them reaches the same factory.
std::shared_ptr<InstallCore::IScriptPluginFactory> AnalyticsControllerAdapter::PluginFactory() {
    std::shared_ptr<Corvane::Script::CPluginFactory> plugins = engine_->PluginFactory();
    // Having no factory is passed on as null, so callers must test the result before registering
    // anything.
    if (!plugins) return nullptr;
    return std::make_shared<AnalyticsPluginFactory>(std::move(plugins));
}

}  // namespace Installer
