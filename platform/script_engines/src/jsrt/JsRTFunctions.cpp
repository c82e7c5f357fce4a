/*
 * Implements the JsRT hosting functions on JavaScriptCore's C API and lists them with the library
 * functions they need. A host creates a runtime and a context, makes the context current on a
 * thread, and the value functions then work on that context. A script error is kept as the
 * context's pending exception while the failing call returns only a code. External objects carry a
 * private record whose finalizer puts the host's callbacks on the runtime's queue; they run later,
 * for instance when the current context is set.
 */
#include "jsrt/JsRTFunctions.h"

#include "jsrt/ShimState.h"
#include "platform/script_engines/JsRTEngine.h"

#include <cmath>
#include <cwchar>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace platform::jsrt {
namespace {

// Native code between two script frames may use this much stack; a call with less left ends in a RangeError.
constexpr std::uintptr_t kNativeStackReserve = 512 * 1024;

// Guards the two values below, which the latest JsRunScript on whatever thread leaves for the test
// accessors.
std::mutex sourceMutex;
JsSourceContext lastSourceContext = 0;
std::wstring lastSourceName;

// An engine string released at the end of its scope.
class EngineString {
public:
    // Takes over a string the caller already owns, while the constructor below makes one from a
    // literal. Both end with one release.
    explicit EngineString(JSStringRef string) noexcept : string_(string) {}
    EngineString(const char16_t* text) : string_(FromUnits(text)) {}
    ~EngineString() {
        if (string_ != nullptr) Api().JSStringRelease(string_);
    }
    EngineString(const EngineString&) = delete;
    EngineString& operator=(const EngineString&) = delete;
    JSStringRef Get() const noexcept { return string_; }

private:
    // The engine wants a length, so the units are counted up to the terminator; text after an
    // embedded null would be lost.
    static JSStringRef FromUnits(const char16_t* text) {
        std::size_t length = 0;
        while (text[length] != u'\0') ++length;
        return Api().JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(text), length);
    }
    JSStringRef string_;
};

// Marks the thread as inside the engine, where collected objects' callbacks must not run.
class EngineCall {
public:
    // A counter rather than a flag, because calls nest: when a script calls a native function that
    // runs another script, the end of the inner call must not mark the thread as outside.
    EngineCall() noexcept { ++EngineCallDepth(); }
    ~EngineCall() { --EngineCallDepth(); }
    EngineCall(const EngineCall&) = delete;
    EngineCall& operator=(const EngineCall&) = delete;
};

bool StackIsLow() noexcept {
    thread_local ULONG_PTR low = 0;
    thread_local ULONG_PTR high = 0;
    // The limits are asked for once per thread. If the system cannot tell them, high stays 0, the
    // next call asks again, and the zero low makes the answer false.
    if (high == 0) GetCurrentThreadStackLimits(&low, &high);
    const auto position = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // The stack grows down, so little is left when the frame is near low. With low at 0x10000000
    // the reserve is 0x80000 bytes, and a frame below 0x10080000 counts as low.
    return low != 0 && position < low + kNativeStackReserve;
}

// Makes an error object without raising it; the result may be null, as failures on the way are
// ignored. The object is made as an Error whatever constructorName says, which only becomes a
// non-enumerable name property.
JSValueRef MakeError(JSContextRef ctx, const char16_t* text, const char16_t* constructorName) {
    const JscApi& jsc = Api();
    EngineString message(text);
    JSValueRef argument = jsc.JSValueMakeString(ctx, message.Get());
    JSValueRef ignored = nullptr;
    JSObjectRef error = jsc.JSObjectMakeError(ctx, 1, &argument, &ignored);
    if (error != nullptr && constructorName != nullptr) {
        // A RangeError: the message is the engine's, the name says what kind it is.
        EngineString nameKey(u"name");
        EngineString nameText(constructorName);
        jsc.JSObjectSetProperty(ctx, error, nameKey.Get(), jsc.JSValueMakeString(ctx, nameText.Get()),
                                kJSPropertyAttributeDontEnum, &ignored);
    }
    return error;
}

JSValueRef StackOverflowError(JSContextRef ctx) {
    return MakeError(ctx, u"Maximum call stack size exceeded.", u"RangeError");
}

// The global value of `name` as an object, protected; null when it is no object.
JSObjectRef ProtectedGlobal(JSGlobalContextRef ctx, const char16_t* name) {
    const JscApi& jsc = Api();
    EngineString key(name);
    JSValueRef value = jsc.JSObjectGetProperty(ctx, jsc.JSContextGetGlobalObject(ctx), key.Get(), nullptr);
    if (value == nullptr || !jsc.JSValueIsObject(ctx, value)) return nullptr;
    // The caller owes the matching JSValueUnprotect. JsCreateContext gives the Function
    // constructor back at once and leaves the other two to JsDisposeRuntime.
    jsc.JSValueProtect(ctx, value);
    return const_cast<JSObjectRef>(value);
}

// The engine's values cross as untyped references.
JsValueRef ToRef(JSValueRef value) noexcept { return const_cast<OpaqueJSValue*>(value); }

// Serves both directions: a result the engine left null and an argument the host left null.
JSValueRef OrUndefined(JSContextRef ctx, JSValueRef value) {
    return value != nullptr ? value : Api().JSValueMakeUndefined(ctx);
}

// --- Engine callbacks of the two classes ---

// The record of an object of one of the shim's classes (null for any other object).
PrivateRecord* PrivateOf(JSObjectRef object) { return static_cast<PrivateRecord*>(Api().JSObjectGetPrivate(object)); }

template <class Record>
Record* RecordOf(JSObjectRef object, RecordKind kind) {
    PrivateRecord* record = PrivateOf(object);
    // Both record types sit in the same private slot, so the kind test is what makes the downcast
    // valid.
    return record != nullptr && record->kind == kind ? static_cast<Record*>(record) : nullptr;
}

