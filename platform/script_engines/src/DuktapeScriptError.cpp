/*
 * Answers a script site's questions about one error from texts stored at construction, so it needs
 * nothing of the heap that raised it. Each text it returns is a new BSTR that the caller frees.
 */
#include "DuktapeScriptError.h"

namespace platform::duktape {

DuktapeScriptError::DuktapeScriptError(std::wstring description, std::int64_t line, std::wstring lineText)
    : description_(std::move(description)), line_(line), lineText_(std::move(lineText)) {}

HRESULT DuktapeScriptError::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IActiveScriptError) {
        AddRef();
        *object = static_cast<IActiveScriptError*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

std::uint32_t DuktapeScriptError::AddRef() { return ++references_; }

std::uint32_t DuktapeScriptError::Release() {
    const std::uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
}

HRESULT DuktapeScriptError::GetExceptionInfo(EXCEPINFO* info) {
    if (info == nullptr) return E_POINTER;
    *info = EXCEPINFO{};
    info->bstrSource = SysAllocString(L"Duktape");
    info->bstrDescription =
        SysAllocStringLen(description_.data(), static_cast<std::uint32_t>(description_.size()));
    // The code is the same for every error; only the description tells them apart.
    info->scode = E_FAIL;
    return S_OK;
}

HRESULT DuktapeScriptError::GetSourcePosition(std::uint32_t* context, std::uint32_t* line, std::int32_t* column) {
    // An error without a line refuses the whole position and leaves the outputs untouched.
    if (line_ < 0) return E_FAIL;
    if (context != nullptr) *context = 0;
    if (line != nullptr) *line = static_cast<std::uint32_t>(line_);
    // Duktape keeps no column.
    if (column != nullptr) *column = 0;
    return S_OK;
}

HRESULT DuktapeScriptError::GetSourceLineText(BSTR* text) {
    if (text == nullptr) return E_POINTER;
    *text = SysAllocStringLen(lineText_.data(), static_cast<std::uint32_t>(lineText_.size()));
    // An empty line text still gives an allocated, empty BSTR, so null means only that memory ran
    // out.
    return *text != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace platform::duktape
