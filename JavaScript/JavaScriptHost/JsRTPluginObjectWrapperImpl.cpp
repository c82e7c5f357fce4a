/*
 * Publishes a plug-in's native methods as functions on its script object and answers the calls
 * scripts make to them. AddBinding creates a script function whose callback state is a
 * BoundMethod. When a script calls it, NativeMethodCallback finds the host through the script's
 * this, locks the owning plug-in, converts the arguments, runs the method and converts the result
 * back. Failures inside the callback become script errors. The owner is known only once Bind has
 * run, so calls fail until then.
 */
#include "JavaScript/JavaScriptHost/JsRTPluginObjectWrapperImpl.h"

#include "JavaScript/JavaScriptHost/JsRTScriptError.h"
#include "JavaScript/JavaScriptHost/JsRTScriptHost.h"
#include "JavaScript/JavaScriptHost/JsRTValueConversion.h"
#include "JavaScript/JavaScriptHost/ScriptArguments.h"
#include "JavaScript/JavaScriptHost/ScriptableOperationObject.h"
#include "JavaScript/JavaScriptHost/ThrownFrom.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace Corvane::Script::internal {
namespace {

// The script function's own reference to its bound method, dropped when the engine collects the function.
void ReleaseBoundMethod(JsRef, void* state) {
    // Frees the heap-held shared pointer; the BoundMethod goes too if the wrapper's list has
    // already let go of it.
    delete static_cast<std::shared_ptr<JsRTPluginObjectWrapperImpl::BoundMethod>*>(state);
}

}  // namespace

JsRTPluginObjectWrapperImpl::JsRTPluginObjectWrapperImpl(JsRTScriptHost* host, std::unique_ptr<IJsObjectWrapper> object)
    : CommonObjectWrapperImpl(host, std::move(object)) {}

bool JsRTPluginObjectWrapperImpl::Execute(const wchar_t* name, ScriptVariable& result, std::uint32_t argc,
                                          ScriptVariable* argv) {
    return ExecuteThroughEngine(L"JsRTPluginObjectWrapperImpl", name, result, argc, argv);
}

// The owner is recorded before self is moved on. The bound methods share this one weak pointer, so
// those added before Bind see the owner as well.
void JsRTPluginObjectWrapperImpl::Bind(std::shared_ptr<ScriptableOperationObject> self) {
    *owner_ = self;
    CommonObjectWrapperImpl::Bind(std::move(self));
}

void JsRTPluginObjectWrapperImpl::AddBinding(const wchar_t* name, NativeMethod function) {
    // The engine calls below need a current context, so this stays in scope until the last of
    // them.
    const auto context = JsRTScriptHost::AcquireContext(host_->Context());
    bindings_.push_back(std::make_shared<BoundMethod>(BoundMethod{std::move(function), owner_}));
    BoundMethod* state = bindings_.back().get();
    JsValueRef scriptFunction = nullptr;
    JsErrorCode code = JsCreateFunction(&NativeMethodCallback, state, &scriptFunction);
    if (code != JsNoError) {
        throw std::runtime_error(std::string("Failed to create JavaScript function for callback: ") +
                                 JsErrorCodeText(code) + CORVANE_THROWN_FROM());
    }
    // A second owner, kept on the heap for the engine, lets the BoundMethod outlive this wrapper
    // while a script still holds the function. If registration fails, the unique_ptr frees it; on
    // success, release hands it to ReleaseBoundMethod.
    auto functionReference = std::make_unique<std::shared_ptr<BoundMethod>>(bindings_.back());
    if (JsSetObjectBeforeCollectCallback(scriptFunction, functionReference.get(), &ReleaseBoundMethod) ==
        JsNoError) {
        functionReference.release();
    }
    JsPropertyIdRef id = nullptr;
    code = JsGetPropertyIdFromName(name != nullptr ? name : L"", &id);
    if (code != JsNoError) {
        throw std::runtime_error(std::string("Failed to get property ID from name: ") + JsErrorCodeText(code) +
                                 CORVANE_THROWN_FROM());
    }
    // Strict rules make a refused write come back as an error code instead of being dropped
    // silently.
    code = JsSetProperty(object_->GetValue(), id, scriptFunction, true);
    if (code != JsNoError) {
        throw std::runtime_error(std::string("Failed to set property: ") + JsErrorCodeText(code) +
                                 CORVANE_THROWN_FROM());
    }
}

JsValueRef JsRTPluginObjectWrapperImpl::NativeMethodCallback(JsValueRef, bool, JsValueRef* arguments,
                                                             unsigned short argumentCount, void* callbackState) {
    try {
        // The first engine argument is the script's this, so three arguments give two converted
        // ones, taken from arguments[1] and arguments[2]; zero gives zero instead of wrapping
        // round.
        ScriptArguments converted(argumentCount > 0 ? argumentCount - 1u : 0u);
        void* data = nullptr;
        // With no arguments there is no this to read, so arguments[0] is left alone and the call
        // fails as an invalid argument.
        const JsErrorCode code = argumentCount > 0 ? JsGetExternalData(arguments[0], &data) : JsErrorInvalidArgument;
        if (code != JsNoError || data == nullptr) {
            throw std::runtime_error(
                std::string("Failed to get external data from JavaScript object (object not a ScriptableObject): : ") +
                JsErrorCodeText(code) + CORVANE_THROWN_FROM());
        }
        // The script object `this` holds the target while the call runs.
        const std::shared_ptr<ScriptableOperationObject>& target =
            *static_cast<std::shared_ptr<ScriptableOperationObject>*>(data);
        JsRTScriptHost* host = target && target->Impl() != nullptr ? target->Impl()->GetJsRTHost() : nullptr;
        const auto* bound = static_cast<const BoundMethod*>(callbackState);
        // The plug-in the method belongs to stays alive for the call, or the call fails.
        const std::shared_ptr<ScriptableOperationObject> owner = bound->owner->lock();
        if (!owner) {
            throw std::runtime_error("Object has been garbage collected by the JavaScript runtime" +
                                     CORVANE_THROWN_FROM());
        }
        for (std::uint32_t i = 0; i < converted.Count(); ++i) {
            converted[i] = JsValueToScriptVariable(arguments[i + 1], host);
        }
        ScriptVariable result;
        bound->method(result, converted.Count(), converted.Data());
        return ScriptVariableToJsValue(result, host, false);
    } catch (const std::exception& error) {
        // A C++ exception must not unwind through the engine's frames, so it becomes the engine's
        // pending exception and null is returned.
        ThrowScriptError(error.what());
    } catch (...) {
        ThrowScriptError("Caught exception of unknown type");
    }
    return nullptr;
}

}  // namespace Corvane::Script::internal
