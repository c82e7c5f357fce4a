/*
 * Lets scripts drive a content update by forwarding four methods to the CContentUpdate member
 * update_. Set, Get and Initialize check or fetch their arguments first, Update ignores its own,
 * and answers go back through result. Argument errors are not caught here, unlike in the logging
 * plug-in, so an exception from the checks leaves these methods.
 */
#include "AnalyticsCore/Plugins/CDPXPlugin.h"

#include "AnalyticsCore/Plugins/PluginValues.h"
#include "JavaScript/JavaScriptHost/ArgumentSignature.h"

namespace Orlix::Analytics {

using Corvane::Script::ScriptVariable;

const std::array<Corvane::Script::Binding<CDPXPlugin>, 4> CDPXPlugin::kBindings = {{
    {L"Set", &CDPXPlugin::Set},
    {L"Get", &CDPXPlugin::Get},
    {L"Initialize", &CDPXPlugin::Initialize},
    {L"Update", &CDPXPlugin::Update},
}};

CDPXPlugin::CDPXPlugin(Corvane::Script::IScriptEnvironmentFactory& factory,
                       std::shared_ptr<internal::IUpdateWrapper> updater)
    : PluginObject(std::make_shared<Corvane::Script::SharedContext>(factory),
                   std::span<const Corvane::Script::Binding<CDPXPlugin>>(kBindings)),
      update_(std::move(updater)) {}

void CDPXPlugin::Set(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    result.Clear();
    static constexpr std::uint32_t kArguments[] = {Corvane::Script::kArgString, Corvane::Script::kArgString};
    Corvane::Script::CheckArguments(kArguments, argc, argv);
    update_.Set(StringOf(argv[0]), StringOf(argv[1]));
}

void CDPXPlugin::Get(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    result.Clear();
    const std::wstring name = Corvane::Script::GetStringArgument(argc, argv);
    Corvane::Script::SetStringResult(result, update_.Get(name));
}

void CDPXPlugin::Initialize(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    // False is stored before the check, so result already holds it if CheckArguments throws; the
    // call to update_ replaces it with the real outcome.
    SetBoolResult(result, false);
    static constexpr std::uint32_t kArguments[] = {Corvane::Script::kArgString, Corvane::Script::kArgString,
                                                   Corvane::Script::kArgBool};
    Corvane::Script::CheckArguments(kArguments, argc, argv);
    // The boolVal member is read directly, which relies on the check above having demanded a
    // boolean there.
    SetBoolResult(result, update_.Initialize(StringOf(argv[0]), StringOf(argv[1]), argv[2].value.boolVal));
}

void CDPXPlugin::Update(ScriptVariable& result, std::uint32_t, ScriptVariable*) {
    SetBoolResult(result, update_.Update());
}

}  // namespace Orlix::Analytics
