/*
 * Runs scripts in one JsRT runtime and joins them to native code: native objects become properties
 * of the global object, and GetInvoker wraps that global object for calls from outside. Initialize
 * has to succeed first, as it makes the runtime and context that the other engine work enters
 * through AcquireContext. Failures while adding scripts or objects are thrown, whereas Initialize,
 * GetInvoker and StartDebugging log them and return false or null. Shutdown cleans the script
 * globals but keeps the runtime, which goes in the destructor or on a repeated Initialize. The
 * dispatcher has a mutex of its own, apart from the context lock.
 */
#include "JavaScript/JavaScriptHost/JsRTScriptHost.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/CScriptOperationInvoker.h"
#include "JavaScript/JavaScriptHost/JsRTScriptableObjectInvoker.h"
#include "JavaScript/JavaScriptHost/PluginObjectWrapper.h"
#include "JavaScript/JavaScriptHost/ScriptableOperationObject.h"
#include "JavaScript/JavaScriptHost/ThrownFrom.h"
#include "JavaScriptHost/ActiveScriptHostHelperScript.h"
#include "platform/text/TextEncoding.h"

#include <atomic>
#include <stdexcept>
#include <string>

namespace Corvane::Script {
namespace {

// Shared by every host of the process.
std::atomic<std::uint32_t> anonymousScripts{0};

constexpr wchar_t kUnreadProperty[] = L"<error retriving property from object>";

// The built-in script: __cleanAll, set and get, with its signature trailer.
const std::wstring& BuiltInScript() {
    // Converted once, on first use; the static keeps the text alive, so callers may pass on its
    // c_str().
    static const std::wstring text = platform::Utf8ToWide(generated::kActiveScriptHostHelperScript);
    return text;
}

std::string CodeText(JsErrorCode code) { return JsErrorCodeText(code); }

}  // namespace

JsRTScriptHost::JsRTScriptHost() = default;

// The held script result is an engine reference, so it is released inside the context and before
// DisposeRuntime ends the runtime it belongs to. A failure to enter the context is only logged,
// because an exception leaving a destructor would terminate the process.
JsRTScriptHost::~JsRTScriptHost() {
    if (lastResult_.Get() != nullptr) {
        try {
            const auto context = AcquireContext(context_);
            lastResult_.Reset();
        } catch (const std::exception& error) {
            CORE_LOG(4, L"Getting context for ref failed due to: %hs", error.what());
        }
    }
    DisposeRuntime();
    std::scoped_lock lock(dispatcherMutex_);
    dispatcher_.reset();
}

void JsRTScriptHost::DisposeRuntime() noexcept {
    if (runtime_ == nullptr) return;
    JsDisposeRuntime(runtime_);
    runtime_ = nullptr;
    // The context ends with its runtime, so the slot is nulled lest a stale handle be entered
    // later.
    context_.context = nullptr;
}

// Callers keep the result in a local until their last engine call, since the wrapper holds the
// context only while it lives. Null is a normal result, not a failure: the thread is already
// inside a context, so there is nothing to enter or to leave.
std::unique_ptr<ContextWrapper> JsRTScriptHost::AcquireContext(JsContextSlot& slot) {
    JsContextRef current = nullptr;
    if (JsGetCurrentContext(&current) == JsNoError && current != nullptr) return nullptr;
    return std::make_unique<ContextWrapper>(slot);
}

bool JsRTScriptHost::Initialize() {
    try {
        JsRuntimeHandle runtime = nullptr;
        // The JsIdle call in CollectGarbage needs this attribute; without it the engine answers
        // with an error.
        JsErrorCode code = JsCreateRuntime(platform::JsRuntimeAttributeEnableIdleProcessing, nullptr, &runtime);
        if (code != JsNoError) {
            CORE_LOG(4, L"Failed to create JavaScript runtime: %ls", GetJsErrorDescription(code));
            return false;
        }
        // On a repeated Initialize the held result still belongs to the old runtime, so it must go
        // while that runtime and its context exist. The new runtime is created before this point,
        // so if its creation fails the old one stays in use.
        if (lastResult_.Get() != nullptr) {
            const auto context = AcquireContext(context_);
            lastResult_.Reset();
        }
        DisposeRuntime();
        // Stored before the context is made, so that DisposeRuntime can still free the runtime if
        // JsCreateContext fails.
        runtime_ = runtime;
        code = JsCreateContext(runtime_, &context_.context);
        if (code != JsNoError) {
            CORE_LOG(4, L"Failed to create JavaScript runtime context: %ls", GetJsErrorDescription(code));
            return false;
        }
        AddScript(BuiltInScript().c_str(), nullptr);
        return true;
    } catch (const std::exception& error) {
        CORE_LOG(4, L"Host Initialization failed due to: %hs", error.what());
        return false;
    }
}

void JsRTScriptHost::AddScriptUnverified(const wchar_t* text, const wchar_t* sourceName) {
    // Taken for named scripts too, because the number is also the source context given to the
    // engine. If an unnamed script draws 0 and a named one draws 1, the next unnamed script is
    // called "<anonymous script 2>".
    const std::uint32_t number = anonymousScripts.fetch_add(1);
    const std::wstring name =
        sourceName != nullptr ? std::wstring(sourceName) : L"<anonymous script " + std::to_wstring(number) + L">";
    const auto context = AcquireContext(context_);
    JsValueRef result = nullptr;
    const JsErrorCode code = JsRunScript(text != nullptr ? text : L"", number, name.c_str(), &result);
    lastResult_.Set(result);
    // The exception has to be read while the context above is still held. If the run failed
    // without a pending exception, the error thrown here has an empty message.
    if (code != JsNoError) throw std::runtime_error(platform::WideToUtf8(GetExceptionText(name.c_str())));
}

std::wstring JsRTScriptHost::GetExceptionText(const wchar_t* scriptName) {
    bool pending = false;
    JsErrorCode code = JsHasException(&pending);
    if (code != JsNoError) {
        CORE_LOG(4, L"Failed to check exception status: %ls", GetJsErrorDescription(code));
        return {};
    }
    if (!pending) return {};
    JsValueRef exception = nullptr;
    // While an exception is pending the engine refuses most calls, so taking it out here also
    // makes the context usable again.
    code = JsGetAndClearException(&exception);
    if (code != JsNoError) {
        CORE_LOG(4, L"Failed to get and clear exception in JavaScript code: %ls", GetJsErrorDescription(code));
        return {};
    }
    // Each part falls back to the placeholder on its own: a thrown TypeError with message "x"
    // gives "TypeError: x", while throwing {message: "x"} gives the placeholder, then ": x".
    std::wstring text = GetStringProperty(exception, L"name") + L": " + GetStringProperty(exception, L"message");
    CORE_LOG(4, L"A JavaScript exception occurred while executing script %ls - %ls", scriptName, text.c_str());
    return text;
}

std::wstring JsRTScriptHost::GetStringProperty(JsValueRef object, const wchar_t* name) {
    JsPropertyIdRef id = nullptr;
    JsErrorCode code = JsGetPropertyIdFromName(name, &id);
    if (code != JsNoError) {
        CORE_LOG(4, L"Failed to get property ID for '%ls': %ls", name, GetJsErrorDescription(code));
        return kUnreadProperty;
    }
    JsValueRef value = nullptr;
    code = JsGetProperty(object, id, &value);
    if (code != JsNoError) {
        CORE_LOG(4, L"Failed to get '%ls' property from object: %ls", name, GetJsErrorDescription(code));
        return kUnreadProperty;
    }
    const wchar_t* text = nullptr;
    std::size_t length = 0;
    // This reads strings only and converts nothing, so a property that is undefined or a number
    // ends in the placeholder.
    code = JsStringToPointer(value, &text, &length);
    if (code != JsNoError) {
        CORE_LOG(4, L"Failed to convert JavaScript object property '%ls' to string: %ls", name,
                 GetJsErrorDescription(code));
        return kUnreadProperty;
    }
    // Copied because the characters belong to the engine's string and last no longer than it does.
    return std::wstring(text, length);
}

void JsRTScriptHost::AddObject(const wchar_t* name, ScriptableOperationObject& object) {
    const auto context = AcquireContext(context_);
    JsPropertyIdRef id = nullptr;
    JsErrorCode code = JsGetPropertyIdFromName(name != nullptr ? name : L"", &id);
    if (code != JsNoError) {
        throw std::runtime_error("Failed to get property ID from name: " + CodeText(code) + CORVANE_THROWN_FROM());
    }
    JsValueRef global = nullptr;
    code = JsGetGlobalObject(&global);
    if (code != JsNoError) {
        throw std::runtime_error("Failed to get global object: " + CodeText(code) + CORVANE_THROWN_FROM());
    }
    // Bound before it is published, so that script can never reach an object whose native side is
    // not attached yet.
    object.EnsureBound();
    code = JsSetProperty(global, id, object.Impl()->GetJsValue(), true);
    if (code != JsNoError) throw std::runtime_error("Failed to set property: " + CodeText(code) + CORVANE_THROWN_FROM());
}

void JsRTScriptHost::AddObject(const wchar_t* name, PluginObjectWrapper& object) {
    // The cast selects the private overload that does the work; without it this method would call
    // itself without end.
    AddObject(name, static_cast<ScriptableOperationObject&>(object));
}

void JsRTScriptHost::AddObject(const wchar_t* name, std::shared_ptr<IScriptableObject> object) {
    // The cast gives null for an empty pointer as well as for a foreign type, so both end in the
    // logic_error.
    auto* operationObject = dynamic_cast<ScriptableOperationObject*>(object.get());
    if (operationObject == nullptr) {
        throw std::logic_error("IScriptableObject is not a PluginObjectWrapper; this is likely a programming error" +
                               CORVANE_THROWN_FROM());
    }
    AddObject(name, *operationObject);
}

std::shared_ptr<IScriptOperationInvoker> JsRTScriptHost::GetInvoker() {
    try {
        const auto context = AcquireContext(context_);
        JsValueRef global = nullptr;
        const JsErrorCode code = JsGetGlobalObject(&global);
        if (code != JsNoError) {
            CORE_LOG(4, L"Failed to get global object when getting Invoker: %ls", GetJsErrorDescription(code));
            return nullptr;
        }
        // The invoker gets the dispatcher set at this moment; a later SetDispatcher does not reach
        // invokers already handed out.
        return std::make_shared<CScriptOperationInvoker>(std::make_shared<JsRTScriptableObjectInvoker>(this, global),
                                                         GetDispatcher());
    } catch (const std::exception& error) {
        CORE_LOG(4, L"GetInvoker for host failed due to: %hs", error.what());
        return nullptr;
    }
}

std::shared_ptr<IScriptOperationDispatcher> JsRTScriptHost::GetDispatcher() {
    std::scoped_lock lock(dispatcherMutex_);
    // The copy made under the lock keeps the dispatcher alive for the caller even if another
    // thread replaces it right after.
    return dispatcher_;
}

void JsRTScriptHost::SetDispatcher(std::shared_ptr<IScriptOperationDispatcher> dispatcher) {
    std::scoped_lock lock(dispatcherMutex_);
    dispatcher_ = std::move(dispatcher);
}

void JsRTScriptHost::CollectGarbage(bool full) {
    const auto context = AcquireContext(context_);
    if (full) {
        const JsErrorCode code = JsCollectGarbage(runtime_);
        if (code != JsNoError) CORE_LOG(4, L"Garbage collection failed: %ls", GetJsErrorDescription(code));
        return;
    }
    // The light variant lets the engine do whatever idle work is due now, instead of forcing a
    // collection.
    unsigned int ticks = 0;
    const JsErrorCode code = JsIdle(&ticks);
    if (code != JsNoError) {
        CORE_LOG(4, L"Garbage collection failed: %ls", GetJsErrorDescription(code));
        ticks = 0;
    }
    CORE_LOG(6, L"System ticks until there will be more idle work for the runtime to do: %u", ticks);
}

bool JsRTScriptHost::StartDebugging() {
    try {
        const auto context = AcquireContext(context_);
        const JsErrorCode code = JsStartDebugging();
        if (code != JsNoError) {
            CORE_LOG(4,
                     L"Unable to start debugging; check to ensure that CoInitializeEx(COINIT_MULTITHREADED) or "
                     L"CoInitializeEx(COINIT_APARTMENTTHREADED) has been called on the current thread: %ls",
                     GetJsErrorDescription(code));
            return false;
        }
        return true;
    } catch (const std::exception& error) {
        CORE_LOG(4, L"StartDebugging for host failed due to: %hs", error.what());
        return false;
    }
}

void JsRTScriptHost::Shutdown() {
    // Must come before GetInvoker, which would otherwise build the clean-up invoker with the old
    // dispatcher.
    SetDispatcher(nullptr);
    std::shared_ptr<IScriptOperationInvoker> invoker = GetInvoker();
    if (!invoker) {
        CORE_LOG(2, L"Failed to execute final clean all on scripthost destruction.");
        // Nothing was cleaned on this path, so the built-in functions are still in place and need
        // no restoring.
        return;
    }
    invoker->Invoke(L"__cleanAll");
    invoker.reset();
    // The runtime lives on and the clean-up nulled the built-in functions too: put them back, so that the host
    // can be used again (a restarted script thread sets its globals through them).
    try {
        AddScriptUnverified(BuiltInScript().c_str(), nullptr);
    } catch (const std::exception& error) {
        CORE_LOG(4, L"Host Initialization failed due to: %hs", error.what());
    }
}

}  // namespace Corvane::Script
