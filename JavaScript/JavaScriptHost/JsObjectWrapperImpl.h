#pragma once

#include "JavaScript/JavaScriptHost/CommonObjectWrapperImpl.h"

namespace Corvane::Script::internal {

// The engine half of a plain script object held by native code: its methods are the script object's.
class JsObjectWrapperImpl final : public CommonObjectWrapperImpl {
public:
    using CommonObjectWrapperImpl::CommonObjectWrapperImpl;
    bool Execute(const wchar_t* name, ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) override;
    void AddBinding(const wchar_t* name, NativeMethod function) override;
};

}  // namespace Corvane::Script::internal