// The conversion to the base pointer happens before the type is lost, because PrivateOf casts the
// void* back to PrivateRecord* and not to the derived record.
void* AsPrivate(PrivateRecord* record) noexcept { return record; }

// Runs during a collection, when the engine must not be asked for anything that needs a context.
// It therefore runs no host code and only tells the queue.
void FinalizeExternal(JSObjectRef object) {
    auto* record = RecordOf<ExternalRecord>(object, RecordKind::External);
    if (record == nullptr) return;
    // The queue works with the record's address, so it has to hear of the collection before the
    // record is deleted.
    record->queue->Collected(record);
    delete record;
}

// RecordOf gives null for an object without a function record, and delete does nothing for null.
void FinalizeFunction(JSObjectRef object) { delete RecordOf<FunctionRecord>(object, RecordKind::Function); }

// The engine comes here when a script calls a native function. The host gets a JsRT argument array
// with `this` in front, and an exception left pending in the context becomes the exception of the
// script's call.
JSValueRef CallNative(JSContextRef ctx, JSObjectRef function, JSObjectRef thisObject, std::size_t argc,
                      const JSValueRef args[], JSValueRef* exception) {
    const JscApi& jsc = Api();
    auto* record = RecordOf<FunctionRecord>(function, RecordKind::Function);
    // This is the thread's current context, not one remembered with the function. Without it the
    // host's code could use no JsRT value function, so the call ends as a script error.
    Context* context = CurrentContext();
    if (record == nullptr || context == nullptr) {
        *exception = MakeError(ctx, u"The native function has no current context.", nullptr);
        return nullptr;
    }
    // The count crosses as an unsigned short and includes `this`: 65534 arguments just fit, 65535
    // do not.
    if (argc + 1 > std::numeric_limits<unsigned short>::max()) {
        *exception = MakeError(ctx, u"Too many arguments.", u"RangeError");
        return nullptr;
    }
    if (StackIsLow()) {
        *exception = StackOverflowError(ctx);
        return nullptr;
    }
    // Texts that JsStringToPointer hands out during this call lie above the mark and are released
    // when it ends; those of an outer native call lie below it and stay.
    const std::size_t textMark = context->keptTexts.size();
    JSValueRef result = nullptr;
    try {
        // Most calls pass a few arguments: those need no allocation.
        constexpr std::size_t kInline = 8;
        JsValueRef inlineArguments[kInline];
        // Up to 7 arguments fit the inline array beside `this`; from 8 on the vector is used. It
        // is declared outside the choice so that its memory lasts through the call.
        std::vector<JsValueRef> moreArguments(argc + 1 > kInline ? argc + 1 : 0);
        JsValueRef* arguments = argc + 1 > kInline ? moreArguments.data() : inlineArguments;
        // The host finds `this` at index 0 and the script's arguments from index 1.
        arguments[0] = const_cast<JSObjectRef>(thisObject != nullptr ? thisObject : jsc.JSContextGetGlobalObject(ctx));
        for (std::size_t i = 0; i < argc; ++i) arguments[i + 1] = ToRef(args[i]);
        // The false says that this is no construct call: the function class sets only
        // callAsFunction.
        result = static_cast<JSValueRef>(record->function(function, false, arguments,
                                                          static_cast<unsigned short>(argc + 1), record->state));
    } catch (...) {
        // A C++ exception must not unwind through the engine's frames, so it is turned into the
        // pending exception and leaves by the same path as one the host set.
        KeepException(*context, MakeError(ctx, u"Caught exception of unknown type", nullptr));
        result = nullptr;
    }
    ReleaseKeptTexts(*context, textMark);
    // A pending exception wins over a returned value. It is handed to the engine before its
    // protection ends, and the slot is cleared so that the same error does not come up again in a
    // later call.
    if (context->pendingException != nullptr) {
        *exception = context->pendingException;
        jsc.JSValueUnprotect(context->context, context->pendingException);
        context->pendingException = nullptr;
        return nullptr;
    }
    return OrUndefined(ctx, result);
}

// --- Shared checks ---

Context* Current(JsErrorCode& error) noexcept {
    Context* context = CurrentContext();
    error = context == nullptr ? JsErrorNoCurrentContext : JsNoError;
    return context;
}

bool IsObject(Context& context, JsValueRef value) {
    // A null reference counts as no object, so callers need no null test of their own.
    return value != nullptr && Api().JSValueIsObject(context.context, static_cast<JSValueRef>(value));
}

// The external record of an object of this runtime's external class; null for any other value. Told by the
// object's private data: the engine's class test takes the engine's lock, and a native method asks this of its
// `this` on every call.
ExternalRecord* ExternalOf(Context& context, JsValueRef value) {
    auto ref = static_cast<JSValueRef>(value);
    // The type is tested first because private data may be asked only of an object.
    if (ref == nullptr || Api().JSValueGetType(context.context, ref) != kJSTypeObject) return nullptr;
    auto* record = RecordOf<ExternalRecord>(const_cast<JSObjectRef>(ref), RecordKind::External);
    // Comparing the queues tells apart an external object that belongs to another runtime.
    return record != nullptr && record->queue == context.runtime->queue ? record : nullptr;
}

// Follows JavaScript's ToInt32: truncate, then wrap modulo 2^32 into the signed range.
std::int32_t ToInt32(double number) noexcept {
    // Numbers within range, the usual case, truncate as the general rule below would.
    if (number > -2147483649.0 && number < 2147483648.0) return static_cast<std::int32_t>(number);
    if (!std::isfinite(number)) return 0;
    double truncated = std::trunc(number);
    double modulo = std::fmod(truncated, 4294967296.0);
    // fmod keeps the sign of its first operand, so negatives are moved up by 2^32: -4294967295
    // becomes 1. A remainder of 2147483648 needs no move and comes out as -2147483648.
    if (modulo < 0) modulo += 4294967296.0;
    const auto bits = static_cast<std::uint32_t>(modulo);
    return static_cast<std::int32_t>(bits);
}

