#include "DuktapeDispatchProxy.h"

#include "Cesu8.h"
#include "DuktapeHeap.h"

#include "platform/com/UniqueVariant.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace platform::duktape {
namespace {

constexpr LCID kUserDefaultLocale = 0x400;

// Pushes an Error with the text (protected: on failure the error of that failure is on top instead).
void PushError(DuktapeHeap& heap, duk_errcode_t code, const std::string& text) noexcept {
    auto body = [code, &text](duk_context* ctx) -> duk_ret_t {
        duk_push_error_object(ctx, code, "%s", text.c_str());
        return 1;
    };
    heap.Protected(0, 1, body);
}

class BridgeDepth {
public:
    explicit BridgeDepth(DuktapeHeap& heap) noexcept : heap_(heap) { ++heap_.bridgeDepth; }
    ~BridgeDepth() { --heap_.bridgeDepth; }
    BridgeDepth(const BridgeDepth&) = delete;
    BridgeDepth& operator=(const BridgeDepth&) = delete;

private:
    DuktapeHeap& heap_;
};

// The method's name, read only where it is needed (an unknown id, an error text).
struct MethodName {
    const char* text = nullptr;
    duk_size_t length = 0;
};

// The native half of a call from a script: the arguments at [first, first + count) go to the method `id` (looked
// up by name when unknown). Leaves the result (1) or an error (-1) on top; never throws and never lets Duktape
// unwind this frame.
template <typename NameOf>
duk_ret_t CallNative(duk_context* ctx, IDispatch* dispatch, DISPID id, NameOf nameOf, duk_idx_t first,
                     duk_idx_t count) noexcept {
    DuktapeHeap& heap = DuktapeHeap::Of(ctx);
    if (dispatch == nullptr) {
        PushError(heap, DUK_ERR_TYPE_ERROR, "The native object is no longer available");
        return -1;
    }
    if (heap.bridgeDepth >= kMaxBridgeDepth) {
        PushError(heap, DUK_ERR_RANGE_ERROR, "Too much recursion through native calls");
        return -1;
    }
    BridgeDepth depth(heap);
    try {
        // Most calls pass a few arguments: those need no allocation.
        constexpr duk_idx_t kInline = 8;
        VARIANT inlineArguments[kInline];
        std::vector<VARIANT> moreArguments(count > kInline ? static_cast<std::size_t>(count) : 0);
        VARIANT* arguments = count > kInline ? moreArguments.data() : inlineArguments;
        duk_idx_t converted = 0;
        struct Clearer {
            VARIANT* values;
            duk_idx_t& count;
            ~Clearer() {
                for (duk_idx_t i = 0; i < count; ++i) VariantClear(&values[i]);
            }
        } clearer{arguments, converted};
        for (duk_idx_t i = 0; i < count; ++i) {
            // Reverse order, as DISPPARAMS holds them.
            VARIANT& slot = arguments[count - 1 - i];
            const HRESULT hr = heap.ToVariant(first + i, &slot);
            if (Failed(hr)) {
                // Clear what was converted so far: the slots from count - i on.
                for (duk_idx_t j = count - i; j < count; ++j) VariantClear(&arguments[j]);
                PushError(heap, DUK_ERR_ERROR, "An argument could not be passed to native code");
                return -1;
            }
        }
        converted = count;
        DISPPARAMS params;
        params.rgvarg = count > 0 ? arguments : nullptr;
        params.cArgs = static_cast<std::uint32_t>(count);
        HRESULT hr = S_OK;
        if (id == DISPID_UNKNOWN) {
            const MethodName name = nameOf();
            std::wstring method = Cesu8ToWide(name.text, name.length);
            wchar_t* names[] = {method.data()};
            hr = dispatch->GetIDsOfNames(IID{}, names, 1, kUserDefaultLocale, &id);
        }
        UniqueVariant result;
        if (Succeeded(hr)) {
            hr = dispatch->Invoke(id, IID{}, kUserDefaultLocale, DISPATCH_METHOD, &params, result.Put(), nullptr,
                                  nullptr);
        }
        if (Failed(hr)) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
            const MethodName name = nameOf();
            const std::string utf8(name.text != nullptr ? name.text : "", name.length);
            PushError(heap, DUK_ERR_ERROR, "Native method '" + utf8 + "' failed (" + code + ")");
            return -1;
        }
        if (!heap.PushVariant(result.Get())) {
            PushError(heap, DUK_ERR_ERROR, "The native result could not be passed to the script");
            return -1;
        }
        return 1;
    } catch (...) {
        PushError(heap, DUK_ERR_ERROR, "Native call failed");
        return -1;
    }
}

