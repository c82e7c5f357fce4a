#pragma once

#include "JavaScript/JavaScriptHost/ContextWrapper.h"

namespace Corvane::Script {

// One script value kept by native code. A holder on the heap takes an engine reference on what it stores (the
// collector does not look there); one on the stack stores the bare value, which the collector finds by itself.
class WrappedJsReference {
public:
    explicit WrappedJsReference(JsContextSlot& slot);
    // Enters the context to drop the reference; a failure to enter is logged and the reference kept.
    ~WrappedJsReference();
    WrappedJsReference(const WrappedJsReference&) = delete;
    WrappedJsReference& operator=(const WrappedJsReference&) = delete;

    // Inside the context: replaces the value (a failed reference leaves the holder empty, logged).
    void Set(JsValueRef value);
    // Inside the context: drops the value.
    void Reset();
    JsValueRef Get() const noexcept { return value_; }
    bool OnHeap() const noexcept { return onHeap_; }

private:
    JsContextSlot* slot_;
    JsValueRef value_ = nullptr;
    bool onHeap_;
};

}  // namespace Corvane::Script