// --- The exports ---

JsErrorCode JsCreateRuntime(JsRuntimeAttributes attributes, JsThreadServiceCallback, JsRuntimeHandle* runtimeHandle) {
    if (runtimeHandle == nullptr) return JsErrorNullArgument;
    const JscApi& jsc = Api();
    auto runtime = std::make_unique<Runtime>();
    runtime->idleEnabled = (attributes & JsRuntimeAttributeEnableIdleProcessing) != 0;
    runtime->group = jsc.JSContextGroupCreate();
    if (runtime->group == nullptr) return JsErrorOutOfMemory;
    JSClassDefinition external{};
    external.className = "Object";
    // The finalizer is this class's only behaviour; to a script such an object looks like a plain
    // one.
    external.finalize = &FinalizeExternal;
    runtime->externalClass = jsc.JSClassCreate(&external);
    JSClassDefinition function{};
    function.className = "Function";
    function.finalize = &FinalizeFunction;
    // callAsFunction makes objects of this class callable; the function to run comes from the
    // object's private record.
    function.callAsFunction = &CallNative;
    runtime->functionClass = jsc.JSClassCreate(&function);
    *runtimeHandle = runtime.release();
    return JsNoError;
}

JsErrorCode JsCreateContext(JsRuntimeHandle runtimeHandle, JsContextRef* newContext) {
    if (runtimeHandle == nullptr || newContext == nullptr) return JsErrorNullArgument;
    auto* runtime = static_cast<Runtime*>(runtimeHandle);
    // The callbacks that run during disposal must not add a context to the list that is about to
    // be torn down.
    if (runtime->disposing) return JsErrorInObjectBeforeCollectCallback;
    const JscApi& jsc = Api();
    auto context = std::make_unique<Context>();
    context->runtime = runtime;
    // Contexts of one group may exchange values, so a value made in one context of the runtime can
    // be used in another.
    context->context = jsc.JSGlobalContextCreateInGroup(runtime->group, nullptr);
    if (context->context == nullptr) return JsErrorOutOfMemory;
    // Taken before a script can run, so replacing the global Error or DataView later does not
    // change what JsGetValueType compares with.
    context->errorConstructor = ProtectedGlobal(context->context, u"Error");
    context->dataViewConstructor = ProtectedGlobal(context->context, u"DataView");
    // Only the prototype is kept, for JsCreateFunction. It gets its own protection before the
    // constructor's is given back.
    if (JSObjectRef functionConstructor = ProtectedGlobal(context->context, u"Function")) {
        EngineString prototypeKey(u"prototype");
        JSValueRef prototype = jsc.JSObjectGetProperty(context->context, functionConstructor, prototypeKey.Get(), nullptr);
        if (prototype != nullptr && jsc.JSValueIsObject(context->context, prototype)) {
            jsc.JSValueProtect(context->context, prototype);
            context->functionPrototype = const_cast<JSObjectRef>(prototype);
        }
        jsc.JSValueUnprotect(context->context, functionConstructor);
    }
    EngineString description(u"qdx.beforeCollect");
    // The key under which CallbackHolderOf attaches its sentinel. A symbol equals no property
    // name, so no name a script uses can collide with it.
    context->sentinelKey = jsc.JSValueMakeSymbol(context->context, description.Get());
    jsc.JSValueProtect(context->context, context->sentinelKey);
    *newContext = context.get();
    // The runtime owns the context; the host's reference is a plain pointer that holds until
    // JsDisposeRuntime.
    runtime->contexts.push_back(std::move(context));
    return JsNoError;
}

JsErrorCode JsDisposeRuntime(JsRuntimeHandle runtimeHandle) {
    if (runtimeHandle == nullptr) return JsErrorNullArgument;
    auto* runtime = static_cast<Runtime*>(runtimeHandle);
    // Every context is tested before anything changes, so a refusal leaves the runtime as it was.
    // A context current on the calling thread refuses the disposal too.
    for (const auto& context : runtime->contexts) {
        if (context->currentOn.load() != std::thread::id{}) return JsErrorRuntimeInUse;
    }
    // Must be set before the callbacks run: JsCreateContext, JsSetCurrentContext and
    // JsCollectGarbage refuse a runtime that carries this flag.
    runtime->disposing = true;
    // The callbacks run before the engine goes; whatever they ask of it fails without reaching it.
    for (const PendingCallback& callback : runtime->queue->Close()) {
        // The before-collect callback goes first, while the data that finalize disposes of still
        // exists.
        if (callback.beforeCollect != nullptr) callback.beforeCollect(callback.ref, callback.state);
        if (callback.finalize != nullptr) callback.finalize(callback.data);
    }
    const JscApi& jsc = Api();
    for (const auto& context : runtime->contexts) {
        JSGlobalContextRef ctx = context->context;
        // Gives back the protections taken in JsCreateContext and that of an exception nobody
        // fetched, while the context they were taken in still exists.
        for (JSValueRef value : {context->pendingException, static_cast<JSValueRef>(context->errorConstructor),
                                 static_cast<JSValueRef>(context->dataViewConstructor),
                                 static_cast<JSValueRef>(context->functionPrototype), context->sentinelKey}) {
            if (value != nullptr) jsc.JSValueUnprotect(ctx, value);
        }
        jsc.JSGlobalContextRelease(ctx);
    }
    runtime->contexts.clear();
    jsc.JSContextGroupRelease(runtime->group);
    // Property ids are shared by the runtime's contexts, so their strings go after all of those.
    // Engine strings belong to no context and can be released this late.
    for (auto& [name, id] : runtime->propertyIds) jsc.JSStringRelease(id->name);
    jsc.JSClassRelease(runtime->externalClass);
    jsc.JSClassRelease(runtime->functionClass);
    delete runtime;
    return JsNoError;
}

// Having no current context is no error here: the host gets null.
JsErrorCode JsGetCurrentContext(JsContextRef* currentContext) {
    if (currentContext == nullptr) return JsErrorNullArgument;
    *currentContext = CurrentContext();
    return JsNoError;
}

