#pragma once

#include "JavaScript/JavaScriptHost/CPluginFactory.h"
#include "JavaScript/Scriptable/Plugins/ContextItemStorePlugin.h"

#include <memory>

namespace Corvane::Script {

// Registers the generic plug-ins under their script names: "registry", "queue", "system", "contextitemstore" (the
// one shared store given, handed out on every call), "wmi" and "logging".
void RegisterGenericPlugins(CPluginFactory& factory, std::shared_ptr<ContextItemStorePlugin> contextStore);

}  // namespace Corvane::Script
