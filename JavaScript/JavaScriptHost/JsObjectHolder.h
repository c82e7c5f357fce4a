#pragma once

#include "JavaScript/JavaScriptHost/JsRTAPI.h"
#include "JavaScript/JavaScriptHost/ScriptableOperationObject.h"

namespace Corvane::Script {

class JsRTScriptHost;

// A plain script object in native code; back in a script it is the same object.
class JsObjectHolder final : public ScriptableOperationObject {
public:
    JsObjectHolder(JsRTScriptHost* host, JsValueRef object);
};

}  // namespace Corvane::Script
