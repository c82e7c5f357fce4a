/*
 * Stores named script values and holds one engine reference for each stored object. Set takes that
 * reference, and it is given back when the name is set again or when the store is destroyed. Get
 * and ScriptGet both return copies from items_ and take no engine reference of their own. Every
 * change to items_ has to keep references and stored objects in step.
 */
#include "JavaScript/Scriptable/Plugins/CScriptVariableStore.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/ArgumentSignature.h"

#include <exception>
#include <stdexcept>

namespace Corvane::Script {

namespace {

constexpr const char* kNotScriptable = "ScriptVariable not a valid ScriptableObject";

// A null name becomes the empty key, so null and "" address the same entry.
std::wstring NameOf(const wchar_t* name) { return name != nullptr ? std::wstring(name) : std::wstring(); }

// Gives null both for an empty object pointer and for an object of another class, so callers need
// only one test.
ScriptableOperationObject* ScriptableOf(const ScriptVariable& value) {
    return dynamic_cast<ScriptableOperationObject*>(value.object.get());
}

}  // namespace

const std::array<Binding<CScriptVariableStore>, 2> CScriptVariableStore::kBindings = {{
    {L"Get", &CScriptVariableStore::ScriptGet},
    {L"Set", &CScriptVariableStore::ScriptSet},
}};

CScriptVariableStore::CScriptVariableStore(IScriptEnvironmentFactory& factory)
    : PluginObject(std::make_shared<SharedContext>(factory), std::span<const Binding<CScriptVariableStore>>(kBindings)) {}

// Gives back the references that Set took for the values still stored. An object that is not
// scriptable is skipped, but an exception from the engine ends the walk, and no further releases
// are tried.
CScriptVariableStore::~CScriptVariableStore() {
    for (auto& [name, value] : items_) {
        if (value.type != ScriptVariableType_Object) continue;
        ScriptableOperationObject* object = ScriptableOf(value);
        if (object == nullptr) {
            CORE_LOG(2, L"ScriptVariable not a valid ScriptableObject");
            continue;
        }
        try {
            object->Impl()->ReleaseEngineReference();
        } catch (const std::exception& error) {
            CORE_LOG(2, L"Caught exception: (%hs) , Object already destroyed.", error.what());
            break;
        }
    }
}

std::shared_ptr<ScriptVariable> CScriptVariableStore::Get(const wchar_t* name) {
    const std::wstring key = NameOf(name);
    const auto it = items_.find(key);
    if (it == items_.end()) {
        CORE_LOG(2, L"Unable to find requested variable %ls", key.c_str());
        return nullptr;
    }
    return std::make_shared<ScriptVariable>(it->second);
}

void CScriptVariableStore::Set(const wchar_t* name, const ScriptVariable& value) {
    ScriptableOperationObject* added = nullptr;
    if (value.type == ScriptVariableType_Object) {
        added = ScriptableOf(value);
        // The check comes before any change, so a refused object leaves the earlier value of that
        // name in place.
        if (added == nullptr) throw std::runtime_error(kNotScriptable);
    }
    ScriptVariable copy(value);
    // The new reference is taken before the old one is released. Storing the same object under its
    // name again therefore goes from one reference to two and back to one, and never drops to none
    // in between.
    if (added != nullptr) added->Impl()->AddEngineReference();
    ScriptVariable& slot = items_[NameOf(name)];
    ScriptVariable earlier = std::move(slot);
    slot = std::move(copy);
    // The earlier object's engine reference goes now, not when the store dies: a script that keeps replacing a
    // value would otherwise keep every object it ever stored alive.
    if (earlier.type != ScriptVariableType_Object) return;
    // A failed release is only logged, because the new value is already in its slot and the Set
    // has succeeded.
    if (ScriptableOperationObject* replaced = ScriptableOf(earlier)) {
        try {
            replaced->Impl()->ReleaseEngineReference();
        } catch (const std::exception& error) {
            CORE_LOG(2, L"Caught exception: (%hs) , Object already destroyed.", error.what());
        }
    }
}

void CScriptVariableStore::ScriptGet(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    static constexpr std::uint32_t kTable[] = {kArgString};
    CheckArguments(kTable, argc, argv);
    result.Clear();
    const auto it = items_.find(NameOf(argv[0].value.bstrVal));
    // An unknown name gives the script an empty result; unlike Get, this path logs nothing.
    if (it != items_.end()) result = it->second;
}

void CScriptVariableStore::ScriptSet(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    ScriptVariable value;
    const wchar_t* name = GetNameValueArguments(argc, argv, value);
    result.Clear();
    // An exception from Set, such as the one for an object that is not scriptable, passes through
    // to the caller.
    Set(name, value);
}

}  // namespace Corvane::Script
