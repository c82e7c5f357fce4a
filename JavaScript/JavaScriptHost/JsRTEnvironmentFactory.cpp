/*
 * Makes the JsRT host on first demand and keeps it for later calls. A plug-in's wrapper is built
 * on that host, so CreatePluginObjectWrapperImpl first asks for it and throws where GetScriptHost
 * would just return null.
 */
#include "JavaScript/JavaScriptHost/JsRTEnvironmentFactory.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/JsRTAPI.h"
#include "JavaScript/JavaScriptHost/JsRTPluginObjectWrapperImpl.h"
#include "JavaScript/JavaScriptHost/PluginJsObjectWrapper.h"
#include "JavaScript/JavaScriptHost/ThrownFrom.h"

#include <stdexcept>

namespace Corvane::Script {

JsRTEnvironmentFactory::~JsRTEnvironmentFactory() = default;

IScriptHost* JsRTEnvironmentFactory::GetScriptHost() {
    if (host_) return host_.get();
    if (GetChakraModule() == nullptr) {
        CORE_LOG(1, L"Unable to create JsRTAPIScriptHost: Chakra API is not available");
        return nullptr;
    }
    auto host = std::make_unique<JsRTScriptHost>();
    if (!host->Initialize()) {
        CORE_LOG(4, L"Failed to initialize JsRTScriptHost.");
        return nullptr;
    }
    CORE_LOG(1, L"Successfully created and initialized JsRTScriptHost");
    if (debugging_) {
        CORE_LOG(1, L"Enabling JavaScript debugging");
        host->StartDebugging();
    }
    // Stored only after Initialize succeeded, so a failed attempt leaves host_ empty and the next
    // call starts afresh with a new host.
    host_ = std::move(host);
    CORE_LOG(6, L"********************Loaded JsRTAPIScriptHost engine******************************");
    return host_.get();
}

std::unique_ptr<internal::IPluginObjectWrapperImpl> JsRTEnvironmentFactory::CreatePluginObjectWrapperImpl() {
    GetScriptHost();
    if (!host_) throw std::runtime_error("The JsRT engine has no host" + CORVANE_THROWN_FROM());
    // The wrapper gets a bare pointer to the host, which this factory goes on owning.
    return std::make_unique<internal::JsRTPluginObjectWrapperImpl>(host_.get(),
                                                                   std::make_unique<PluginJsObjectWrapper>());
}

}  // namespace Corvane::Script
