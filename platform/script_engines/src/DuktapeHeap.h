#pragma once

#include "DuktapeMethodTable.h"

#include "platform/com/ComPtr.h"
#include "platform/script_engines/ActiveScript.h"

#include <duktape.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::duktape {

// One Duktape heap and what the bridge keeps beside it: the engine's site, the texts compiled (for error lines) and
// the depth of calls through the bridge. Duktape reports errors by longjmp, so every call that may throw runs in
// Protected, whose body must not hold C++ objects with destructors across a throwing call.
class DuktapeHeap : public std::enable_shared_from_this<DuktapeHeap> {
public:
    DuktapeHeap();
    ~DuktapeHeap();
    DuktapeHeap(const DuktapeHeap&) = delete;
    DuktapeHeap& operator=(const DuktapeHeap&) = delete;

    static DuktapeHeap& Of(duk_context* ctx);

    duk_context* Context() const noexcept { return ctx_; }
    bool Usable() const noexcept { return ctx_ != nullptr && !closing_; }
    // Frees the heap; objects that pinned values find it gone.
    void Destroy() noexcept;

    void SetSite(ComPtr<IActiveScriptSite> site) noexcept { site_ = std::move(site); }
    IActiveScriptSite* Site() const noexcept { return site_.Get(); }

    // Runs the body where a Duktape error cannot unwind the caller; false when it failed, with the error in place
    // of the nargs arguments (on top when nrets > 0).
    template <typename Body>
    bool Protected(duk_idx_t nargs, duk_idx_t nrets, Body& body) noexcept {
        if (!Usable()) return false;
        return duk_safe_call(ctx_, &Thunk<Body>, &body, nargs, nrets) == DUK_EXEC_SUCCESS;
    }

    // Keeps the value at the top alive under a new id (the value stays on the stack); 0 when it cannot.
    std::uint32_t Pin() noexcept;
    // From another thread than the heap's own, the value is let go the next time the heap's thread pins one.
    void Unpin(std::uint32_t id) noexcept;
    // Lets go of the values other threads unpinned (on the heap's thread).
    void UnpinDeferred() noexcept;
    // Pushes the pinned value (protected); false when nothing was pushed.
    bool PushPinned(std::uint32_t id) noexcept;

    // Pushes the value (its texts prepared first); false when nothing was pushed.
    bool PushVariant(const VARIANT& value) noexcept;
    // The value at the index, as a new VARIANT the caller owns.
    HRESULT ToVariant(duk_idx_t index, VARIANT* out) noexcept;

    // Takes the error at the top of the stack (pops it) and hands it to the site.
    void ReportError() noexcept;
    // The name a new script text compiles under, remembered with the text for error lines.
    std::string RememberSource(const wchar_t* text);

    std::uint32_t bridgeDepth = 0;
    DuktapeMethodTable methods;

private:
    template <typename Body>
    static duk_ret_t Thunk(duk_context* ctx, void* udata) {
        return (*static_cast<Body*>(udata))(ctx);
    }
    void UnpinNow(std::uint32_t id) noexcept;
    std::wstring SourceLine(const std::string& fileName, std::uint32_t line) const;

    duk_context* ctx_ = nullptr;
    bool closing_ = false;
    ComPtr<IActiveScriptSite> site_;
    std::uint32_t nextPin_ = 1;
    const std::thread::id owner_ = std::this_thread::get_id();
    std::mutex deferredMutex_;
    std::vector<std::uint32_t> deferredUnpins_;
    std::vector<std::wstring> sources_;
};

// Names of the properties the bridge hides from scripts (Duktape's hidden-symbol prefix 0xFF).
inline constexpr const char* kHiddenDispatch = "\xFF" "qdxDispatch";
inline constexpr const char* kHiddenMethodRecord = "\xFF" "qdxMethod";
inline constexpr const char* kHiddenMethodTarget = "\xFF" "qdxTarget";
inline constexpr const char* kHiddenMethodCache = "\xFF" "qdxMethods";
inline constexpr const char* kHiddenPins = "\xFF" "qdxPins";
inline constexpr const char* kHiddenProxyHandler = "\xFF" "qdxHandler";

}  // namespace platform::duktape