DISPID LookUpId(IDispatch* dispatch, const char* name, duk_size_t length) noexcept {
    try {
        std::wstring method = Cesu8ToWide(name, length);
        wchar_t* names[] = {method.data()};
        DISPID id = DISPID_UNKNOWN;
        if (Failed(dispatch->GetIDsOfNames(IID{}, names, 1, kUserDefaultLocale, &id))) return DISPID_UNKNOWN;
        return id;
    } catch (...) {
        return DISPID_UNKNOWN;
    }
}

// The target keeps its IDispatch in a fixed buffer of one pointer (Duktape never moves a fixed buffer's bytes), so
// that the methods of the target can reach it without a property lookup; null once the target was finalized.
IDispatch** DispatchCellOfTarget(duk_context* ctx, duk_idx_t target) {
    duk_get_prop_string(ctx, target, kHiddenDispatch);
    duk_size_t size = 0;
    void* cell = duk_get_buffer(ctx, -1, &size);
    duk_pop(ctx);
    return size == sizeof(IDispatch*) ? static_cast<IDispatch**>(cell) : nullptr;
}

IDispatch* DispatchOfTarget(duk_context* ctx, duk_idx_t target) {
    IDispatch** cell = DispatchCellOfTarget(ctx, target);
    return cell != nullptr ? *cell : nullptr;
}

// What a forwarding function knows of its method, in a fixed buffer on the function: the target's IDispatch cell,
// the method's id (DISPID_UNKNOWN until the first call looked it up; ids stay fixed for an object) and, after this
// header, the method's name.
struct MethodRecord {
    IDispatch** dispatch;
    DISPID id;
};

// The record on the function: what the function calls when it has no slot in the heap's table.
duk_ret_t ForwardCallByRecord(duk_context* ctx, duk_idx_t argc) {
    duk_push_current_function(ctx);
    duk_get_prop_string(ctx, argc, kHiddenMethodRecord);  // [args function record]
    duk_size_t size = 0;
    auto* bytes = static_cast<char*>(duk_get_buffer(ctx, -1, &size));
    duk_pop_2(ctx);  // the function, which keeps the record, stays reachable from the call
    if (bytes == nullptr || size < sizeof(MethodRecord)) return duk_error(ctx, DUK_ERR_TYPE_ERROR, "not a method");
    auto* record = reinterpret_cast<MethodRecord*>(bytes);
    const MethodName name{bytes + sizeof(MethodRecord), size - sizeof(MethodRecord)};
    IDispatch* dispatch = record->dispatch != nullptr ? *record->dispatch : nullptr;
    if (record->id == DISPID_UNKNOWN && dispatch != nullptr) record->id = LookUpId(dispatch, name.text, name.length);
    if (CallNative(ctx, dispatch, record->id, [name] { return name; }, 0, argc) < 0) return duk_throw(ctx);
    return 1;
}

duk_ret_t ForwardCall(duk_context* ctx) {
    const duk_idx_t argc = duk_get_top(ctx);
    MethodSlot* slot = DuktapeHeap::Of(ctx).methods.Find(duk_get_current_magic(ctx));
    if (slot == nullptr) return ForwardCallByRecord(ctx, argc);
    const MethodName name{slot->name.data(), slot->name.size()};
    IDispatch* dispatch = slot->dispatch != nullptr ? *slot->dispatch : nullptr;
    if (slot->id == DISPID_UNKNOWN && dispatch != nullptr) slot->id = LookUpId(dispatch, name.text, name.length);
    // The slot stays put during the call: only the function's finalizer gives it back.
    if (CallNative(ctx, dispatch, slot->id, [name] { return name; }, 0, argc) < 0) return duk_throw(ctx);
    return 1;
}

// Gives the function's slot back; should a script finalizer keep the function, it goes on through its record.
duk_ret_t FinalizeMethod(duk_context* ctx) {
    const duk_int_t magic = duk_get_magic(ctx, 0);
    if (magic == DuktapeMethodTable::kNoSlot) return 0;
    duk_set_magic(ctx, 0, DuktapeMethodTable::kNoSlot);
    DuktapeHeap::Of(ctx).methods.Remove(magic);
    return 0;
}

