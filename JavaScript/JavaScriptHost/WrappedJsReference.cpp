#include "JavaScript/JavaScriptHost/WrappedJsReference.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/JsRTScriptHost.h"

#include <cstdint>
#include <exception>

namespace Corvane::Script {
namespace {

bool OutsideStack(const void* address) {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    // An address at either limit counts as inside.
    return at < low || at > high;
}

}  // namespace

WrappedJsReference::WrappedJsReference(JsContextSlot& slot) : slot_(&slot), onHeap_(OutsideStack(this)) {}

WrappedJsReference::~WrappedJsReference() {
    if (value_ == nullptr) return;
    try {
        const auto context = JsRTScriptHost::AcquireContext(*slot_);
        Reset();
    } catch (const std::exception& error) {
        CORE_LOG(4, L"Getting context for ref failed due to: %hs", error.what());
    }
}

void WrappedJsReference::Reset() {
    if (onHeap_ && value_ != nullptr && JsRelease(value_, nullptr) != JsNoError) {
        CORE_LOG(4, L"Failed to release wrapped JavaScript reference");
    }
    value_ = nullptr;
}

void WrappedJsReference::Set(JsValueRef value) {
    if (!onHeap_) {
        value_ = value;
        return;
    }
    Reset();
    if (value == nullptr) return;
    if (JsAddRef(value, nullptr) != JsNoError) {
        CORE_LOG(5, L"Failed to AddRef JavaScript reference");
        return;
    }
    value_ = value;
}

}  // namespace Corvane::Script
