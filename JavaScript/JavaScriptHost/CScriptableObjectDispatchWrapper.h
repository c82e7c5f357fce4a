#pragma once

#include "JavaScript/JavaScriptHost/IScriptableObject.h"
#include "platform/com/ComPtr.h"
#include "platform/com/IDispatch.h"

namespace Corvane::Script {

// An engine object as native code sees it: methods called by name through its IDispatch, on which it holds a
// reference.
class CScriptableObjectDispatchWrapper final : public IScriptableObject {
public:
    explicit CScriptableObjectDispatchWrapper(platform::IDispatch* dispatch) noexcept;
    bool Execute(const wchar_t* name, ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) override;
    platform::IDispatch* Dispatch() const noexcept { return dispatch_.Get(); }

private:
    platform::ComPtr<platform::IDispatch> dispatch_;
};

// Calls a method without arguments by name; the HRESULT of the lookup or the call.
platform::HRESULT CallDispatchMethod(platform::IDispatch& dispatch, const wchar_t* name, platform::VARIANT* result);

}  // namespace Corvane::Script
