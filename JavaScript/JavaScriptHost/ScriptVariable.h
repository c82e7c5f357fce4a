#pragma once

#include "platform/com/Bstr.h"

#include <cstdint>
#include <memory>

namespace Corvane::Script {

class IScriptableObject;
class IScriptOperationInvoker;

enum ScriptVariableType : std::uint32_t {
    ScriptVariableType_Empty = 0,
    ScriptVariableType_String = 1,
    ScriptVariableType_Bool = 2,
    ScriptVariableType_Int = 3,
    ScriptVariableType_Object = 4,
};

// The one value that crosses between native code and scripts. A string is an owned BSTR; an object value carries
// its native object and, once asked for, the invoker through which that object is called, shared by every copy.
// Values are set by writing the type and the member directly (after Clear).
class ScriptVariable {
public:
    ScriptVariable() noexcept = default;
    ScriptVariable(const ScriptVariable& other);
    ScriptVariable& operator=(const ScriptVariable& other);
    // Takes the value whole (a string keeps its NULs); the source is left empty.
    ScriptVariable(ScriptVariable&& other) noexcept;
    ScriptVariable& operator=(ScriptVariable&& other) noexcept;
    virtual ~ScriptVariable();

    void Clear() noexcept;
    // The invoker of an object value, made (without a dispatcher) on first use; empty for any other value.
    std::shared_ptr<IScriptOperationInvoker>& GetInvoker();

    ScriptVariableType type = ScriptVariableType_Empty;
    union Value {
        platform::BSTR bstrVal;
        bool boolVal;
        std::int32_t intVal;
    } value{nullptr};
    std::shared_ptr<IScriptableObject> object;
    std::shared_ptr<IScriptOperationInvoker> invoker;

private:
    void CopyFrom(const ScriptVariable& other, bool assigning);
    void TakeFrom(ScriptVariable& other) noexcept;
};

}  // namespace Corvane::Script
