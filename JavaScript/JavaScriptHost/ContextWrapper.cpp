/*
 * Locks a host's slot before making its context current, and on destruction clears the current
 * context before unlocking, so no other thread can take the slot while the context is still
 * current here.
 */
#include "JavaScript/JavaScriptHost/ContextWrapper.h"

#include "Integration/core_log.h"

namespace Corvane::Script {

ContextWrapper::ContextWrapper(JsContextSlot& slot) : mutex_(&slot.mutex), context_(slot.context) {
    mutex_->lock();
    const JsErrorCode code = JsSetCurrentContext(context_);
    if (code != JsNoError) {
        CORE_LOG(4, L"Unable to acquire execution context: %ls", GetJsErrorDescription(code));
        mutex_->unlock();
        return;
    }
    owns_ = true;
}

ContextWrapper::~ContextWrapper() {
    // After a failed acquisition the constructor has already unlocked the mutex, and a second
    // unlock would be undefined behaviour.
    if (!owns_) return;
    JsSetCurrentContext(nullptr);
    mutex_->unlock();
    owns_ = false;
}

}  // namespace Corvane::Script
