/*
 * Exposes one shared CrvRoostContext to scripts through a table of named bindings. The Script
 * methods unpack the arguments, and Get and Set check names and types before they reach the
 * context. The context lives in a holder that counts the store objects: the first store creates it
 * and the last one to go destroys it. A call that finds no context or gets unusable arguments logs
 * a line and leaves the result cleared, or false for the dirty flag.
 */
#include "AnalyticsCore/Context/ContextItemRoostStore.h"

#include "AnalyticsCore/Plugins/PluginValues.h"
#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/ArgumentSignature.h"
#include "JavaScript/JavaScriptHost/SharedContext.h"

#include <mutex>

namespace Corvane::Script {
namespace {

// The context together with the number of stores that keep it alive. The mutex guards the other
// three members.
struct ContextHolder {
    std::mutex mutex;
    std::unique_ptr<CrvRoostContext> context;
    std::size_t stores = 0;
    // Copied into a context when it is made, so a later change does not reach a living context.
    ContextTimings timings;
};

// A function-local static is built on first use, and the language makes that initialization
// thread-safe.
ContextHolder& Holder() {
    static ContextHolder holder;
    return holder;
}

// The lock covers only the fetch of the pointer, not its use. The pointer stays valid for a
// store's own methods because that store is still counted in the holder.
CrvRoostContext* CurrentContext() {
    std::scoped_lock lock(Holder().mutex);
    return Holder().context.get();
}

// A variable that is not a string becomes null, which Set then rejects as a missing name.
const wchar_t* OptionalText(const ScriptVariable& value) {
    return value.type == ScriptVariableType_String ? value.value.bstrVal : nullptr;
}

}  // namespace

const std::array<Binding<ContextItemRoostStore>, 5> ContextItemRoostStore::kBindings = {{
    {L"Get", &ContextItemRoostStore::ScriptGet},
    {L"Set", &ContextItemRoostStore::ScriptSet},
    {L"Initialize", &ContextItemRoostStore::ScriptInitialize},
    {L"ToJsonString", &ContextItemRoostStore::ScriptToJsonString},
    {L"GetDirtyFlag", &ContextItemRoostStore::ScriptGetDirtyFlag},
}};

ContextItemRoostStore::ContextItemRoostStore(IScriptEnvironmentFactory& factory)
    : PluginObject(std::make_shared<SharedContext>(factory),
                   std::span<const Binding<ContextItemRoostStore>>(kBindings)) {
    ContextHolder& holder = Holder();
    std::scoped_lock lock(holder.mutex);
    // The context is built under the lock, so a second store created meanwhile waits until the
    // first has finished connecting. The count goes up only afterwards, so a constructor that
    // throws leaves it unchanged.
    if (!holder.context) holder.context = std::make_unique<CrvRoostContext>(holder.timings);
    ++holder.stores;
}

ContextItemRoostStore::~ContextItemRoostStore() {
    ContextHolder& holder = Holder();
    std::scoped_lock lock(holder.mutex);
    // Destroying the context joins its polling thread, and this happens while the holder's mutex
    // is held.
    if (--holder.stores == 0) holder.context.reset();
}

void ContextItemRoostStore::SetContextTimings(const ContextTimings& timings) {
    std::scoped_lock lock(Holder().mutex);
    Holder().timings = timings;
}

bool ContextItemRoostStore::HasContext() { return CurrentContext() != nullptr; }

std::shared_ptr<ScriptVariable> ContextItemRoostStore::Get(const wchar_t* name) {
    if (name == nullptr || *name == L'\0') {
        CORE_LOG(2, L"Item name is required for lookup from context store");
        return nullptr;
    }
    CrvRoostContext* context = CurrentContext();
    if (context == nullptr) {
        CORE_LOG(2, L"No plugin object");
        return nullptr;
    }
    return context->Get(name);
}

void ContextItemRoostStore::Set(const wchar_t* name, const ScriptVariable& value) {
    if (name == nullptr || *name == L'\0') {
        CORE_LOG(2, L"Item name is required for saving to context store");
        return;
    }
    if (value.type != ScriptVariableType_String) {
        CORE_LOG(2, L"Item type %d is disallowed in context store", static_cast<int>(value.type));
        return;
    }
    CrvRoostContext* context = CurrentContext();
    if (context == nullptr) {
        CORE_LOG(2, L"No plugin object");
        return;
    }
    // A null BSTR stands for an empty string, so it is stored as empty text rather than refused.
    const std::wstring text = value.value.bstrVal == nullptr
                                  ? std::wstring()
                                  : std::wstring(value.value.bstrVal, platform::SysStringLen(value.value.bstrVal));
    context->Set(name, text.c_str());
}

void ContextItemRoostStore::ScriptGet(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    const std::wstring name = GetStringArgument(argc, argv);
    result.Clear();
    std::shared_ptr<ScriptVariable> value = Get(name.c_str());
    // An unknown item and a rejected name look the same to the script: the result stays cleared.
    if (value) result = *value;
}

void ContextItemRoostStore::ScriptSet(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    static constexpr std::uint32_t kArguments[] = {kArgString, kArgAny};
    CheckArguments(kArguments, argc, argv);
    result.Clear();
    const ScriptVariable empty;
    // When the script passes no second argument, a default variable takes its place and goes
    // through the same type check in Set.
    Set(OptionalText(argv[0]), argc > 1 ? argv[1] : empty);
}

void ContextItemRoostStore::ScriptInitialize(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    const std::wstring list = GetStringArgument(argc, argv);
    result.Clear();
    if (list.empty()) {
        CORE_LOG(2, L"Item list is required for initialze context store");
        return;
    }
    CrvRoostContext* context = CurrentContext();
    if (context == nullptr) {
        CORE_LOG(2, L"No plugin object");
        return;
    }
    context->Initialize(list);
}

void ContextItemRoostStore::ScriptToJsonString(ScriptVariable& result, std::uint32_t, ScriptVariable*) {
    result.Clear();
    CrvRoostContext* context = CurrentContext();
    if (context == nullptr) {
        CORE_LOG(2, L"No plugin object");
        return;
    }
    const std::wstring text = context->gather_contextual_data();
    // An empty cache still yields "{}", so empty text means that gathering failed, and the result
    // stays cleared.
    if (!text.empty()) SetStringResult(result, text);
}

void ContextItemRoostStore::ScriptGetDirtyFlag(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    const std::wstring name = GetStringArgument(argc, argv);
    // Set first, so that the early returns below answer false.
    Orlix::Analytics::SetBoolResult(result, false);
    if (name.empty()) {
        CORE_LOG(2, L"Item name is required for get dirty flag");
        return;
    }
    CrvRoostContext* context = CurrentContext();
    if (context == nullptr) {
        CORE_LOG(2, L"No plugin object");
        return;
    }
    Orlix::Analytics::SetBoolResult(result, context->GetDirtyFlag(name.c_str()));
}

}  // namespace Corvane::Script
