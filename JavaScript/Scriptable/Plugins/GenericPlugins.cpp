#include "JavaScript/Scriptable/Plugins/GenericPlugins.h"

#include "JavaScript/Scriptable/Plugins/CLoggingPlugin.h"
#include "JavaScript/Scriptable/Plugins/CRegistryPlugin.h"
#include "JavaScript/Scriptable/Plugins/CScriptVariableQueue.h"
#include "JavaScript/Scriptable/Plugins/CSystemPlugin.h"
#include "JavaScript/Scriptable/Plugins/CWbemLocator_Scriptable.h"

namespace Corvane::Script {

void RegisterGenericPlugins(CPluginFactory& factory, std::shared_ptr<ContextItemStorePlugin> contextStore) {
    factory.RegisterLocal<CRegistryPlugin>(L"registry");
    factory.RegisterLocal<CScriptVariableQueue>(L"queue");
    factory.RegisterLocal<CSystemPlugin>(L"system");
    factory.Register(L"contextitemstore",
                     [store = std::move(contextStore)](IScriptEnvironmentFactory&) -> std::shared_ptr<IScriptableObject> {
                         return store;
                     });
    factory.RegisterLocal<CWbemLocator_Scriptable>(L"wmi");
    factory.RegisterLocal<CLoggingPlugin>(L"logging");
}

}  // namespace Corvane::Script
