/*
 * Manages what a script value owns, with `type` deciding which union member or shared pointers
 * count. Copies go through CopyFrom and duplicate strings but share objects; moves go through
 * TakeFrom and leave the source empty. Both assignments call Clear first, so the old string or
 * object is released before the new one arrives.
 */
#include "JavaScript/JavaScriptHost/ScriptVariable.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/CScriptOperationInvoker.h"

#include <cwchar>
#include <new>
#include <utility>

namespace Corvane::Script {

ScriptVariable::ScriptVariable(const ScriptVariable& other) { CopyFrom(other, false); }

ScriptVariable& ScriptVariable::operator=(const ScriptVariable& other) {
    // Without this test, Clear would destroy the very value about to be copied.
    if (this == &other) return *this;
    Clear();
    CopyFrom(other, true);
    return *this;
}

ScriptVariable::ScriptVariable(ScriptVariable&& other) noexcept { TakeFrom(other); }

ScriptVariable& ScriptVariable::operator=(ScriptVariable&& other) noexcept {
    if (this == &other) return *this;
    Clear();
    TakeFrom(other);
    return *this;
}

void ScriptVariable::TakeFrom(ScriptVariable& other) noexcept {
    // Emptying the source's type keeps its destructor from freeing the string that now belongs to
    // this value.
    type = std::exchange(other.type, ScriptVariableType_Empty);
    value = std::exchange(other.value, Value{nullptr});
    object = std::move(other.object);
    invoker = std::move(other.invoker);
    other.object.reset();
    other.invoker.reset();
}

ScriptVariable::~ScriptVariable() {
    Clear();
    object.reset();
    invoker.reset();
}

// `assigning` only selects the log text for an unknown type; the copying is the same for both
// callers.
void ScriptVariable::CopyFrom(const ScriptVariable& other, bool assigning) {
    switch (other.type) {
        case ScriptVariableType_Empty: break;
        case ScriptVariableType_String: {
            // The copy ends at the first NUL, as a copy through the NUL-terminated allocator does.
            const wchar_t* text = other.value.bstrVal;
            // SysStringLen bounds the search. For "ab", NUL, "cd" the stored length is 5, wcsnlen
            // stops at 2, and the copy is "ab".
            const std::uint32_t length =
                text == nullptr
                    ? 0
                    : static_cast<std::uint32_t>(wcsnlen(text, platform::SysStringLen(other.value.bstrVal)));
            value.bstrVal = text == nullptr ? nullptr : platform::SysAllocStringLen(text, length);
            // A null source string stays null without an error; only a failed allocation throws.
            if (text != nullptr && value.bstrVal == nullptr) throw std::bad_alloc();
            break;
        }
        case ScriptVariableType_Bool: value.boolVal = other.value.boolVal; break;
        case ScriptVariableType_Int: value.intVal = other.value.intVal; break;
        case ScriptVariableType_Object:
            object = other.object;
            invoker = other.invoker;
            break;
        default:
            if (assigning) {
                CORE_LOG(2, L"Unknown ScriptVariableType: %d", static_cast<int>(other.type));
            } else {
                CORE_LOG(2, L"Copy constructor called with unknown ScriptVariableType: %d",
                         static_cast<int>(other.type));
            }
            type = ScriptVariableType_Empty;
            return;
    }
    // Set last, so a throwing string copy leaves this value empty rather than marked as a string
    // it doesn't have.
    type = other.type;
}

// Bool and Int own nothing, so only the type changes and the old bits stay in `value`.
void ScriptVariable::Clear() noexcept {
    if (type == ScriptVariableType_String) {
        platform::SysFreeString(value.bstrVal);
        value.bstrVal = nullptr;
    } else if (type == ScriptVariableType_Object) {
        object.reset();
        invoker.reset();
    }
    type = ScriptVariableType_Empty;
}

std::shared_ptr<IScriptOperationInvoker>& ScriptVariable::GetInvoker() {
    // The new invoker is stored in this value. Copies made afterwards share it, while a copy made
    // earlier creates its own when asked.
    if (!invoker && type == ScriptVariableType_Object && object) {
        invoker = std::make_shared<CScriptOperationInvoker>(object, nullptr);
    }
    return invoker;
}

}  // namespace Corvane::Script
