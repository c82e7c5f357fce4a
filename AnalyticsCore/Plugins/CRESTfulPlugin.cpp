/*
 * Lets scripts drive an HTTP client through a table of named methods. Each call lands in a wrapper
 * that clears the result, checks the arguments against a signature array, turns them into text
 * with StringOf and forwards them to the one client_ member; Disconnect skips the argument steps.
 * Because the wrappers share that client, what one call sets up is there for the next. Only
 * SendRequest hands a value back; after the others the result stays cleared.
 */
#include "AnalyticsCore/Plugins/CRESTfulPlugin.h"

#include "AnalyticsCore/Plugins/PluginValues.h"
#include "JavaScript/JavaScriptHost/ArgumentSignature.h"

namespace Orlix::Analytics {
namespace {

using Corvane::Script::kArgString;
using Corvane::Script::ScriptVariable;

// One entry per argument a method reads. A wrapper that starts reading argv[n] needs a signature
// of at least n + 1 entries, as SetContentFormat does with three entries for argv[0] to argv[2].
constexpr std::uint32_t kOneString[] = {kArgString};
constexpr std::uint32_t kTwoStrings[] = {kArgString, kArgString};
constexpr std::uint32_t kThreeStrings[] = {kArgString, kArgString, kArgString};

}  // namespace

// The count is repeated in the class declaration, so both change when a method is added. With
// fewer rows than the count the code would still compile and the last bindings would be empty.
const std::array<Corvane::Script::Binding<CRESTfulPlugin>, 8> CRESTfulPlugin::kBindings = {{
    {L"SetHttpMode", &CRESTfulPlugin::SetHttpMode},
    {L"SetCredentials", &CRESTfulPlugin::SetCredentials},
    {L"Connect", &CRESTfulPlugin::Connect},
    {L"SendRequest", &CRESTfulPlugin::SendRequest},
    {L"Disconnect", &CRESTfulPlugin::Disconnect},
    {L"SetRequestHeaders", &CRESTfulPlugin::SetRequestHeaders},
    {L"SetAgentName", &CRESTfulPlugin::SetAgentName},
    {L"SetContentFormat", &CRESTfulPlugin::SetContentFormat},
}};

// The base receives a span, which refers to kBindings without copying it; the table is static and
// so outlives each plugin.
CRESTfulPlugin::CRESTfulPlugin(Corvane::Script::IScriptEnvironmentFactory& factory)
    : PluginObject(std::make_shared<Corvane::Script::SharedContext>(factory),
                   std::span<const Corvane::Script::Binding<CRESTfulPlugin>>(kBindings)) {}

void CRESTfulPlugin::SetHttpMode(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    result.Clear();
    Corvane::Script::CheckArguments(kOneString, argc, argv);
    client_.SetHttpMode(StringOf(argv[0]));
}

void CRESTfulPlugin::SetCredentials(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    result.Clear();
    Corvane::Script::CheckArguments(kTwoStrings, argc, argv);
    client_.SetCredentials(StringOf(argv[0]), StringOf(argv[1]));
}

// The client throws when the connection fails, and nothing here catches it, so the exception goes
// on to the caller with the result already cleared.
void CRESTfulPlugin::Connect(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    result.Clear();
    Corvane::Script::CheckArguments(kOneString, argc, argv);
    client_.Connect(StringOf(argv[0]));
}

// The JSON text comes back even when the transfer failed, so a script has to look at its "result"
// field.
void CRESTfulPlugin::SendRequest(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    result.Clear();
    Corvane::Script::CheckArguments(kOneString, argc, argv);
    Corvane::Script::SetStringResult(result, client_.SendRequest(StringOf(argv[0])));
}

// Arguments are neither checked nor read, so extra ones make no difference.
void CRESTfulPlugin::Disconnect(ScriptVariable& result, std::uint32_t, ScriptVariable*) {
    result.Clear();
    client_.Disconnect();
}

void CRESTfulPlugin::SetRequestHeaders(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    result.Clear();
    Corvane::Script::CheckArguments(kOneString, argc, argv);
    client_.SetRequestHeaders(StringOf(argv[0]));
}

void CRESTfulPlugin::SetAgentName(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    result.Clear();
    Corvane::Script::CheckArguments(kOneString, argc, argv);
    client_.SetAgentName(StringOf(argv[0]));
}

void CRESTfulPlugin::SetContentFormat(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    result.Clear();
    Corvane::Script::CheckArguments(kThreeStrings, argc, argv);
    client_.SetContentFormat(StringOf(argv[0]), StringOf(argv[1]), StringOf(argv[2]));
}

}  // namespace Orlix::Analytics
