/*
 * Rejects both executing and adding a method with std::logic_error, because the object offers
 * scripts nothing to call.
 */
#include "JavaScript/JavaScriptHost/ScriptableObjectWrapperImpl.h"

#include "JavaScript/JavaScriptHost/ThrownFrom.h"

#include <stdexcept>

namespace Corvane::Script::internal {

bool ScriptableObjectWrapperImpl::Execute(const wchar_t*, ScriptVariable&, std::uint32_t, ScriptVariable*) {
    throw std::logic_error(
        "ScriptableObjectWrapperImpl execute is invalid call; this is most likely a programming error" +
        CORVANE_THROWN_FROM());
}

// The message matches the one in Execute; the line in its suffix tells the two throws apart.
void ScriptableObjectWrapperImpl::AddBinding(const wchar_t*, NativeMethod) {
    throw std::logic_error(
        "ScriptableObjectWrapperImpl execute is invalid call; this is most likely a programming error" +
        CORVANE_THROWN_FROM());
}

}  // namespace Corvane::Script::internal
