#pragma once

#include "JavaScript/JavaScriptHost/ScriptVariable.h"
#include "platform/com/Variant.h"

// Script values to and from the values Active Scripting engines pass.
namespace Corvane::Script {

// out is cleared first. A native object that went into the engine comes back as itself; doubles and types
// without a script value become empty.
void VariantToScriptVariable(const platform::VARIANT& value, ScriptVariable& out);
// out must hold nothing to free (the caller owns and clears it afterwards).
void ScriptVariableToVariant(ScriptVariable& value, platform::VARIANT& out);

}  // namespace Corvane::Script
