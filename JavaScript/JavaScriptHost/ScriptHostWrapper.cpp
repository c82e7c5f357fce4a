/*
 * Lets scripts add further scripts and start a garbage collection through a table of names bound
 * to member functions. Each bound method reads its arguments, clears the result and then calls the
 * borrowed host, so these calls give scripts no return value.
 */
#include "JavaScript/JavaScriptHost/ScriptHostWrapper.h"

#include "JavaScript/JavaScriptHost/ArgumentSignature.h"
#include "JavaScript/JavaScriptHost/FileUtility.h"
#include "JavaScript/JavaScriptHost/IScriptHost.h"

#include <array>

namespace Corvane::Script {
namespace {

constexpr std::uint32_t kCollectGarbageArguments[] = {kArgBool};

const std::array<Binding<ScriptHostWrapper>, 3> kHostBindings = {{
    {L"AddScript", &ScriptHostWrapper::ScriptAddScript},
    {L"AddScriptFromFile", &ScriptHostWrapper::ScriptAddScriptFromFile},
    {L"CollectGarbage", &ScriptHostWrapper::ScriptCollectGarbage},
}};

}  // namespace

// The host pointer is kept as passed, so the host must outlive this wrapper.
ScriptHostWrapper::ScriptHostWrapper(IScriptEnvironmentFactory& environmentFactory, IScriptHost* host)
    : PluginObjectWrapper(std::make_shared<SharedContext>(environmentFactory),
                          std::span<const Binding<ScriptHostWrapper>>(),
                          std::span<const Binding<ScriptHostWrapper>>(kHostBindings)),
      host_(host) {}

ScriptHostWrapper::~ScriptHostWrapper() = default;

void ScriptHostWrapper::ScriptAddScript(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    // The argument's own text, not a copy of it: a script runs to tens of kilobytes.
    const wchar_t* text = GetStringArgumentPointer(argc, argv);
    result.Clear();
    // The text still belongs to argv, which must stay untouched until this call returns. No source
    // name is passed.
    host_->AddScript(text != nullptr ? text : L"", nullptr);
}

void ScriptHostWrapper::ScriptAddScriptFromFile(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    const std::wstring path = GetStringArgument(argc, argv);
    result.Clear();
    // The path serves twice: to read the file and as the script's source name.
    const std::wstring text = ReadScriptFile(path.c_str());
    host_->AddScript(text.c_str(), path.c_str());
}

void ScriptHostWrapper::ScriptCollectGarbage(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    // Comes before argv[0] is read, because boolVal is meaningful only in a Bool value.
    CheckArguments(kCollectGarbageArguments, argc, argv);
    result.Clear();
    host_->CollectGarbage(argv[0].value.boolVal);
}

}  // namespace Corvane::Script