// get(target, key, receiver)
duk_ret_t GetTrap(duk_context* ctx) {
    if (!duk_is_string(ctx, 1) || duk_is_symbol(ctx, 1)) {
        duk_dup(ctx, 1);
        duk_get_prop(ctx, 0);
        return 1;
    }
    duk_get_prop_string(ctx, 0, kHiddenMethodCache);  // [target key receiver cache]
    duk_dup(ctx, 1);
    duk_get_prop(ctx, 3);
    if (duk_is_function(ctx, -1)) return 1;
    duk_pop(ctx);
    duk_push_c_function(ctx, &ForwardCall, DUK_VARARGS);
    duk_dup(ctx, 0);
    duk_put_prop_string(ctx, -2, kHiddenMethodTarget);  // keeps the target, and so its cell, alive
    duk_size_t length = 0;
    const char* name = duk_get_lstring(ctx, 1, &length);
    auto* bytes = static_cast<char*>(duk_push_fixed_buffer(ctx, sizeof(MethodRecord) + length));
    auto* record = reinterpret_cast<MethodRecord*>(bytes);
    record->dispatch = DispatchCellOfTarget(ctx, 0);
    record->id = DISPID_UNKNOWN;
    if (length > 0) std::memcpy(bytes + sizeof(MethodRecord), name, length);
    duk_put_prop_string(ctx, -2, kHiddenMethodRecord);
    duk_int_t magic = DuktapeMethodTable::kNoSlot;
    try {
        magic = DuktapeHeap::Of(ctx).methods.Add(record->dispatch, std::string(name, length));
    } catch (...) {
        // Without memory for a slot the function calls through its record.
    }
    duk_set_magic(ctx, -1, magic);
    if (magic != DuktapeMethodTable::kNoSlot) {
        duk_push_c_function(ctx, &FinalizeMethod, 1);
        duk_set_finalizer(ctx, -2);
    }
    duk_dup(ctx, 1);
    duk_dup(ctx, -2);
    duk_put_prop(ctx, 3);
    return 1;
}

// set(target, key, value, receiver)
duk_ret_t SetTrap(duk_context* ctx) {
    if (!duk_is_string(ctx, 1) || duk_is_symbol(ctx, 1)) {
        duk_dup(ctx, 1);
        duk_dup(ctx, 2);
        duk_put_prop(ctx, 0);
        duk_push_true(ctx);
        return 1;
    }
    IDispatch* dispatch = DispatchOfTarget(ctx, 0);
    auto nameOf = [ctx] {
        MethodName name;
        name.text = duk_get_lstring(ctx, 1, &name.length);
        return name;
    };
    if (CallNative(ctx, dispatch, DISPID_UNKNOWN, nameOf, 2, 1) < 0) return duk_throw(ctx);
    duk_push_true(ctx);
    return 1;
}

void ReleaseDispatch(IDispatch* dispatch) noexcept {
    try {
        dispatch->Release();
    } catch (...) {
        // Called from finalisers, where nothing may leave; platform has no log to tell.
    }
}

duk_ret_t FinalizeTarget(duk_context* ctx) {
    IDispatch** cell = DispatchCellOfTarget(ctx, 0);
    IDispatch* dispatch = cell != nullptr ? *cell : nullptr;
    if (dispatch == nullptr) return 0;
    *cell = nullptr;
    ReleaseDispatch(dispatch);
    return 0;
}

}  // namespace

void PushProxyHandler(duk_context* ctx) {
    duk_push_object(ctx);
    duk_push_c_function(ctx, &GetTrap, 3);
    duk_put_prop_string(ctx, -2, "get");
    duk_push_c_function(ctx, &SetTrap, 4);
    duk_put_prop_string(ctx, -2, "set");
}

bool PushDispatchProxy(DuktapeHeap& heap, IDispatch* dispatch) noexcept {
    dispatch->AddRef();
    bool owned = false;
    auto body = [dispatch, &owned](duk_context* ctx) -> duk_ret_t {
        duk_push_object(ctx);
        duk_push_object(ctx);
        duk_put_prop_string(ctx, -2, kHiddenMethodCache);
        duk_push_c_function(ctx, &FinalizeTarget, 1);
        duk_set_finalizer(ctx, -2);
        *static_cast<IDispatch**>(duk_push_fixed_buffer(ctx, sizeof(IDispatch*))) = dispatch;
        duk_put_prop_string(ctx, -2, kHiddenDispatch);
        owned = true;
        duk_push_heap_stash(ctx);
        duk_get_prop_string(ctx, -1, kHiddenProxyHandler);
        duk_remove(ctx, -2);
        duk_push_proxy(ctx, 0);
        return 1;
    };
    const bool pushed = heap.Protected(0, 1, body);
    if (!owned) ReleaseDispatch(dispatch);
    if (!pushed) duk_pop(heap.Context());
    return pushed;
}

IDispatch* NativeDispatchOf(DuktapeHeap& heap, duk_idx_t index) noexcept {
    IDispatch* dispatch = nullptr;
    const duk_idx_t absolute = duk_normalize_index(heap.Context(), index);
    auto body = [absolute, &dispatch](duk_context* ctx) -> duk_ret_t {
        if (duk_is_object(ctx, absolute)) dispatch = DispatchOfTarget(ctx, absolute);
        return 0;
    };
    if (!heap.Protected(0, 0, body)) return nullptr;
    return dispatch;
}

}  // namespace platform::duktape
