/*
 * Sends calls by name to the script object through ExecuteThroughEngine and passes on its result,
 * while AddBinding throws std::logic_error whatever the name, because native methods cannot be
 * attached to this kind of object.
 */
#include "JavaScript/JavaScriptHost/JsObjectWrapperImpl.h"

#include "JavaScript/JavaScriptHost/ThrownFrom.h"

#include <stdexcept>

namespace Corvane::Script::internal {

bool JsObjectWrapperImpl::Execute(const wchar_t* name, ScriptVariable& result, std::uint32_t argc,
                                  ScriptVariable* argv) {
    return ExecuteThroughEngine(L"JsObjectWrapperImpl", name, result, argc, argv);
}

void JsObjectWrapperImpl::AddBinding(const wchar_t*, NativeMethod) {
    throw std::logic_error("JsObjectWrapperImpl execute is invalid call; this is most likely a programming error" +
                           CORVANE_THROWN_FROM());
}

}  // namespace Corvane::Script::internal
