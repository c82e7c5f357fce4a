/*
 * Dispatches script calls on a native object through a table from name to function, and turns
 * whatever the function throws into a false return with stored text. AddBinding fills the table
 * and Execute looks names up in it; lastError_ carries a failure from one Execute to the next.
 * GetJsValue and Bind only throw.
 */
#include "JavaScript/JavaScriptHost/ActiveScriptPluginObjectWrapperImpl.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/ScriptVariable.h"
#include "JavaScript/JavaScriptHost/ThrownFrom.h"

#include <cwchar>
#include <exception>
#include <stdexcept>

namespace Corvane::Script::internal {
namespace {

// Engine notifications an object need not implement.
bool IsEngineNotification(const wchar_t* name) {
    for (const wchar_t* known : {L"OnScriptTerminate", L"OnStateChange", L"OnEnterScript", L"OnLeaveScript"}) {
        if (std::wcscmp(name, known) == 0) return true;
    }
    return false;
}

}  // namespace

bool ActiveScriptPluginObjectWrapperImpl::Execute(const wchar_t* name, ScriptVariable& result, std::uint32_t argc,
                                                  ScriptVariable* argv) {
    if (name == nullptr) name = L"";
    // Asking for the message must not erase it. A call of another name, even an unknown one,
    // starts with no text.
    if (std::wcscmp(name, L"GetLastErrorMessage") != 0) lastError_.clear();
    result.Clear();
    const auto it = bindings_.find(std::wstring_view(name));
    if (it == bindings_.end()) {
        // Without a binding a notification succeeds with a cleared result; with one, it runs like
        // other methods.
        if (IsEngineNotification(name)) return true;
        lastError_ = "Invalid method name";
        CORE_LOG(4, L"Object method not implemented: %ls", name);
        return false;
    }
    try {
        it->second(result, argc, argv);
        return true;
    } catch (const std::exception& error) {
        lastError_ = error.what();
    } catch (...) {
        lastError_ = "Caught exception of unknown type";
    }
    return false;
}

void ActiveScriptPluginObjectWrapperImpl::AddBinding(const wchar_t* name, NativeMethod function) {
    // Binding the same name again replaces the earlier function. The name must not be null, as a
    // string key is built from it.
    bindings_[name] = std::move(function);
}

JsValueRef ActiveScriptPluginObjectWrapperImpl::GetJsValue() {
    throw std::logic_error(
        "Active Script object used in incorrect environment; this is most likely a programming error" +
        CORVANE_THROWN_FROM());
}

void ActiveScriptPluginObjectWrapperImpl::Bind(std::shared_ptr<ScriptableOperationObject>) {
    throw std::logic_error(
        "Active Script object used in incorrect environment; this is most likely a programming error" +
        CORVANE_THROWN_FROM());
}

}  // namespace Corvane::Script::internal
