#pragma once

#include "JavaScript/JavaScriptHost/ScriptableOperationObject.h"

namespace Corvane::Script {

class JsRTScriptHost;

// What a JsRT script receives for a native object that is no plug-in: an empty object. Back in native code it is
// this holder, not the object it was made for.
class ScriptableObjectHolder final : public ScriptableOperationObject {
public:
    explicit ScriptableObjectHolder(JsRTScriptHost* host);
};

}  // namespace Corvane::Script