JsErrorCode JsSetCurrentContext(JsContextRef contextRef) {
    // A reference to the thread's own slot, so the assignment further down is what switches the
    // context.
    Context*& current = CurrentContext();
    auto* context = static_cast<Context*>(contextRef);
    // Setting the current context again switches nothing, but it gives callbacks that have
    // gathered a chance to run.
    if (context == current) {
        if (context != nullptr) RunPendingCallbacks(*context);
        return JsNoError;
    }
    if (context != nullptr) {
        if (context->runtime->disposing) return JsErrorInObjectBeforeCollectCallback;
        std::thread::id none{};
        // The new context is claimed before the old one is let go, so a refusal leaves the old one
        // current. The exchange succeeds only from the empty id, which makes a context current on
        // one thread at a time.
        if (!context->currentOn.compare_exchange_strong(none, std::this_thread::get_id())) return JsErrorWrongThread;
    }
    if (current != nullptr) {
        // The callbacks run while the old context is still current and can be used. After that the
        // texts JsStringToPointer gave out for it are released, and only then may another thread
        // claim it.
        RunPendingCallbacks(*current);
        ReleaseKeptTexts(*current, 0);
        current->currentOn.store(std::thread::id{});
    }
    current = context;
    // Runs after the switch, so these callbacks find the new context current.
    if (context != nullptr) RunPendingCallbacks(*context);
    return JsNoError;
}

JsErrorCode JsRunScript(const wchar_t* script, JsSourceContext sourceContext, const wchar_t* sourceUrl,
                        JsValueRef* result) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (script == nullptr || sourceUrl == nullptr) return JsErrorNullArgument;
    {
        std::scoped_lock lock(sourceMutex);
        lastSourceContext = sourceContext;
        lastSourceName = sourceUrl;
    }
    const JscApi& jsc = Api();
    EngineString text(MakeEngineString(script, std::wcslen(script)));
    EngineString url(MakeEngineString(sourceUrl, std::wcslen(sourceUrl)));
    // From here to the return the thread counts as inside the engine, so callbacks of objects
    // collected meanwhile have to wait.
    EngineCall call;
    JSValueRef exception = nullptr;
    // Evaluation would report a syntax error and a thrown one alike, so the separate check is what
    // lets the host tell them apart. When it fails, nothing of the script has run. The 1 is the
    // number of the script's first line.
    if (!jsc.JSCheckScriptSyntax(context->context, text.Get(), url.Get(), 1, &exception)) {
        KeepException(*context, exception);
        return JsErrorScriptCompile;
    }
    JSValueRef value = jsc.JSEvaluateScript(context->context, text.Get(), nullptr, url.Get(), 1, &exception);
    // KeepException also tells whether there was an exception at all; with one, *result stays as
    // it was.
    if (KeepException(*context, exception)) return JsErrorScriptException;
    if (result != nullptr) *result = ToRef(value);
    return JsNoError;
}

JsErrorCode JsCollectGarbage(JsRuntimeHandle runtimeHandle) {
    if (runtimeHandle == nullptr) return JsErrorNullArgument;
    auto* runtime = static_cast<Runtime*>(runtimeHandle);
    if (runtime->disposing) return JsErrorInObjectBeforeCollectCallback;
    // Contexts of one group share a heap, so one of them is enough to reach it. Without a context
    // the call succeeds and does nothing.
    if (!runtime->contexts.empty()) Api().JSGarbageCollect(runtime->contexts.front()->context);
    return JsNoError;
}

JsErrorCode JsIdle(unsigned int* nextIdleTick) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (!context->runtime->idleEnabled) return JsErrorIdleNotEnabled;
    // Idle work consists of asking for a garbage collection, and only a runtime created with the
    // idle attribute gets this far.
    Api().JSGarbageCollect(context->context);
    if (nextIdleTick != nullptr) *nextIdleTick = 0;
    return JsNoError;
}

JsErrorCode JsStartDebugging() {
    JsErrorCode error;
    // A missing context is reported ahead of the fact that debugging is not implemented.
    if (Current(error) == nullptr) return error;
    return JsErrorNotImplemented;
}

JsErrorCode JsGetGlobalObject(JsValueRef* globalObject) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (globalObject == nullptr) return JsErrorNullArgument;
    *globalObject = Api().JSContextGetGlobalObject(context->context);
    return JsNoError;
}

JsErrorCode JsGetPropertyIdFromName(const wchar_t* name, JsPropertyIdRef* propertyId) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (name == nullptr || propertyId == nullptr) return JsErrorNullArgument;
    std::u16string key = WideToEngineText(name, std::wcslen(name));
    Runtime& runtime = *context->runtime;
    // The table belongs to the runtime, whose contexts may be current on different threads at the
    // same time.
    std::scoped_lock lock(runtime.propertyMutex);
    // A new name leaves an empty slot that is filled below. Asking again for the name gives the
    // same pointer, which the map owns, so it stays valid until the runtime is disposed.
    auto& slot = runtime.propertyIds[key];
    if (!slot) {
        auto id = std::make_unique<PropertyId>();
        id->name = Api().JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(key.data()), key.size());
        slot = std::move(id);
    }
    *propertyId = slot.get();
    return JsNoError;
}

JsErrorCode JsGetProperty(JsValueRef object, JsPropertyIdRef propertyId, JsValueRef* value) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (propertyId == nullptr || value == nullptr) return JsErrorNullArgument;
    if (!IsObject(*context, object)) return JsErrorArgumentNotObject;
    EngineCall call;
    JSValueRef exception = nullptr;
    // Reading may run a getter, so script code can run and throw here; *value is then left
    // untouched. A missing property reads as undefined.
    JSValueRef read = Api().JSObjectGetProperty(context->context, static_cast<JSObjectRef>(object),
                                                static_cast<PropertyId*>(propertyId)->name, &exception);
    if (KeepException(*context, exception)) return JsErrorScriptException;
    *value = ToRef(OrUndefined(context->context, read));
    return JsNoError;
}

