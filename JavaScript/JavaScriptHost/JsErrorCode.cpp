/*
 * Turns an engine result code into fixed English text, wide or narrow, from one constant table.
 * Each row is written once and expanded into both widths, so the two lookups give the same wording
 * for the same code. A code with no row gets a fallback sentence, so neither lookup returns null.
 * The pointers refer to string literals with static lifetime, so callers may keep them and must
 * not free them.
 */
#include "JavaScript/JavaScriptHost/JsErrorCode.h"

namespace Corvane::Script {
namespace {

struct CodeText {
    JsErrorCode code;
    const wchar_t* wide;
    const char* narrow;
};

// The empty wide literal makes the compiler join the adjacent pieces into one wide string, so text
// split over several literals works for both fields. The text must therefore be a string literal,
// not a variable. The cast is needed because a plain number does not convert to an enum
// implicitly.
#define CODE_TEXT(code, text) {static_cast<JsErrorCode>(code), L"" text, text}
// The numbers have gaps: 0x10012 is followed by 0x10015, so 0x10013 and 0x10014 end up with the
// unknown text. Lookup does not depend on row order, but with a duplicate code the first row would
// win.
constexpr CodeText kTexts[] = {
    CODE_TEXT(0x0, "Success error code."),
    CODE_TEXT(0x10000, "Category of errors that relates to incorrect usage of the API itself."),
    CODE_TEXT(0x10001, "An argument to a hosting API was invalid."),
    CODE_TEXT(0x10002, "An argument to a hosting API was null in a context where null is not allowed."),
    CODE_TEXT(0x10003, "The hosting API requires that a context be current, but there is no current context."),
    CODE_TEXT(0x10004, "The engine is in an exception state and no APIs can be called until the exception is cleared."),
    CODE_TEXT(0x10005, "A hosting API is not yet implemented."),
    CODE_TEXT(0x10006, "A hosting API was called on the wrong thread."),
    CODE_TEXT(0x10007, "A runtime that is still in use cannot be disposed."),
    CODE_TEXT(0x10008,
              "A bad serialized script was used, or the serialized script was serialized by a different "
              "version of the Chakra engine."),
    CODE_TEXT(0x10009, "The runtime is in a disabled state."),
    CODE_TEXT(0x1000A, "Runtime does not support reliable script interruption."),
    CODE_TEXT(0x1000B, "A heap enumeration is currently underway in the script context."),
    CODE_TEXT(0x1000C, "A hosting API that operates on object values was called with a non-object value."),
    CODE_TEXT(0x1000D, "A script context is in the middle of a profile callback."),
    CODE_TEXT(0x1000E, "A thread service callback is currently underway."),
    CODE_TEXT(0x1000F, "Scripts cannot be serialized in debug contexts."),
    CODE_TEXT(0x10010, "The context cannot be put into a debug state because it is already in a debug state."),
    CODE_TEXT(0x10011, "The context cannot start profiling because it is already profiling."),
    CODE_TEXT(0x10012, "Idle notification given when the host did not enable idle processing."),
    CODE_TEXT(0x10015, "The operation is not supported in an object before collect callback."),
    CODE_TEXT(0x10016, "Object cannot be unwrapped to IInspectable pointer."),
    CODE_TEXT(0x10017,
              "A hosting API that operates on symbol property ids but was called with a non-symbol "
              "property id.The error code is returned by JsGetSymbolFromPropertyId if the function is called with "
              "non-symbol property id."),
    CODE_TEXT(0x10018,
              "A hosting API that operates on string property ids but was called with a non-string "
              "property id.The error code is returned by existing JsGetPropertyNamefromId if the function is called "
              "with non-string property id."),
    CODE_TEXT(0x20000, "Category of errors that relates to errors occurring within the engine itself."),
    CODE_TEXT(0x20001, "The Chakra engine has run out of memory."),
    CODE_TEXT(0x30000, "Category of errors that relates to errors in a script."),
    CODE_TEXT(0x30001, "A JavaScript exception occurred while running a script."),
    CODE_TEXT(0x30002, "JavaScript failed to compile."),
    CODE_TEXT(0x30003, "A script was terminated due to a request to suspend a runtime."),
    CODE_TEXT(0x30004, "A script was terminated because it tried to use eval or function and eval was disabled."),
    CODE_TEXT(0x40000, "Category of errors that are fatal and signify failure of the engine."),
    CODE_TEXT(0x40001, "A fatal error in the engine has occurred."),
    CODE_TEXT(0x40002, "A hosting API was called with object created on different JavaScript runtime."),
};
#undef CODE_TEXT

// Both fallbacks carry one sentence and must be changed together to keep the widths alike.
constexpr const char kUnknown[] = "Unknown/invalid JsErrorCode value.";
constexpr const wchar_t kUnknownWide[] = L"Unknown/invalid JsErrorCode value.";

}  // namespace

// Scans from the first row and stops at a match: 0x10006 returns the wrong-thread sentence, while
// 0x10013 reaches the end and returns kUnknownWide.
const wchar_t* GetJsErrorDescription(JsErrorCode code) noexcept {
    for (const CodeText& entry : kTexts) {
        if (entry.code == code) return entry.wide;
    }
    return kUnknownWide;
}

// Same scan as GetJsErrorDescription; the narrow result can be appended to a std::string for an
// exception text without conversion.
const char* JsErrorCodeText(JsErrorCode code) noexcept {
    for (const CodeText& entry : kTexts) {
        if (entry.code == code) return entry.narrow;
    }
    return kUnknown;
}

}  // namespace Corvane::Script
