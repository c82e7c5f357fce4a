#pragma once

#include "JavaScript/JavaScriptHost/CommonObjectWrapperImpl.h"

namespace Corvane::Script::internal {

// The engine half of a native object that is no plug-in, seen by scripts as an empty object: nothing to call.
class ScriptableObjectWrapperImpl final : public CommonObjectWrapperImpl {
public:
    using CommonObjectWrapperImpl::CommonObjectWrapperImpl;
    bool Execute(const wchar_t* name, ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) override;
    void AddBinding(const wchar_t* name, NativeMethod function) override;
};

}  // namespace Corvane::Script::internal
