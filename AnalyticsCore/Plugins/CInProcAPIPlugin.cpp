/*
 * Connects the process-wide in-process transport to a script: the transport's handler leads
 * records to OnRecord, and Initialize gives queue_ a function that calls the script object's Push.
 * The constructor installs the handler before any script object is known, so records can arrive
 * before Initialize has run.
 */
#include "AnalyticsCore/Plugins/CInProcAPIPlugin.h"

#include "AnalyticsCore/InProc/CInProcAPITransport.h"
#include "AnalyticsCore/Plugins/PluginValues.h"
#include "JavaScript/JavaScriptHost/ArgumentSignature.h"
#include "JavaScript/JavaScriptHost/IScriptOperationInvoker.h"

namespace Orlix::Analytics {

const std::array<Corvane::Script::Binding<CInProcAPIPlugin>, 1> CInProcAPIPlugin::kBindings = {
    {{L"Initialize", &CInProcAPIPlugin::Initialize}}};

CInProcAPIPlugin::CInProcAPIPlugin(Corvane::Script::IScriptEnvironmentFactory& factory)
    : PluginObject(std::make_shared<Corvane::Script::SharedContext>(factory),
                   std::span<const Corvane::Script::Binding<CInProcAPIPlugin>>(kBindings)) {
    // The handler reaches this object only while it is installed; the destructor removes it first.
    CInProcAPITransport::ProcessWide()->SetHandler([this](const Record& record) { return OnRecord(record); });
}

// The handler holds a bare this, so it must be gone before the members are destroyed, which
// happens after this body.
CInProcAPIPlugin::~CInProcAPIPlugin() { CInProcAPITransport::ProcessWide()->SetHandler({}); }

void CInProcAPIPlugin::Initialize(Corvane::Script::ScriptVariable& result, std::uint32_t argc,
                                  Corvane::Script::ScriptVariable* argv) {
    SetBoolResult(result, false);
    static constexpr std::uint32_t kArguments[] = {Corvane::Script::kArgObject};
    Corvane::Script::CheckArguments(kArguments, argc, argv);
    std::shared_ptr<Corvane::Script::IScriptOperationInvoker> invoker = argv[0].GetInvoker();
    if (!invoker || !CInProcAPITransport::ProcessWide()) return;
    // The lambda shares ownership of the invoker, which therefore stays alive as long as the queue
    // keeps the function.
    queue_.SetQueue([invoker](const std::wstring& message) {
        Corvane::Script::ScriptVariable text;
        Corvane::Script::SetStringResult(text, message);
        return invoker->Invoke(L"Push", text);
    });
    SetBoolResult(result, true);
}

}  // namespace Orlix::Analytics
