/*
 * Builds the real analytics objects and hands them out through the telemetry core's interfaces.
 * RegisterForProcess has to run first, since it installs the factory through which the core
 * reaches the other methods. Controllers and events are wrapped in adapters, and the context store
 * in the holder type that the core passes around.
 */
#include "QDXInstaller/src/Common/AnalyticsEngineRegistration.h"

#include "AnalyticsCore/Context/ContextItemRoostStore.h"
#include "AnalyticsCore/Engine/CALEController.h"
#include "QDXInstaller/src/Common/AnalyticsControllerAdapter.h"
#include "QDXInstaller/src/Common/AnalyticsEventAdapter.h"
#include "QDXInstaller/src/Common/AnalyticsScriptTypes.h"
#include "platform/script_engines/ScriptEngineClasses.h"

namespace Installer {

// Finds out whether an engine class can be created by creating one, and returns the result code of
// that attempt.
platform::HRESULT AnalyticsEngineRegistration::ProbeScriptEngine(const platform::GUID& classId) {
    void* engine = nullptr;
    const platform::HRESULT made = platform::CreateScriptEngine(classId, platform::IID_IActiveScript, &engine);
    // The engine is not kept, so the reference gained by creating it is given back at once.
    if (made == platform::S_OK && engine != nullptr) static_cast<platform::IActiveScript*>(engine)->Release();
    return made;
}

std::shared_ptr<InstallCore::IAnalyticsController> AnalyticsEngineRegistration::CreateController(
    const std::wstring& basePath, const std::wstring& baseRegistryKey) {
    return std::make_shared<AnalyticsControllerAdapter>(
        std::make_unique<Orlix::Analytics::CALEController>(basePath, baseRegistryKey));
}

std::unique_ptr<InstallCore::IAnalyticsEvent> AnalyticsEngineRegistration::CreateEvent(
    const std::wstring& uniqueIdentifier) {
    return std::make_unique<AnalyticsEventAdapter>(uniqueIdentifier);
}

std::shared_ptr<InstallCore::IScriptable> AnalyticsEngineRegistration::CreateContextItemRoostStore(
    std::shared_ptr<InstallCore::IScriptEnvironmentFactory> environmentFactory) {
    if (!environmentFactory) return nullptr;
    // The store is given the script host's own factory, taken out of the wrapper, which holds it
    // by reference and does not keep it alive.
    return std::make_shared<InstallCore::IScriptable>(
        std::make_shared<Corvane::Script::ContextItemRoostStore>(environmentFactory->factory));
}

void AnalyticsEngineRegistration::RegisterForProcess() {
    InstallCore::AnalyticsEngineFactory::Register(std::make_shared<AnalyticsEngineRegistration>());
}

}  // namespace Installer
