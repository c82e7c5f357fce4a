#pragma once

#include "JavaScript/JavaScriptHost/JsRTAPI.h"

#include <atomic>
#include <mutex>

namespace Corvane::Script {

// A host's one context with the lock that lets one thread at a time run in it.
struct JsContextSlot {
    JsContextRef context = nullptr;
    std::mutex mutex;
};

// One acquisition of a host's context: the lock is held and the context current while it lives, unless making it
// current failed (logged; the caller goes on without a context and its engine calls report the failure).
class ContextWrapper {
public:
    // Throws std::system_error when the lock cannot be taken.
    explicit ContextWrapper(JsContextSlot& slot);
    ~ContextWrapper();
    ContextWrapper(const ContextWrapper&) = delete;
    ContextWrapper& operator=(const ContextWrapper&) = delete;

    bool Owns() const noexcept { return owns_; }

private:
    std::mutex* mutex_;
    JsContextRef context_;
    std::atomic<bool> owns_{false};
};

}  // namespace Corvane::Script
