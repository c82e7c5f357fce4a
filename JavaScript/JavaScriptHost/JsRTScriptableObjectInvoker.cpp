/*
 * Calls a named function of a script object: Execute builds the engine's argument list from native
 * variables, makes the call and converts the outcome back. It works inside the host's context,
 * which the constructor and destructor enter as well to take and drop the reference on the object.
 * Each value in the argument list carries its own engine reference, so every way out of Execute
 * after the list is filled has to pass through ReleaseAll.
 */
#include "JavaScript/JavaScriptHost/JsRTScriptableObjectInvoker.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/JsRTScriptHost.h"
#include "JavaScript/JavaScriptHost/JsRTValueConversion.h"
#include "JavaScript/JavaScriptHost/ThrownFrom.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace Corvane::Script {
namespace {

// Releases every reference of the array; the first failure throws and leaves the rest taken.
void ReleaseAll(std::vector<JsValueRef>& values) {
    for (JsValueRef& value : values) {
        // Null entries come from empty variables, which have no engine value and so no reference
        // to drop.
        if (value == nullptr) continue;
        const JsErrorCode code = JsRelease(value, nullptr);
        if (code != JsNoError) {
            throw std::runtime_error(std::string("Failed to release wrapped JavaScript reference: ") +
                                     JsErrorCodeText(code) + CORVANE_THROWN_FROM());
        }
        value = nullptr;
    }
}

}  // namespace

JsRTScriptableObjectInvoker::JsRTScriptableObjectInvoker(JsRTScriptHost* host, JsValueRef object)
    : host_(host), object_(object) {
    // Checked before the reference is taken; a throwing constructor never reaches the destructor,
    // so no unmatched release can follow.
    if (host_ == nullptr || object_ == nullptr) {
        throw std::runtime_error("Could not create Invoker on Object, either the host or pluginOject is invalid" +
                                 CORVANE_THROWN_FROM());
    }
    const auto context = JsRTScriptHost::AcquireContext(host_->Context());
    const JsErrorCode code = JsAddRef(object_, nullptr);
    if (code != JsNoError) {
        throw std::runtime_error(std::string("Failed to AddRef to invoked Jsobject JavaScript reference: : ") +
                                 JsErrorCodeText(code) + CORVANE_THROWN_FROM());
    }
}

JsRTScriptableObjectInvoker::~JsRTScriptableObjectInvoker() {
    try {
        const auto context = JsRTScriptHost::AcquireContext(host_->Context());
        if (JsRelease(object_, nullptr) != JsNoError) {
            CORE_LOG(4, L"Failed to release invoked jsobject JavaScript reference");
        }
    } catch (const std::exception& error) {
        CORE_LOG(4, L"Caught exception: (%hs) while destroying JsRTScriptableObjectInvoker", error.what());
    }
}

bool JsRTScriptableObjectInvoker::Execute(const wchar_t* name, ScriptVariable& result, std::uint32_t argc,
                                          ScriptVariable* argv) {
    try {
        result.Clear();
        const auto context = JsRTScriptHost::AcquireContext(host_->Context());
        JsValueType type = JsUndefined;
        JsErrorCode code = JsGetValueType(object_, &type);
        // Functions, arrays and errors have value types of their own in JsRT, so an invoker on one
        // of them is refused here.
        if (code != JsNoError || type != JsObject) {
            CORE_LOG(4, L"Unable to get type of object or object is non-JsObject: %ls", GetJsErrorDescription(code));
            return false;
        }
        std::vector<JsValueRef> arguments;
        // Room for `this` and all arguments, 3 entries for argc 2, so that no push_back has to
        // reallocate and fail after a reference was taken.
        arguments.reserve(static_cast<std::size_t>(argc) + 1);
        // The engine's collector does not look into the vector's heap memory, so values kept there
        // need references. The object gets an extra one, which lets ReleaseAll treat all entries
        // alike.
        code = JsAddRef(object_, nullptr);
        if (code != JsNoError) {
            throw std::runtime_error(std::string("Failed to AddRef to Jsobject JavaScript reference: : ") +
                                     JsErrorCodeText(code) + CORVANE_THROWN_FROM());
        }
        arguments.push_back(object_);
        try {
            // If the third argument fails to convert, the object and the first two arguments are
            // already in the list and are released before the error travels on.
            for (std::uint32_t i = 0; i < argc; ++i) arguments.push_back(ScriptVariableToJsValue(argv[i], host_, true));
        } catch (...) {
            ReleaseAll(arguments);
            throw;
        }
        JsPropertyIdRef id = nullptr;
        const JsErrorCode idCode = JsGetPropertyIdFromName(name != nullptr ? name : L"", &id);
        JsValueRef function = nullptr;
        // A name the object lacks is no error here: it reads as undefined, and JsCallFunction
        // fails instead.
        const JsErrorCode readCode = idCode == JsNoError ? JsGetProperty(object_, id, &function) : idCode;
        if (idCode != JsNoError || readCode != JsNoError) {
            ReleaseAll(arguments);
            CORE_LOG(4, L"Could not get function property, Failed due to: %ls", GetJsErrorDescription(readCode));
            return false;
        }
        JsValueRef completion = nullptr;
        code = JsCallFunction(function, arguments.data(), static_cast<unsigned short>(arguments.size()), &completion);
        // Done before the result is looked at, so that success and failure both drop the
        // references.
        ReleaseAll(arguments);
        if (code == JsNoError) {
            result = JsValueToScriptVariable(completion, host_);
            return true;
        }
        // Called for its effect: it logs the exception and clears it, so that later engine calls
        // in this context work again.
        host_->GetExceptionText(name);
        std::printf("JsCallFunction Failed due to: %s\n", JsErrorCodeText(code));
        std::fflush(stdout);
        return false;
    } catch (const std::exception& error) {
        CORE_LOG(4, L"JsRTScriptableObjectInvoker::Execute Failed due to: %hs", error.what());
        result.Clear();
        return false;
    }
}

}  // namespace Corvane::Script
