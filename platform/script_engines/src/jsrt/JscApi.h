#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstddef>
#include <cstdint>

namespace platform::jsrt {

// Every JavaScriptCore function the engine module calls, resolved from the runtime library by name.
#define QDX_JSC_FUNCTIONS(X)                                                                                   \
    X(JSContextGroupCreate) X(JSContextGroupRelease) X(JSGlobalContextCreateInGroup) X(JSGlobalContextRelease) \
    X(JSContextGetGlobalObject) X(JSEvaluateScript) X(JSCheckScriptSyntax) X(JSGarbageCollect)                 \
    X(JSStringCreateWithCharacters) X(JSStringRelease) X(JSStringGetLength) X(JSStringGetCharactersPtr)         \
    X(JSValueGetType) X(JSValueIsObject) X(JSValueIsArray) X(JSValueGetTypedArrayType)                         \
    X(JSValueIsInstanceOfConstructor) X(JSValueMakeNumber) X(JSValueMakeBoolean)                              \
    X(JSValueMakeNull) X(JSValueMakeUndefined) X(JSValueMakeString) X(JSValueMakeSymbol) X(JSValueToNumber)     \
    X(JSValueToBoolean) X(JSValueToStringCopy) X(JSValueProtect) X(JSValueUnprotect) X(JSObjectIsFunction)       \
    X(JSObjectCallAsFunction) X(JSObjectGetProperty) X(JSObjectSetProperty) X(JSObjectGetPropertyForKey)          \
    X(JSObjectSetPropertyForKey) X(JSObjectMake) X(JSObjectGetPrivate) X(JSObjectSetPrivate) X(JSObjectMakeError) \
    X(JSObjectSetPrototype) X(JSObjectGetPrototype) X(JSClassCreate) X(JSClassRelease) X(JSValueIsStrictEqual)

enum class Jsc : std::uint32_t {
#define QDX_JSC_ENUM(name) name,
    QDX_JSC_FUNCTIONS(QDX_JSC_ENUM)
#undef QDX_JSC_ENUM
        Count
};

// The resolved functions; a member is null when its symbol is missing.
struct JscApi {
#define QDX_JSC_MEMBER(name) decltype(&::name) name = nullptr;
    QDX_JSC_FUNCTIONS(QDX_JSC_MEMBER)
#undef QDX_JSC_MEMBER
};

// The functions of the library the module loaded; valid once a module exists.
const JscApi& Api() noexcept;

}  // namespace platform::jsrt
