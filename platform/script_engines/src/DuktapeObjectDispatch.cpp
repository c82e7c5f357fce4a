/*
 * Lets native code read, write and call a pinned script value through IDispatch. A named member
 * needs GetIDsOfNames first, since Invoke accepts only ids this object handed out, or 0 for the
 * value itself. Both push the pinned value on the heap's stack and run the Duktape work inside
 * Protected, while StackLevel restores the stack on whichever return is taken.
 */
#include "DuktapeObjectDispatch.h"

#include "Cesu8.h"
#include "DuktapeHeap.h"

namespace platform::duktape {
namespace {

constexpr DISPID kDispidValue = 0;

// Puts the value stack back to where a call found it.
class StackLevel {
public:
    explicit StackLevel(duk_context* ctx) noexcept : ctx_(ctx), top_(duk_get_top(ctx)) {}
    // Setting the saved top drops operands, results and whatever a step that returned early left
    // behind.
    ~StackLevel() { duk_set_top(ctx_, top_); }
    StackLevel(const StackLevel&) = delete;
    StackLevel& operator=(const StackLevel&) = delete;

private:
    duk_context* ctx_;
    duk_idx_t top_;
};

}  // namespace

DuktapeObjectDispatch::DuktapeObjectDispatch(std::shared_ptr<DuktapeHeap> heap, std::uint32_t pin) noexcept
    : heap_(std::move(heap)), pin_(pin) {}

// The last Release may come on another thread; Unpin then puts the work off for the heap's own.
// Sharing heap_ keeps the DuktapeHeap object there for this call even after Destroy.
DuktapeObjectDispatch::~DuktapeObjectDispatch() { heap_->Unpin(pin_); }

HRESULT DuktapeObjectDispatch::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
        AddRef();
        *object = static_cast<IDispatch*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

std::uint32_t DuktapeObjectDispatch::AddRef() { return ++references_; }

std::uint32_t DuktapeObjectDispatch::Release() {
    // The count is kept in a local because members are gone after the delete.
    const std::uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
}

HRESULT DuktapeObjectDispatch::GetTypeInfoCount(std::uint32_t*) { return E_NOTIMPL; }

HRESULT DuktapeObjectDispatch::GetTypeInfo(std::uint32_t, LCID, ITypeInfo**) { return E_NOTIMPL; }

HRESULT DuktapeObjectDispatch::GetIDsOfNames(REFIID, wchar_t** names, std::uint32_t count, LCID, DISPID* ids) {
    if (names == nullptr || ids == nullptr) return E_POINTER;
    if (count != 1) return E_NOTIMPL;
    if (!heap_->Usable()) return E_UNEXPECTED;
    const std::wstring name = names[0] != nullptr ? names[0] : L"";
    // A name found once is answered from the map without asking the object again, so its id stays
    // the same even if the property is deleted later.
    if (const auto it = ids_.find(name); it != ids_.end()) {
        ids[0] = it->second;
        return S_OK;
    }
    const std::string key = WideToCesu8(name.data(), name.size());
    duk_context* ctx = heap_->Context();
    StackLevel level(ctx);
    if (!heap_->PushPinned(pin_)) return E_OUTOFMEMORY;
    bool present = false;
    // The key lives outside the body, since an error's longjmp would skip the destructor of a
    // string made inside. The object test comes first because the property test throws on a
    // primitive.
    auto body = [&key, &present](duk_context* c) -> duk_ret_t {
        present = duk_is_object(c, -1) && duk_has_prop_lstring(c, -1, key.data(), key.size());
        return 0;
    };
    if (!heap_->Protected(0, 0, body) || !present) {
        ids[0] = DISPID_UNKNOWN;
        return DISP_E_UNKNOWNNAME;
    }
    names_.push_back(key);
    // The id is the count after the push: the first name gets 1, which leaves 0 free for the value
    // itself, and Invoke reads names_[id - 1].
    const auto id = static_cast<DISPID>(names_.size());
    ids_.emplace(name, id);
    ids[0] = id;
    return S_OK;
}

HRESULT DuktapeObjectDispatch::Invoke(DISPID member, REFIID, LCID, std::uint16_t flags, DISPPARAMS* params,
                                      VARIANT* result, EXCEPINFO*, std::uint32_t*) {
    if (result != nullptr) VariantInit(result);
    if (!heap_->Usable()) return E_UNEXPECTED;
    const std::string* name = nullptr;
    if (member != kDispidValue) {
        if (member < 1 || static_cast<std::size_t>(member) > names_.size()) return DISP_E_MEMBERNOTFOUND;
        name = &names_[static_cast<std::size_t>(member) - 1];
    }
    DISPPARAMS none;
    if (params == nullptr) params = &none;
    StackLevel level(heap_->Context());
    return CallOnStack(flags, params, result, name);
}

HRESULT DuktapeObjectDispatch::CallOnStack(std::uint16_t flags, DISPPARAMS* params, VARIANT* result,
                                           const std::string* name) {
    duk_context* ctx = heap_->Context();
    if (!heap_->PushPinned(pin_)) return E_OUTOFMEMORY;  // [object]
    auto member = [name](duk_context* c) -> duk_ret_t {
        if (name == nullptr) {
            // With no name the object is duplicated, so it serves both as the function and as its
            // own `this`.
            duk_dup(c, -1);
        } else {
            duk_get_prop_lstring(c, -1, name->data(), name->size());
        }
        return 1;
    };
    if (!heap_->Protected(0, 1, member)) {
        heap_->ReportError();
        return DISP_E_EXCEPTION;
    }  // [object value]
    if ((flags & DISPATCH_PROPERTYPUT) != 0 && name != nullptr && params->cArgs >= 1) {
        if (!heap_->PushVariant(params->rgvarg[0])) return E_OUTOFMEMORY;
        auto put = [name](duk_context* c) -> duk_ret_t {
            // The stack is [object old new] here, so -3 is the object.
            duk_put_prop_lstring(c, -3, name->data(), name->size());
            return 0;
        };
        if (!heap_->Protected(0, 0, put)) {
            heap_->ReportError();
            return DISP_E_EXCEPTION;
        }
        return S_OK;
    }
    if (!duk_is_callable(ctx, -1)) {
        // A value that is no function can only be read, so arguments for it are refused.
        if (params->cArgs != 0) return DISP_E_MEMBERNOTFOUND;
        return result != nullptr ? heap_->ToVariant(-1, result) : S_OK;
    }
    duk_swap(ctx, -1, -2);  // [function this]
    // rgvarg holds the arguments last first, so counting down pushes them in call order: with two,
    // rgvarg[1] goes before rgvarg[0].
    for (std::uint32_t i = params->cArgs; i > 0; --i) {
        if (!heap_->PushVariant(params->rgvarg[i - 1])) return E_OUTOFMEMORY;
    }
    const auto argc = static_cast<duk_idx_t>(params->cArgs);
    auto call = [argc](duk_context* c) -> duk_ret_t {
        duk_call_method(c, argc);
        return 1;
    };
    // The 2 stands for the function and `this`, which the result or the error replaces along with
    // the arguments.
    if (!heap_->Protected(argc + 2, 1, call)) {
        heap_->ReportError();
        return DISP_E_EXCEPTION;
    }
    return result != nullptr ? heap_->ToVariant(-1, result) : S_OK;
}

}  // namespace platform::duktape