JsErrorCode JsSetProperty(JsValueRef object, JsPropertyIdRef propertyId, JsValueRef value, bool) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (propertyId == nullptr) return JsErrorNullArgument;
    if (!IsObject(*context, object)) return JsErrorArgumentNotObject;
    EngineCall call;
    JSValueRef exception = nullptr;
    // Writing may run a setter, hence the exception. A null reference from the host is stored as
    // undefined.
    Api().JSObjectSetProperty(context->context, static_cast<JSObjectRef>(object),
                              static_cast<PropertyId*>(propertyId)->name,
                              OrUndefined(context->context, static_cast<JSValueRef>(value)), kJSPropertyAttributeNone,
                              &exception);
    return KeepException(*context, exception) ? JsErrorScriptException : JsNoError;
}

// Only looks: the exception stays pending until JsGetAndClearException takes it.
JsErrorCode JsHasException(bool* hasException) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (hasException == nullptr) return JsErrorNullArgument;
    *hasException = context->pendingException != nullptr;
    return JsNoError;
}

JsErrorCode JsGetAndClearException(JsValueRef* exception) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (exception == nullptr) return JsErrorNullArgument;
    // Fetching with nothing pending is an error, so a host that is not sure asks JsHasException
    // first.
    if (context->pendingException == nullptr) return JsErrorInvalidArgument;
    // The caller holds the value on its stack, where the collector finds it.
    *exception = ToRef(context->pendingException);
    Api().JSValueUnprotect(context->context, context->pendingException);
    context->pendingException = nullptr;
    return JsNoError;
}

JsErrorCode JsCreateError(JsValueRef message, JsValueRef* errorValue) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (message == nullptr || errorValue == nullptr) return JsErrorNullArgument;
    JSValueRef argument = static_cast<JSValueRef>(message);
    JSValueRef exception = nullptr;
    // The error object is only made; it takes JsSetException to raise it.
    JSObjectRef made = Api().JSObjectMakeError(context->context, 1, &argument, &exception);
    if (KeepException(*context, exception) || made == nullptr) return JsErrorScriptException;
    *errorValue = made;
    return JsNoError;
}

JsErrorCode JsSetException(JsValueRef exception) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (exception == nullptr) return JsErrorNullArgument;
    // Inside a native function the exception waits in the context until the function returns and
    // CallNative passes it to the script.
    KeepException(*context, static_cast<JSValueRef>(exception));
    return JsNoError;
}

JsErrorCode JsCreateExternalObject(void* data, JsFinalizeCallback finalizeCallback, JsValueRef* object) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (object == nullptr) return JsErrorNullArgument;
    auto record = std::make_unique<ExternalRecord>();
    record->data = data;
    record->finalize = finalizeCallback;
    record->queue = context->runtime->queue;
    JSObjectRef made = Api().JSObjectMake(context->context, context->runtime->externalClass, AsPrivate(record.get()));
    if (made == nullptr) return JsErrorOutOfMemory;
    // The record changes owner only once the object exists: from here FinalizeExternal deletes it,
    // while on the failure above the unique_ptr does.
    ExternalRecord* kept = record.release();
    // Without a finalize callback the host has nothing to hear of, so the record is not
    // registered. JsSetObjectBeforeCollectCallback can still register it later.
    if (finalizeCallback != nullptr) kept->queue->Register(kept, nullptr, nullptr, made);
    *object = made;
    return JsNoError;
}

JsErrorCode JsSetExternalData(JsValueRef object, void* data) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (!IsObject(*context, object)) return JsErrorArgumentNotObject;
    ExternalRecord* record = ExternalOf(*context, object);
    // An object, but not an external one of this runtime, which gets another code than a value
    // that is no object.
    if (record == nullptr) return JsErrorInvalidArgument;
    record->data = data;
    return JsNoError;
}

JsErrorCode JsGetExternalData(JsValueRef object, void** data) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (data == nullptr) return JsErrorNullArgument;
    // The class test fails for every value that is no object, so the object test only picks the error.
    ExternalRecord* record = object != nullptr ? ExternalOf(*context, object) : nullptr;
    if (record == nullptr) return IsObject(*context, object) ? JsErrorInvalidArgument : JsErrorArgumentNotObject;
    *data = record->data;
    return JsNoError;
}

// The external object whose callback stands for `object`: the object itself, or the sentinel it carries (made and
// attached when `create`). Null when there is none or the object refuses one.
ExternalRecord* CallbackHolderOf(Context& context, JsValueRef object, bool create) {
    // An external object has a record and a finalizer of its own, so it needs no sentinel.
    if (ExternalRecord* own = ExternalOf(context, object)) return own;
    const JscApi& jsc = Api();
    auto target = static_cast<JSObjectRef>(object);
    JSValueRef exception = nullptr;
    EngineCall call;
    // Other objects have no finalizer here, so an external object is attached as a property.
    // Nothing else refers to this sentinel, so it becomes garbage together with its target, and
    // its finalizer reports the target's collection.
    JSValueRef present = jsc.JSObjectGetPropertyForKey(context.context, target, context.sentinelKey, &exception);
    if (exception == nullptr && present != nullptr) {
        ExternalRecord* sentinel = ExternalOf(context, ToRef(present));
        // The lookup follows the prototype chain and may find the sentinel of a prototype; ref
        // tells which object it was made for.
        if (sentinel != nullptr && sentinel->ref == object) return sentinel;
    }
    if (!create) return nullptr;
    auto record = std::make_unique<ExternalRecord>();
    record->queue = context.runtime->queue;
    record->ref = object;
    JSObjectRef sentinel = jsc.JSObjectMake(context.context, context.runtime->externalClass, AsPrivate(record.get()));
    if (sentinel == nullptr) return nullptr;
    // This holds even if attaching fails below: the loose sentinel is then collected, and its
    // finalizer deletes the record.
    ExternalRecord* kept = record.release();  // the sentinel owns it now
    exception = nullptr;
    // The attributes keep scripts from overwriting, listing or deleting the sentinel, since losing
    // it early would look like the collection of the target.
    jsc.JSObjectSetPropertyForKey(context.context, target, context.sentinelKey, sentinel,
                                  kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum |
                                      kJSPropertyAttributeDontDelete,
                                  &exception);
    // A frozen, sealed or non-extensible object drops the property without an error: read it back.
    exception = nullptr;
    JSValueRef stored = jsc.JSObjectGetPropertyForKey(context.context, target, context.sentinelKey, &exception);
    // Comparing with the sentinel just made also turns down one that the read found on a
    // prototype.
    if (exception != nullptr || stored == nullptr || !jsc.JSValueIsStrictEqual(context.context, stored, sentinel)) {
        return nullptr;
    }
    return kept;
}

