/*
 * Owns one Duktape heap and carries values between it and native code. Values that must outlive
 * the value stack are pinned: stored under a number in a table in the heap stash, which the
 * garbage collector treats as reachable. PushVariant and ToVariant convert in the two directions
 * and unwrap objects that come back to the side they started from. Duktape work that can fail runs
 * through Protected, which leaves an error in the result slot, so failing paths have to pop it.
 * Pins, conversions and error reports belong on the owner thread; only Unpin has a path for other
 * threads, a queue that the owner empties later.
 */
#include "DuktapeHeap.h"

#include "Cesu8.h"
#include "DuktapeDispatchProxy.h"
#include "DuktapeObjectDispatch.h"
#include "DuktapeScriptError.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <limits>

namespace platform::duktape {
namespace {

// Duktape calls this for an error outside any protected call and requires that it never returns,
// hence the abort.
void Fatal(void*, const char* message) {
    std::fprintf(stderr, "Duktape fatal error: %s\n", message != nullptr ? message : "");
    std::abort();
}

}  // namespace

DuktapeHeap::DuktapeHeap() {
    // `this` is stored as the heap's user data, which is how Of finds the object again from a bare
    // context.
    ctx_ = duk_create_heap(nullptr, nullptr, nullptr, this, &Fatal);
    if (ctx_ == nullptr) return;
    auto setUp = [](duk_context* ctx) -> duk_ret_t {
        duk_push_heap_stash(ctx);
        duk_push_object(ctx);
        duk_put_prop_string(ctx, -2, kHiddenPins);
        PushProxyHandler(ctx);
        duk_put_prop_string(ctx, -2, kHiddenProxyHandler);
        duk_pop(ctx);
        return 0;
    };
    // A half-built heap is destroyed at once, leaving ctx_ null; callers find out through
    // Usable().
    if (!Protected(0, 0, setUp)) Destroy();
}

DuktapeHeap::~DuktapeHeap() { Destroy(); }

// Valid only for contexts of a heap created by the constructor above, because the user data is
// cast without a check.
DuktapeHeap& DuktapeHeap::Of(duk_context* ctx) {
    duk_memory_functions functions{};
    duk_get_memory_functions(ctx, &functions);
    return *static_cast<DuktapeHeap*>(functions.udata);
}

void DuktapeHeap::Destroy() noexcept {
    // Makes a second call harmless, such as the destructor's after an explicit Destroy.
    if (ctx_ == nullptr) return;
    // Finalizers release the native objects scripts held; those may release pinned values, which must not reach
    // a heap that is going away.
    closing_ = true;
    duk_destroy_heap(ctx_);
    // Cleared only after the destruction, because finalizers still run inside duk_destroy_heap.
    // During that time closing_, not a null ctx_, marks the heap as going away.
    ctx_ = nullptr;
    site_.Reset();
}

// Pins the value on top of the stack and leaves it there for the caller to pop. Returns 0 on
// failure, so 0 is never a valid pin.
std::uint32_t DuktapeHeap::Pin() noexcept {
    // Each new pin is also the occasion to drop those that other threads gave up.
    UnpinDeferred();
    std::uint32_t id = nextPin_;
    auto body = [&id](duk_context* ctx) -> duk_ret_t {
        duk_push_heap_stash(ctx);
        duk_get_prop_string(ctx, -1, kHiddenPins);
        // The stack is [value stash pins] here, so -3 is the caller's value.
        duk_dup(ctx, -3);
        duk_put_prop_index(ctx, -2, id);
        duk_pop_2(ctx);
        return 0;
    };
    if (!Protected(0, 0, body)) return 0;
    // The number advances only after success. After 4294967295 it would wrap to 0, which means
    // failure, so it goes on with 1.
    if (++nextPin_ == 0) nextPin_ = 1;
    return id;
}

void DuktapeHeap::Unpin(std::uint32_t id) noexcept {
    if (id == 0) return;
    // A Duktape heap must not be used from two threads at once, so other threads only queue the
    // number. The next Pin, UnpinDeferred or garbage collection on the owner thread removes it.
    if (std::this_thread::get_id() != owner_) {
        try {
            std::scoped_lock lock(deferredMutex_);
            deferredUnpins_.push_back(id);
        } catch (...) {
            // Without memory the value stays pinned until the heap goes.
        }
        return;
    }
    UnpinNow(id);
}

void DuktapeHeap::UnpinDeferred() noexcept {
    std::vector<std::uint32_t> deferred;
    {
        std::scoped_lock lock(deferredMutex_);
        // The list is taken under the lock but worked off outside it: deleting a pin can run
        // finalizers that release native objects, and other threads should not wait for those.
        deferred.swap(deferredUnpins_);
    }
    for (const std::uint32_t id : deferred) UnpinNow(id);
}

void DuktapeHeap::UnpinNow(std::uint32_t id) noexcept {
    auto body = [id](duk_context* ctx) -> duk_ret_t {
        duk_push_heap_stash(ctx);
        duk_get_prop_string(ctx, -1, kHiddenPins);
        duk_del_prop_index(ctx, -1, id);
        duk_pop_2(ctx);
        return 0;
    };
    Protected(0, 0, body);
}

bool DuktapeHeap::PushPinned(std::uint32_t id) noexcept {
    if (!Usable()) return false;
    auto body = [id](duk_context* ctx) -> duk_ret_t {
        duk_push_heap_stash(ctx);
        duk_get_prop_string(ctx, -1, kHiddenPins);
        duk_get_prop_index(ctx, -1, id);
        // Only the top value is kept as the result; the stash and the pin table below it are
        // dropped.
        return 1;
    };
    if (Protected(0, 1, body)) return true;
    // Removes the error, so a failed push leaves the stack as it was.
    duk_pop(ctx_);
    return false;
}

bool DuktapeHeap::PushVariant(const VARIANT& value) noexcept {
    if (!Usable()) return false;
    if (value.vt == VT_DISPATCH && value.pdispVal != nullptr) {
        // An object of this very heap that went out as a dispatch returns as the original script
        // object, so the script sees the same identity. One from another heap gets a proxy like
        // any native object.
        auto* own = dynamic_cast<DuktapeObjectDispatch*>(value.pdispVal);
        if (own != nullptr && own->Heap() == this) return PushPinned(own->PinId());
        return PushDispatchProxy(*this, value.pdispVal);
    }
    // Values that need no allocation go on the stack directly once it has room; only texts need protection.
    if (value.vt != VT_BSTR && value.vt != VT_DISPATCH && duk_check_stack(ctx_, 1) != 0) {
        switch (value.vt) {
        case VT_NULL: duk_push_null(ctx_); return true;
        case VT_I2: duk_push_int(ctx_, value.iVal); return true;
        case VT_I4:
        case VT_INT: duk_push_int(ctx_, value.lVal); return true;
        case VT_UI4: duk_push_uint(ctx_, value.ulVal); return true;
        case VT_R8: duk_push_number(ctx_, value.dblVal); return true;
        case VT_BOOL: duk_push_boolean(ctx_, value.boolVal != VARIANT_FALSE); return true;
        default: duk_push_undefined(ctx_); return true;
        }
    }
    // The text is converted out here because a Duktape error may leave the body abruptly; the body
    // captures only plain pointers, which need no destructor.
    std::string text;
    if (value.vt == VT_BSTR) {
        try {
            // The length comes from the BSTR itself, so embedded null characters are kept.
            text = WideToCesu8(value.bstrVal, SysStringLen(value.bstrVal));
        } catch (...) {
            return false;
        }
    }
    const VARIANT* source = &value;
    const std::string* prepared = &text;
    // Repeats the simple types for the case that duk_check_stack found no room above; here the
    // failure to grow the stack is caught.
    auto body = [source, prepared](duk_context* ctx) -> duk_ret_t {
        switch (source->vt) {
        case VT_NULL: duk_push_null(ctx); break;
        case VT_I2: duk_push_int(ctx, source->iVal); break;
        case VT_I4:
        case VT_INT: duk_push_int(ctx, source->lVal); break;
        case VT_UI4: duk_push_uint(ctx, source->ulVal); break;
        case VT_R8: duk_push_number(ctx, source->dblVal); break;
        case VT_BOOL: duk_push_boolean(ctx, source->boolVal != VARIANT_FALSE); break;
        case VT_BSTR: duk_push_lstring(ctx, prepared->data(), prepared->size()); break;
        // Only a null dispatch gets this far, and the script sees null.
        case VT_DISPATCH: duk_push_null(ctx); break;
        default: duk_push_undefined(ctx); break;
        }
        return 1;
    };
    if (Protected(0, 1, body)) return true;
    duk_pop(ctx_);
    return false;
}

HRESULT DuktapeHeap::ToVariant(duk_idx_t index, VARIANT* out) noexcept {
    if (out == nullptr) return E_POINTER;
    // Makes the result VT_EMPTY first, so the failing paths below leave nothing for the caller to
    // clear.
    VariantInit(out);
    if (!Usable()) return E_UNEXPECTED;
    switch (duk_get_type(ctx_, index)) {
    case DUK_TYPE_NULL: out->vt = VT_NULL; return S_OK;
    case DUK_TYPE_BOOLEAN:
        out->vt = VT_BOOL;
        out->boolVal = duk_get_boolean(ctx_, index) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    case DUK_TYPE_NUMBER: {
        const double number = duk_get_number(ctx_, index);
        // An integral number in int32 range is an integer; anything else (fractions, -0, NaN) stays a double.
        const bool integral = std::isfinite(number) && std::trunc(number) == number &&
                              !(number == 0.0 && std::signbit(number)) &&
                              number >= std::numeric_limits<std::int32_t>::min() &&
                              number <= std::numeric_limits<std::int32_t>::max();
        // For example, 3.0 becomes VT_I4 with 3, while 2147483648, one above the int32 maximum,
        // stays VT_R8.
        if (integral) {
            out->vt = VT_I4;
            out->lVal = static_cast<std::int32_t>(number);
        } else {
            out->vt = VT_R8;
            out->dblVal = number;
        }
        return S_OK;
    }
    case DUK_TYPE_STRING: {
        duk_size_t length = 0;
        const char* bytes = duk_get_lstring(ctx_, index, &length);
        try {
            const std::wstring text = Cesu8ToWide(bytes, length);
            out->bstrVal = SysAllocStringLen(text.data(), static_cast<std::uint32_t>(text.size()));
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        // The type is set only after the allocation succeeded, so the VARIANT never claims a null
        // string from a failed one.
        if (out->bstrVal == nullptr) return E_OUTOFMEMORY;
        out->vt = VT_BSTR;
        return S_OK;
    }
    case DUK_TYPE_OBJECT: {
        // A proxy gives back the native object it wraps instead of a wrapper around a wrapper. The
        // AddRef is the VARIANT's own reference, which VariantClear releases.
        IDispatch* native = NativeDispatchOf(*this, index);
        if (native != nullptr) {
            native->AddRef();
            out->vt = VT_DISPATCH;
            out->pdispVal = native;
            return S_OK;
        }
        // A negative index counts from the top and would mean another value once something is
        // pushed, so it is made absolute first.
        const duk_idx_t absolute = duk_normalize_index(ctx_, index);
        auto push = [absolute](duk_context* ctx) -> duk_ret_t {
            duk_dup(ctx, absolute);
            return 1;
        };
        if (!Protected(0, 1, push)) {
            duk_pop(ctx_);
            return E_OUTOFMEMORY;
        }
        // Pin works on the top of the stack, hence the copy pushed above; the copy is popped
        // whether or not pinning worked.
        const std::uint32_t id = Pin();
        duk_pop(ctx_);
        if (id == 0) return E_OUTOFMEMORY;
        // shared_from_this needs the DuktapeHeap to be held by a shared_ptr, as the engine does
        // with make_shared. The new object's first reference passes to the VARIANT, so there is no
        // AddRef.
        auto* dispatch = new (std::nothrow) DuktapeObjectDispatch(shared_from_this(), id);
        if (dispatch == nullptr) {
            Unpin(id);
            return E_OUTOFMEMORY;
        }
        out->vt = VT_DISPATCH;
        out->pdispVal = dispatch;
        return S_OK;
    }
    // Undefined, and any other type not handled above, stays VT_EMPTY and counts as success.
    default: return S_OK;
    }
}

// Expects the error on top of the stack and removes it, so callers must not pop it themselves. A
// heap that is not usable is left alone.
void DuktapeHeap::ReportError() noexcept {
    if (!Usable()) return;
    const char* message = nullptr;
    const char* fileName = nullptr;
    duk_int_t lineNumber = 0;
    auto read = [&](duk_context* ctx) -> duk_ret_t {
        // [error] -> [error message fileName lineNumber]
        duk_dup(ctx, -1);
        // For an Error object the copy is replaced by its message; any other thrown value, as in
        // throw "x", is itself turned into text.
        if (duk_is_error(ctx, -1)) {
            duk_get_prop_string(ctx, -1, "message");
            duk_remove(ctx, -2);
        }
        duk_safe_to_string(ctx, -1);
        if (duk_is_object(ctx, -2)) {
            duk_get_prop_string(ctx, -2, "fileName");
            duk_get_prop_string(ctx, -3, "lineNumber");
        } else {
            duk_push_undefined(ctx);
            duk_push_undefined(ctx);
        }
        message = duk_get_string(ctx, -3);
        fileName = duk_get_string(ctx, -2);
        lineNumber = duk_get_int(ctx, -1);
        return 3;
    };
    if (!Protected(0, 3, read)) {
        // The three result slots are filled even on failure, so with the original error there are
        // four values to drop.
        duk_pop_n(ctx_, 4);
        return;
    }
    IActiveScriptError* error = nullptr;
    try {
        const std::wstring description = message != nullptr ? Cesu8ToWide(message, std::strlen(message)) : L"";
        const std::int64_t line = lineNumber > 0 ? lineNumber - 1 : -1;
        const std::wstring text =
            (line >= 0 && fileName != nullptr) ? SourceLine(fileName, static_cast<std::uint32_t>(line)) : L"";
        error = new DuktapeScriptError(description, line, text);
    } catch (...) {
        // Without memory for the report the site hears nothing; the script's call still fails.
        error = nullptr;
    }
    // The message and file name pointers belong to strings on the stack, so the pop waits until
    // both have been used. It comes before the site is called, so the site finds the stack without
    // these values.
    duk_pop_n(ctx_, 4);
    if (error == nullptr) return;
    if (site_) site_->OnScriptError(error);
    // Gives back the creator's reference; a site that keeps the error needs one of its own.
    error->Release();
}

std::string DuktapeHeap::RememberSource(const wchar_t* text) {
    // Texts are kept for the life of this object, and their order is their number: the first one
    // is "script1".
    sources_.emplace_back(text != nullptr ? text : L"");
    return "script" + std::to_string(sources_.size());
}

std::wstring DuktapeHeap::SourceLine(const std::string& fileName, std::uint32_t line) const {
    if (fileName.rfind("script", 0) != 0) return {};
    // Skips the six letters of "script": "script12" gives 12 and so sources_[11]. A name without
    // digits gives 0 and is refused.
    const std::size_t index = std::strtoul(fileName.c_str() + 6, nullptr, 10);
    if (index == 0 || index > sources_.size()) return {};
    const std::wstring& text = sources_[index - 1];
    std::size_t start = 0;
    for (std::uint32_t i = 0; i < line; ++i) {
        start = text.find(L'\n', start);
        if (start == std::wstring::npos) return {};
        ++start;
    }
    std::size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    // Drops the carriage return of a Windows line ending; the check on start keeps an empty line
    // from reading the character before it.
    if (end > start && text[end - 1] == L'\r') --end;
    return text.substr(start, end - start);
}

}  // namespace platform::duktape
