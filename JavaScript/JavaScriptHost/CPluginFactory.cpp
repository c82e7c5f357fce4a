/*
 * Maps a plug-in name to a creator and lets C++ callers and scripts make objects through the same
 * lookup. A script call reaches ScriptCreate through the bindings table, which reads the name from
 * the arguments, calls Create and hands the object back as the result. The registry has no lock.
 */
#include "JavaScript/JavaScriptHost/CPluginFactory.h"

#include "JavaScript/JavaScriptHost/ArgumentSignature.h"

#include <array>

namespace Corvane::Script {
namespace {

const std::array<Binding<CPluginFactory>, 2> kFactoryBindings = {{
    {L"Create", &CPluginFactory::ScriptCreate},
    {L"CreateFromGuid", &CPluginFactory::ScriptCreateFromGuid},
}};

}  // namespace

CPluginFactory::CPluginFactory(IScriptEnvironmentFactory& environmentFactory)
    : PluginObject(std::make_shared<SharedContext>(environmentFactory),
                   std::span<const Binding<CPluginFactory>>(kFactoryBindings)),
      environmentFactory_(environmentFactory) {}

CPluginFactory::~CPluginFactory() = default;

void CPluginFactory::Register(const std::wstring& name, Creator creator) { registry_[name] = std::move(creator); }

std::shared_ptr<IScriptableObject> CPluginFactory::Create(const wchar_t* name) {
    const auto it = registry_.find(name != nullptr ? name : L"");
    // An entry can hold an empty std::function, and calling that would throw, so it is treated
    // like an unknown name.
    if (it == registry_.end() || !it->second) return nullptr;
    return it->second(environmentFactory_);
}

void CPluginFactory::ScriptCreate(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    const std::wstring name = GetStringArgument(argc, argv);
    std::shared_ptr<IScriptableObject> created = Create(name.c_str());
    result.Clear();
    // An unknown name is not an error here: the script gets an object variable whose pointer is
    // null.
    result.type = ScriptVariableType_Object;
    result.object = std::move(created);
}

void CPluginFactory::ScriptCreateFromGuid(ScriptVariable& result, std::uint32_t, ScriptVariable*) { result.Clear(); }

}  // namespace Corvane::Script