JsErrorCode JsSetObjectBeforeCollectCallback(JsRef ref, void* callbackState,
                                             JsObjectBeforeCollectCallback objectBeforeCollectCallback) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (!IsObject(*context, ref)) return JsErrorInvalidArgument;
    // A null callback clears, so no sentinel is made for it; an object without a holder then has
    // nothing to clear, which counts as success.
    ExternalRecord* holder = CallbackHolderOf(*context, ref, objectBeforeCollectCallback != nullptr);
    if (holder == nullptr) return objectBeforeCollectCallback != nullptr ? JsErrorInvalidArgument : JsNoError;
    // ref is the host's object even if the holder is a sentinel, because the host must be told of
    // the object it knows.
    holder->queue->Register(holder, objectBeforeCollectCallback, callbackState, ref);
    return JsNoError;
}

JsErrorCode JsCreateFunction(JsNativeFunction nativeFunction, void* callbackState, JsValueRef* function) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (nativeFunction == nullptr || function == nullptr) return JsErrorNullArgument;
    const JscApi& jsc = Api();
    auto record = std::make_unique<FunctionRecord>(nativeFunction, callbackState);
    JSObjectRef made = jsc.JSObjectMake(context->context, context->runtime->functionClass, AsPrivate(record.get()));
    if (made == nullptr) return JsErrorOutOfMemory;
    // The function object owns the record now, and FinalizeFunction deletes it.
    record.release();
    if (context->functionPrototype != nullptr) {
        // An object of a class made through the C API does not inherit from Function.prototype by
        // itself; with it, scripts can use call, apply and bind on the native function.
        jsc.JSObjectSetPrototype(context->context, made, context->functionPrototype);
    }
    *function = made;
    return JsNoError;
}

JsErrorCode JsCallFunction(JsValueRef function, JsValueRef* arguments, unsigned short argumentCount,
                           JsValueRef* result) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (function == nullptr || (argumentCount > 0 && arguments == nullptr)) return JsErrorNullArgument;
    const JscApi& jsc = Api();
    // arguments[0] is `this` and has to be there, so a count of 0 is refused; a call without
    // script arguments has a count of 1.
    if (!IsObject(*context, function) || !jsc.JSObjectIsFunction(context->context, static_cast<JSObjectRef>(function)) ||
        argumentCount == 0) {
        return JsErrorInvalidArgument;
    }
    // Scripts and native functions that call each other recursively pass through here, so the
    // recursion ends in an error a script can catch instead of running off the stack.
    if (StackIsLow()) {
        KeepException(*context, StackOverflowError(context->context));
        return JsErrorScriptException;
    }
    // A `this` that is no object goes over as null, for which the engine uses the global object.
    JSObjectRef thisObject =
        IsObject(*context, arguments[0]) ? static_cast<JSObjectRef>(arguments[0]) : nullptr;
    // The count is at least 1 here, so the subtraction cannot wrap. arguments[1] moves to rest[0],
    // and null references become undefined on the way.
    std::vector<JSValueRef> rest(argumentCount - 1);
    for (std::size_t i = 1; i < argumentCount; ++i) {
        rest[i - 1] = OrUndefined(context->context, static_cast<JSValueRef>(arguments[i]));
    }
    EngineCall call;
    JSValueRef exception = nullptr;
    JSValueRef value = jsc.JSObjectCallAsFunction(context->context, static_cast<JSObjectRef>(function), thisObject,
                                                  rest.size(), rest.data(), &exception);
    if (KeepException(*context, exception)) return JsErrorScriptException;
    if (result != nullptr) *result = ToRef(OrUndefined(context->context, value));
    return JsNoError;
}

JsErrorCode JsAddRef(JsRef ref, unsigned int* count) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (ref == nullptr) return JsErrorNullArgument;
    Api().JSValueProtect(context->context, static_cast<JSValueRef>(ref));
    // The engine does not tell how often a value is protected, so the 1 only says that it is held.
    // Protections nest: two JsAddRef calls need two JsRelease calls.
    if (count != nullptr) *count = 1;
    return JsNoError;
}

JsErrorCode JsRelease(JsRef ref, unsigned int* count) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (ref == nullptr) return JsErrorNullArgument;
    Api().JSValueUnprotect(context->context, static_cast<JSValueRef>(ref));
    // Not a true count either: the value stays protected while other JsAddRef calls on it are
    // open.
    if (count != nullptr) *count = 0;
    return JsNoError;
}

