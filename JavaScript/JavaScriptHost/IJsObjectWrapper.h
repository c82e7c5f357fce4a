#pragma once

#include "JavaScript/JavaScriptHost/JsRTAPI.h"

#include <cstdint>
#include <memory>

namespace Corvane::Script {

class ScriptableOperationObject;

// The script object of a native object under JsRT. Bound, it owns the native object (self) until the engine collects
// the script object. Callers enter the host's context first.
class IJsObjectWrapper {
public:
    virtual ~IJsObjectWrapper() = default;
    virtual void Create() = 0;
    // A failed binding keeps no self (it would own itself); after the object was collected it counts as bound, so
    // later calls fail on the value instead of binding again.
    virtual void Bind(std::shared_ptr<ScriptableOperationObject> self) = 0;
    bool IsBound() const noexcept { return self_ != nullptr || bindRefused_; }
    // Throws std::runtime_error for a collected object.
    virtual JsValueRef GetValue() = 0;

protected:
    // The marks of `value_`: not yet created, and collected by the engine.
    static inline const JsValueRef kNotCreated = reinterpret_cast<JsValueRef>(~std::uintptr_t{0});
    static constexpr JsValueRef kCollected = nullptr;

    explicit IJsObjectWrapper(JsValueRef value) noexcept : value_(value) {}
    // Registers OnObjectBeforeCollect for the value; throws std::runtime_error on failure.
    void RegisterCollection();
    static void OnObjectBeforeCollect(JsRef ref, void* state);

    // Runs the binding steps; a throw drops self again.
    template <typename Steps>
    void BindWith(std::shared_ptr<ScriptableOperationObject> self, Steps steps) {
        self_ = std::move(self);
        try {
            steps();
        } catch (...) {
            bindRefused_ = value_ == kCollected;
            self_.reset();
            throw;
        }
    }

    JsValueRef value_;
    std::shared_ptr<ScriptableOperationObject> self_;
    bool bindRefused_ = false;
};

}  // namespace Corvane::Script
