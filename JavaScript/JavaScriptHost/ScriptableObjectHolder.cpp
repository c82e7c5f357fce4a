/*
 * Builds the engine half around a new PluginJsObjectWrapper and hands it to the base class, which
 * binds it on first use.
 */
#include "JavaScript/JavaScriptHost/ScriptableObjectHolder.h"

#include "JavaScript/JavaScriptHost/PluginJsObjectWrapper.h"
#include "JavaScript/JavaScriptHost/ScriptableObjectWrapperImpl.h"

namespace Corvane::Script {

ScriptableObjectHolder::ScriptableObjectHolder(JsRTScriptHost* host)
    : ScriptableOperationObject(
          std::make_unique<internal::ScriptableObjectWrapperImpl>(host, std::make_unique<PluginJsObjectWrapper>())) {}

}  // namespace Corvane::Script