JsErrorCode JsGetValueType(JsValueRef value, JsValueType* type) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (value == nullptr || type == nullptr) return JsErrorNullArgument;
    const JscApi& jsc = Api();
    JSContextRef ctx = context->context;
    auto ref = static_cast<JSValueRef>(value);
    // The engine's type settles the primitive values. Objects of every sort share one type and go
    // through the tests below.
    switch (jsc.JSValueGetType(ctx, ref)) {
        case kJSTypeUndefined: *type = JsUndefined; return JsNoError;
        case kJSTypeNull: *type = JsNull; return JsNoError;
        case kJSTypeBoolean: *type = JsBoolean; return JsNoError;
        case kJSTypeNumber: *type = JsNumber; return JsNoError;
        case kJSTypeString: *type = JsString; return JsNoError;
        case kJSTypeSymbol: *type = JsSymbol; return JsNoError;
        case kJSTypeObject: break;
        default: *type = JsUndefined; return JsNoError;  // a BigInt has no JsRT type: the host sees no value
    }
    auto object = const_cast<JSObjectRef>(ref);
    JSValueRef ignored = nullptr;
    // The instance tests look at prototypes and can run script code, so callbacks have to wait
    // meanwhile.
    EngineCall call;
    // The first match wins, so the special kinds stand before the general ones, and what matches
    // none is a plain JsObject. Exceptions from the tests are ignored and count as no match. A
    // DataView is no typed array to the engine, hence its own constructor test.
    if (jsc.JSObjectIsFunction(ctx, object)) {
        *type = JsFunction;
    } else if (jsc.JSValueIsArray(ctx, ref)) {
        *type = JsArray;
    } else if (const JSTypedArrayType typed = jsc.JSValueGetTypedArrayType(ctx, ref, &ignored);
               typed != kJSTypedArrayTypeNone) {
        *type = typed == kJSTypedArrayTypeArrayBuffer ? JsArrayBuffer : JsTypedArray;
    } else if (context->dataViewConstructor != nullptr &&
               jsc.JSValueIsInstanceOfConstructor(ctx, ref, context->dataViewConstructor, &ignored)) {
        *type = JsDataView;
    } else if (context->errorConstructor != nullptr &&
               jsc.JSValueIsInstanceOfConstructor(ctx, ref, context->errorConstructor, &ignored)) {
        *type = JsError;
    } else {
        *type = JsObject;
    }
    return JsNoError;
}

JsErrorCode JsNumberToInt(JsValueRef value, int* intValue) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (value == nullptr || intValue == nullptr) return JsErrorNullArgument;
    const JscApi& jsc = Api();
    // Nothing is converted from other types, so a numeric string is refused. A number goes through
    // ToInt32: 3.9 gives 3, 4294967297 gives 1 and NaN gives 0.
    if (jsc.JSValueGetType(context->context, static_cast<JSValueRef>(value)) != kJSTypeNumber) {
        return JsErrorInvalidArgument;
    }
    *intValue = ToInt32(jsc.JSValueToNumber(context->context, static_cast<JSValueRef>(value), nullptr));
    return JsNoError;
}

JsErrorCode JsIntToNumber(int intValue, JsValueRef* value) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (value == nullptr) return JsErrorNullArgument;
    *value = ToRef(Api().JSValueMakeNumber(context->context, intValue));
    return JsNoError;
}

JsErrorCode JsStringToPointer(JsValueRef value, const wchar_t** stringValue, std::size_t* stringLength) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (value == nullptr || stringValue == nullptr || stringLength == nullptr) return JsErrorNullArgument;
    const JscApi& jsc = Api();
    if (jsc.JSValueGetType(context->context, static_cast<JSValueRef>(value)) != kJSTypeString) {
        return JsErrorInvalidArgument;
    }
    // This engine string is released on return, so the host gets a wide copy kept in the context.
    // Its pointer holds until the native function that asked returns or, outside of one, until the
    // context stops being current.
    EngineString text(jsc.JSValueToStringCopy(context->context, static_cast<JSValueRef>(value), nullptr));
    if (text.Get() == nullptr) return JsErrorOutOfMemory;
    *stringValue = KeepText(*context, EngineTextToWide(jsc.JSStringGetCharactersPtr(text.Get()), jsc.JSStringGetLength(text.Get())),
                            *stringLength);
    return JsNoError;
}

JsErrorCode JsPointerToString(const wchar_t* stringValue, std::size_t stringLength, JsValueRef* value) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    // A null pointer is accepted only with length 0 and then gives an empty string. The length is
    // taken as given, so the text needs no terminator and may contain nulls.
    if ((stringValue == nullptr && stringLength > 0) || value == nullptr) return JsErrorNullArgument;
    EngineString text(MakeEngineString(stringValue != nullptr ? stringValue : L"", stringLength));
    *value = ToRef(Api().JSValueMakeString(context->context, text.Get()));
    return JsNoError;
}

JsErrorCode JsBooleanToBool(JsValueRef value, bool* boolValue) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (value == nullptr || boolValue == nullptr) return JsErrorNullArgument;
    const JscApi& jsc = Api();
    // Truthiness is not applied: a number such as 1 is refused.
    if (jsc.JSValueGetType(context->context, static_cast<JSValueRef>(value)) != kJSTypeBoolean) {
        return JsErrorInvalidArgument;
    }
    *boolValue = jsc.JSValueToBoolean(context->context, static_cast<JSValueRef>(value));
    return JsNoError;
}

JsErrorCode JsBoolToBoolean(bool boolValue, JsValueRef* value) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (value == nullptr) return JsErrorNullArgument;
    *value = ToRef(Api().JSValueMakeBoolean(context->context, boolValue));
    return JsNoError;
}

// JavaScript's null is a value with a reference of its own, unlike the null pointer, which these
// functions treat as a missing argument.
JsErrorCode JsGetNullValue(JsValueRef* nullValue) {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (nullValue == nullptr) return JsErrorNullArgument;
    *nullValue = ToRef(Api().JSValueMakeNull(context->context));
    return JsNoError;
}

template <class... Needs>
constexpr EngineExport MakeExport(const char* name, void* address, Needs... needs) noexcept {
    // An export with too many needs stops the build instead of overrunning the fixed array in its
    // row.
    static_assert(sizeof...(Needs) <= EngineExport::kMaxNeeds, "raise EngineExport::kMaxNeeds");
    return EngineExport{name, address, {needs...}, sizeof...(Needs)};
}

