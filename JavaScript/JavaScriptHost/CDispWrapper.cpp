/*
 * Lets a COM caller use an invoker as an IDispatch object whose members are made up on demand.
 * GetIDsOfNames gives each new name an id and remembers it in names_; Invoke turns the id back
 * into the name, converts the arguments and waits for the invoker's answer. The object deletes
 * itself when its last reference is released.
 */
#include "JavaScript/JavaScriptHost/CDispWrapper.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/IScriptOperation.h"
#include "JavaScript/JavaScriptHost/IScriptOperationInvoker.h"
#include "JavaScript/JavaScriptHost/ScriptArguments.h"
#include "JavaScript/JavaScriptHost/ScriptVariableVariantHelpers.h"


namespace Corvane::Script {

using namespace platform;

CDispWrapper::CDispWrapper(std::shared_ptr<IScriptOperationInvoker> invoker) noexcept
    : invoker_(std::move(invoker)) {}

HRESULT CDispWrapper::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_INVALIDARG;
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
        *object = static_cast<IDispatch*>(this);
    } else if (iid == IID_IGetScriptOperationInvoker) {
        *object = static_cast<IGetScriptOperationInvoker*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

std::uint32_t CDispWrapper::AddRef() { return ++references_; }

std::uint32_t CDispWrapper::Release() {
    // The count is kept in a local because the members are gone after the delete.
    const std::uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
}

HRESULT CDispWrapper::GetTypeInfoCount(std::uint32_t*) { return E_NOTIMPL; }

HRESULT CDispWrapper::GetTypeInfo(std::uint32_t, LCID, ITypeInfo**) { return E_NOTIMPL; }

HRESULT CDispWrapper::GetIDsOfNames(REFIID, wchar_t** names, std::uint32_t count, LCID, DISPID* ids) {
    // One name per call: further names would stand for named arguments, which are not supported.
    if (count != 1) return E_NOTIMPL;
    if (names == nullptr || names[0] == nullptr || ids == nullptr) return E_INVALIDARG;
    const std::wstring name(names[0]);
    // A known name gets its earlier id back. The comparison is case-sensitive.
    for (const auto& [id, known] : names_) {
        if (known == name) {
            ids[0] = id;
            return S_OK;
        }
    }
    // lastId_ starts at 1, so the first new name gets 2 and the next 3.
    ids[0] = ++lastId_;
    names_.emplace(ids[0], name);
    return S_OK;
}

HRESULT CDispWrapper::Invoke(DISPID member, REFIID, LCID, std::uint16_t, DISPPARAMS* params, VARIANT* result,
                             EXCEPINFO*, std::uint32_t*) {
    const std::shared_ptr<IScriptOperationInvoker> invoker = GetInvoker();
    if (!invoker) return E_FAIL;
    const auto found = names_.find(member);
    // An id that was never given out, such as 0 for the default member, is passed on as an empty
    // name.
    const wchar_t* name = found != names_.end() ? found->second.c_str() : L"";
    const std::uint32_t count = params != nullptr ? params->cArgs : 0;
    ScriptArguments arguments(count);
    // With three arguments, i = 0 reads rgvarg[2] and i = 2 reads rgvarg[0].
    for (std::uint32_t i = 0; i < count; ++i) {
        // DISPPARAMS holds the last argument first.
        VariantToScriptVariable(params->rgvarg[count - 1 - i], arguments[i]);
    }
    ScriptVariable value;
    std::uint32_t waited = kScriptOperationFailed;
    if (!invoker->InvokeAndWait(name, count, arguments.Data(), value, waited)) {
        CORE_LOG(6, L"Failed to execute '%ls' with %d parameters.", name, static_cast<int>(count));
        return E_FAIL;
    }
    // The value is handed over even when the operation itself failed; only the return code tells
    // the two apart.
    if (result != nullptr) ScriptVariableToVariant(value, *result);
    return waited == kScriptOperationSucceeded ? S_OK : E_FAIL;
}

}  // namespace Corvane::Script
