/*
 * Lets the telemetry core register plug-in creators in the script host's factory by translating
 * types in both directions.
 */
#include "QDXInstaller/src/Common/AnalyticsPluginFactory.h"

#include "JavaScript/JavaScriptHost/CPluginFactory.h"
#include "QDXInstaller/src/Common/AnalyticsScriptTypes.h"

namespace Installer {

AnalyticsPluginFactory::AnalyticsPluginFactory(std::shared_ptr<Corvane::Script::CPluginFactory> plugins)
    : plugins_(std::move(plugins)) {}

void AnalyticsPluginFactory::Register(const std::wstring& name, Creator creator) {
    // The creator is moved into the lambda, since it runs later, when the host asks for the
    // plug-in.
    plugins_->Register(name, [creator = std::move(creator)](Corvane::Script::IScriptEnvironmentFactory& factory)
                                 -> std::shared_ptr<Corvane::Script::IScriptableObject> {
        const std::shared_ptr<InstallCore::IScriptable> made =
            creator(std::make_shared<InstallCore::IScriptEnvironmentFactory>(factory));
        // A creator may decline by returning null, which reaches the host as a null object instead
        // of being dereferenced.
        return made ? made->object : nullptr;
    });
}

}  // namespace Installer