// One token gives both the text that is looked up and the function's address, so the two cannot
// drift apart. __VA_OPT__ leaves out the comma for an export that lists no needs.
#define QDX_EXPORT(name, ...) MakeExport(#name, reinterpret_cast<void*>(&name) __VA_OPT__(, ) __VA_ARGS__)
using enum Jsc;
// The names after an export are the library functions GetEngineExport demands before handing it
// out; one without any, such as JsHasException, does not depend on what the library has. A row's
// position is also the index of its lookup counter.
const EngineExport kExports[] = {
    QDX_EXPORT(JsCreateRuntime, JSContextGroupCreate, JSClassCreate),
    QDX_EXPORT(JsCreateContext, JSGlobalContextCreateInGroup, JSObjectGetProperty, JSValueIsObject, JSValueProtect,
               JSValueMakeSymbol, JSStringCreateWithCharacters, JSStringRelease, JSContextGetGlobalObject),
    QDX_EXPORT(JsDisposeRuntime, JSGlobalContextRelease, JSContextGroupRelease, JSValueUnprotect, JSClassRelease,
               JSStringRelease),
    QDX_EXPORT(JsGetCurrentContext),
    QDX_EXPORT(JsSetCurrentContext),
    QDX_EXPORT(JsRunScript, JSCheckScriptSyntax, JSEvaluateScript, JSStringCreateWithCharacters, JSStringRelease,
               JSValueProtect, JSValueUnprotect),
    QDX_EXPORT(JsCollectGarbage, JSGarbageCollect),
    QDX_EXPORT(JsIdle, JSGarbageCollect),
    QDX_EXPORT(JsStartDebugging),
    QDX_EXPORT(JsGetGlobalObject, JSContextGetGlobalObject),
    QDX_EXPORT(JsGetPropertyIdFromName, JSStringCreateWithCharacters),
    QDX_EXPORT(JsGetProperty, JSObjectGetProperty, JSValueIsObject, JSValueMakeUndefined, JSValueProtect),
    QDX_EXPORT(JsSetProperty, JSObjectSetProperty, JSValueIsObject, JSValueMakeUndefined, JSValueProtect),
    QDX_EXPORT(JsHasException),
    QDX_EXPORT(JsGetAndClearException, JSValueUnprotect),
    QDX_EXPORT(JsCreateError, JSObjectMakeError, JSValueProtect),
    QDX_EXPORT(JsSetException, JSValueProtect, JSValueUnprotect),
    QDX_EXPORT(JsCreateExternalObject, JSObjectMake),
    QDX_EXPORT(JsSetExternalData, JSValueIsObject, JSValueGetType, JSObjectGetPrivate),
    QDX_EXPORT(JsGetExternalData, JSValueIsObject, JSValueGetType, JSObjectGetPrivate),
    QDX_EXPORT(JsSetObjectBeforeCollectCallback, JSValueIsObject, JSValueGetType, JSObjectGetPrivate,
               JSObjectMake, JSObjectGetPropertyForKey, JSObjectSetPropertyForKey, JSValueIsStrictEqual),
    QDX_EXPORT(JsCreateFunction, JSObjectMake, JSObjectSetPrototype),
    QDX_EXPORT(JsCallFunction, JSValueIsObject, JSObjectIsFunction, JSObjectCallAsFunction, JSValueMakeUndefined,
               JSValueProtect, JSObjectMakeError, JSValueMakeString),
    QDX_EXPORT(JsAddRef, JSValueProtect),
    QDX_EXPORT(JsRelease, JSValueUnprotect),
    QDX_EXPORT(JsGetValueType, JSValueGetType, JSObjectIsFunction, JSValueIsArray, JSValueGetTypedArrayType,
               JSValueIsInstanceOfConstructor),
    QDX_EXPORT(JsNumberToInt, JSValueGetType, JSValueToNumber),
    QDX_EXPORT(JsIntToNumber, JSValueMakeNumber),
    QDX_EXPORT(JsStringToPointer, JSValueGetType, JSValueToStringCopy, JSStringGetCharactersPtr, JSStringGetLength,
               JSStringRelease),
    QDX_EXPORT(JsPointerToString, JSStringCreateWithCharacters, JSValueMakeString, JSStringRelease),
    QDX_EXPORT(JsBooleanToBool, JSValueGetType, JSValueToBoolean),
    QDX_EXPORT(JsBoolToBoolean, JSValueMakeBoolean),
    QDX_EXPORT(JsGetNullValue, JSValueMakeNull),
};
#undef QDX_EXPORT

}  // namespace

// The table has static storage, so the pointer stays valid for the whole run and needs no release.
const EngineExport* EngineExports(std::size_t& count) noexcept {
    count = std::size(kExports);
    return kExports;
}

JsSourceContext LastSourceContextForTesting() noexcept {
    std::scoped_lock lock(sourceMutex);
    return lastSourceContext;
}

std::wstring LastSourceNameForTesting() {
    std::scoped_lock lock(sourceMutex);
    // The copy is made under the lock, so a script started on another thread cannot change it
    // while it is read.
    return lastSourceName;
}

// Plays the collection of an object without the collector: its registration is taken from the
// queue as if it had been collected, and the callbacks run before this returns. The object itself
// lives on.
JsErrorCode DeliverCollectionForTesting(JsValueRef object) noexcept {
    JsErrorCode error;
    Context* context = Current(error);
    if (context == nullptr) return error;
    if (!IsObject(*context, object)) return JsErrorInvalidArgument;
    // No sentinel is made here, so an object that carries none is answered with an invalid
    // argument.
    ExternalRecord* holder = CallbackHolderOf(*context, object, false);
    if (holder == nullptr) return JsErrorInvalidArgument;
    if (ExternalRecord* own = ExternalOf(*context, object)) own->data = nullptr;
    if (!holder->queue->TakeAsCollected(holder)) return JsErrorInvalidArgument;
    RunPendingCallbacks(*context);
    return JsNoError;
}

}  // namespace platform::jsrt
