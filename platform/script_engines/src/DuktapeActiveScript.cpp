/*
 * Compiles script text as soon as it is parsed and runs it at once or later, depending on the
 * engine's state. ParseScriptText turns the text into a function pinned in the DuktapeHeap; a
 * started or connected engine passes the pin straight to Run, otherwise it waits in pending_ until
 * SetScriptState starts the engine and RunPending works through the list in order. SetScriptSite
 * or InitNew must come first, since they create the heap. After Close, parsing, state changes and
 * InitNew return E_UNEXPECTED.
 */
#include "DuktapeActiveScript.h"

#include "Cesu8.h"
#include "DuktapeHeap.h"
#include "DuktapeObjectDispatch.h"

#include <cwchar>
#include <new>
#include <string>

namespace platform::duktape {

DuktapeActiveScript::~DuktapeActiveScript() { Close(); }

HRESULT DuktapeActiveScript::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // IUnknown has to give the same pointer on each query, and with three interface bases the cast
    // must pick one of them, here IActiveScript.
    if (iid == IID_IUnknown || iid == IID_IActiveScript) {
        *object = static_cast<IActiveScript*>(this);
    } else if (iid == IID_IActiveScriptParse32) {
        *object = static_cast<IActiveScriptParse32*>(this);
    } else if (iid == IID_IActiveScriptGarbageCollector) {
        *object = static_cast<IActiveScriptGarbageCollector*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

std::uint32_t DuktapeActiveScript::AddRef() { return ++references_; }

std::uint32_t DuktapeActiveScript::Release() {
    // The count is copied because the member is gone after delete. It starts at 1, so the creator
    // owns the first reference.
    const std::uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
}

HRESULT DuktapeActiveScript::SetScriptSite(IActiveScriptSite* site) {
    if (site == nullptr) return E_POINTER;
    if (site_) return E_UNEXPECTED;
    // The heap may already exist, because InitNew and SetScriptSite can come in either order.
    if (!heap_) {
        heap_ = std::make_shared<DuktapeHeap>();
        if (!heap_->Usable()) return E_OUTOFMEMORY;
    }
    site_ = ComPtr<IActiveScriptSite>::Share(site);
    heap_->SetSite(site_);
    if (state_ == SCRIPTSTATE_UNINITIALIZED) state_ = SCRIPTSTATE_INITIALIZED;
    return S_OK;
}

HRESULT DuktapeActiveScript::InitNew() {
    if (state_ == SCRIPTSTATE_CLOSED) return E_UNEXPECTED;
    if (!heap_) {
        heap_ = std::make_shared<DuktapeHeap>();
        if (!heap_->Usable()) return E_OUTOFMEMORY;
    }
    if (state_ == SCRIPTSTATE_UNINITIALIZED) state_ = SCRIPTSTATE_INITIALIZED;
    return S_OK;
}

HRESULT DuktapeActiveScript::ParseScriptText(const wchar_t* code, const wchar_t*, IUnknown*, const wchar_t*,
                                             std::uint32_t, std::uint32_t, std::uint32_t, VARIANT* result,
                                             EXCEPINFO*) {
    if (result != nullptr) VariantInit(result);
    if (!heap_ || !heap_->Usable() || state_ == SCRIPTSTATE_CLOSED) return E_UNEXPECTED;
    std::string text;
    std::string fileName;
    try {
        // A null code counts as an empty script. Both strings are built before the protected call,
        // so a C++ exception ends here and does not pass through Duktape.
        text = WideToCesu8(code != nullptr ? code : L"", code != nullptr ? std::wcslen(code) : 0);
        // The source is stored before compiling so that ReportError can quote the offending line
        // of a syntax error.
        fileName = heap_->RememberSource(code);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    duk_context* ctx = heap_->Context();
    auto compile = [&text, &fileName](duk_context* c) -> duk_ret_t {
        duk_push_lstring(c, text.data(), text.size());
        duk_push_lstring(c, fileName.data(), fileName.size());
        // Takes the text and the file name off the stack and leaves the compiled function, not yet
        // run. The name, such as "script1", is what later leads an error back to its source.
        duk_compile(c, 0);
        return 1;
    };
    if (!heap_->Protected(0, 1, compile)) {
        // ReportError also takes the error off the stack, so there is no pop on this path.
        heap_->ReportError();
        return OLESCRIPT_E_SYNTAX;
    }
    // Pin reads the value on top of the stack, so the pop must come after it. The pin keeps the
    // function reachable once it has left the stack.
    const std::uint32_t pin = heap_->Pin();
    duk_pop(ctx);
    if (pin == 0) return E_OUTOFMEMORY;
    if (Running()) return Run(pin);
    pending_.push_back(pin);
    return S_OK;
}

// Uses up the pin whatever the outcome; callers must not unpin it again.
HRESULT DuktapeActiveScript::Run(std::uint32_t pin) {
    if (!heap_->PushPinned(pin)) {
        heap_->Unpin(pin);
        return E_OUTOFMEMORY;
    }
    // The function is on the stack now, which keeps it alive for the call.
    heap_->Unpin(pin);
    auto call = [](duk_context* c) -> duk_ret_t {
        duk_call(c, 0);
        return 1;
    };
    if (heap_->Site() != nullptr) heap_->Site()->OnEnterScript();
    // The function is the one value taken, and its result or the error is the one value left. The
    // result is dropped; an error is reported before OnLeaveScript.
    const bool ran = heap_->Protected(1, 1, call);
    if (ran) {
        duk_pop(heap_->Context());
    } else {
        heap_->ReportError();
    }
    if (heap_->Site() != nullptr) heap_->Site()->OnLeaveScript();
    return ran ? S_OK : DISP_E_EXCEPTION;
}

HRESULT DuktapeActiveScript::RunPending() {
    std::vector<std::uint32_t> pending;
    // The list is emptied first because a running script can re-enter the engine: a nested
    // RunPending then finds nothing to run twice, and the loop's vector cannot change under it.
    pending.swap(pending_);
    HRESULT outcome = S_OK;
    for (const std::uint32_t pin : pending) {
        // The first failure stops the rest. With three pins and an error in the second, the third
        // is only unpinned and the caller gets DISP_E_EXCEPTION.
        if (Succeeded(outcome)) {
            outcome = Run(pin);
        } else {
            heap_->Unpin(pin);
        }
    }
    return outcome;
}

HRESULT DuktapeActiveScript::SetScriptState(SCRIPTSTATE state) {
    if (state_ == SCRIPTSTATE_CLOSED) return E_UNEXPECTED;
    switch (state) {
    case SCRIPTSTATE_STARTED:
    case SCRIPTSTATE_CONNECTED:
        if (!heap_ || !heap_->Usable()) return E_UNEXPECTED;
        // Set before the site and the scripts are called, so text they parse meanwhile runs at
        // once. The state stays even when a pending script fails and that failure is returned.
        state_ = state;
        if (site_) site_->OnStateChange(state);
        return RunPending();
    case SCRIPTSTATE_DISCONNECTED:
    case SCRIPTSTATE_INITIALIZED:
        state_ = state;
        if (site_) site_->OnStateChange(state);
        return S_OK;
    case SCRIPTSTATE_CLOSED: return Close();
    default: return E_INVALIDARG;
    }
}

HRESULT DuktapeActiveScript::GetScriptState(SCRIPTSTATE* state) {
    if (state == nullptr) return E_POINTER;
    *state = state_;
    return S_OK;
}

HRESULT DuktapeActiveScript::Close() {
    if (state_ == SCRIPTSTATE_CLOSED) return S_OK;
    // No unpinning is needed: the pinned functions go with the heap.
    pending_.clear();
    // Set before anything is released, so a nested Close returns at once.
    state_ = SCRIPTSTATE_CLOSED;
    ComPtr<IActiveScriptSite> site = std::move(site_);
    // Destroys the Duktape heap explicitly, since script dispatches handed out earlier may still
    // share the DuktapeHeap object.
    if (heap_) heap_->Destroy();
    if (site) site->OnStateChange(SCRIPTSTATE_CLOSED);
    return S_OK;
}

HRESULT DuktapeActiveScript::GetScriptDispatch(const wchar_t* itemName, IDispatch** dispatch) {
    if (dispatch == nullptr) return E_POINTER;
    *dispatch = nullptr;
    // Only the global object can be had; a null or empty name asks for it.
    if (itemName != nullptr && itemName[0] != L'\0') return E_INVALIDARG;
    if (!heap_ || !heap_->Usable()) return E_UNEXPECTED;
    auto global = [](duk_context* c) -> duk_ret_t {
        duk_push_global_object(c);
        return 1;
    };
    if (!heap_->Protected(0, 1, global)) {
        duk_pop(heap_->Context());
        return E_OUTOFMEMORY;
    }
    const std::uint32_t pin = heap_->Pin();
    duk_pop(heap_->Context());
    if (pin == 0) return E_OUTOFMEMORY;
    *dispatch = new (std::nothrow) DuktapeObjectDispatch(heap_, pin);
    if (*dispatch == nullptr) {
        // No dispatch exists to own the pin, so it is given back here.
        heap_->Unpin(pin);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT DuktapeActiveScript::InterruptScriptThread(std::uint32_t, const EXCEPINFO*, std::uint32_t) {
    // Scripts run only on the calling thread, so nothing runs while this is called.
    return S_OK;
}

HRESULT DuktapeActiveScript::CollectGarbage(std::int32_t) {
    if (!heap_ || !heap_->Usable()) return E_UNEXPECTED;
    // Values released on other threads are unpinned first, so that this collection can free them.
    heap_->UnpinDeferred();
    // Twice: objects freed by the first pass's finalizers go in the second.
    duk_gc(heap_->Context(), 0);
    duk_gc(heap_->Context(), 0);
    return S_OK;
}

}  // namespace platform::duktape
