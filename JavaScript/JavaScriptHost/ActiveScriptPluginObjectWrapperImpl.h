#pragma once

#include "JavaScript/JavaScriptHost/PluginObjectWrapperImpl.h"

#include <string>
#include <string_view>
#include <unordered_map>

namespace Corvane::Script::internal {

// The name-table half: the engine's object layer calls bound methods by name. A failed call keeps its text for
// "GetLastErrorMessage" until the next call of another method.
class ActiveScriptPluginObjectWrapperImpl final : public PluginObjectWrapperImpl {
public:
    explicit ActiveScriptPluginObjectWrapperImpl(IScriptHost* host) noexcept : host_(host) {}

    bool Execute(const wchar_t* name, ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) override;
    void AddBinding(const wchar_t* name, NativeMethod function) override;
    JsValueRef GetJsValue() override;
    IScriptHost* GetHost() override { return host_; }
    bool IsBound() override { return true; }
    void Bind(std::shared_ptr<ScriptableOperationObject> self) override;
    void AddEngineReference() override {}
    void ReleaseEngineReference() override {}

private:
    // Looked up by the caller's name in place, without a copy.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::wstring_view name) const noexcept { return std::hash<std::wstring_view>{}(name); }
    };
    std::unordered_map<std::wstring, NativeMethod, NameHash, std::equal_to<>> bindings_;
    IScriptHost* host_;
};

}  // namespace Corvane::Script::internal
