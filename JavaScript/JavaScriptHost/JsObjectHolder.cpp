/*
 * Wraps the script value in a JsObjectWrapper, hands that with the host to a JsObjectWrapperImpl,
 * and gives the base class the result.
 */
#include "JavaScript/JavaScriptHost/JsObjectHolder.h"

#include "JavaScript/JavaScriptHost/JsObjectWrapper.h"
#include "JavaScript/JavaScriptHost/JsObjectWrapperImpl.h"

namespace Corvane::Script {

JsObjectHolder::JsObjectHolder(JsRTScriptHost* host, JsValueRef object)
    : ScriptableOperationObject(
          std::make_unique<internal::JsObjectWrapperImpl>(host, std::make_unique<JsObjectWrapper>(object))) {}

}  // namespace Corvane::Script
