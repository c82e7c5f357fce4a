/*
 * Makes the engine calls that a JsRT-backed native object needs on its script object: binding,
 * engine references and method calls. These methods enter the host's context before they touch
 * object_. A failed reference call is thrown as std::runtime_error, while ExecuteThroughEngine
 * turns a std::exception, such as the one GetValue throws for a collected object, into false and a
 * log line.
 */
#include "JavaScript/JavaScriptHost/CommonObjectWrapperImpl.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/JsRTScriptHost.h"
#include "JavaScript/JavaScriptHost/JsRTScriptableObjectInvoker.h"
#include "JavaScript/JavaScriptHost/ThrownFrom.h"

#include <stdexcept>
#include <string>

namespace Corvane::Script::internal {

// Defined here because the conversion to IScriptHost needs the full JsRTScriptHost type, which the
// header only declares.
IScriptHost* CommonObjectWrapperImpl::GetHost() { return host_; }

void CommonObjectWrapperImpl::Bind(std::shared_ptr<ScriptableOperationObject> self) {
    const auto context = JsRTScriptHost::AcquireContext(host_->Context());
    object_->Bind(std::move(self));
}

void CommonObjectWrapperImpl::AddEngineReference() {
    const auto context = JsRTScriptHost::AcquireContext(host_->Context());
    // The engine keeps the object from collection until the matching JsRelease; the null argument
    // means the new count is not wanted.
    const JsErrorCode code = JsAddRef(object_->GetValue(), nullptr);
    if (code != JsNoError) {
        throw std::runtime_error(std::string("Failed to AddRef to Jsobject JavaScript reference: : ") +
                                 JsErrorCodeText(code) + CORVANE_THROWN_FROM());
    }
}

void CommonObjectWrapperImpl::ReleaseEngineReference() {
    const auto context = JsRTScriptHost::AcquireContext(host_->Context());
    const JsErrorCode code = JsRelease(object_->GetValue(), nullptr);
    if (code != JsNoError) {
        throw std::runtime_error(std::string("Failed to release wrapped JavaScript reference: ") +
                                 JsErrorCodeText(code) + CORVANE_THROWN_FROM());
    }
}

bool CommonObjectWrapperImpl::ExecuteThroughEngine(const wchar_t* kind, const wchar_t* name, ScriptVariable& result,
                                                   std::uint32_t argc, ScriptVariable* argv) {
    try {
        JsValueRef value = nullptr;
        {
            // The context is held just for reading the value and given back before the invoker
            // runs, so the script call does not start under this acquisition.
            const auto context = JsRTScriptHost::AcquireContext(host_->Context());
            value = object_->GetValue();
        }
        JsRTScriptableObjectInvoker invoker(host_, value);
        return invoker.Execute(name, result, argc, argv);
    } catch (const std::exception& error) {
        CORE_LOG(4, L"%ls::Execute exception for entrypoint %ls: %hs", kind, name != nullptr ? name : L"",
                 error.what());
        return false;
    }
}

}  // namespace Corvane::Script::internal
