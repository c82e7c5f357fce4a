#pragma once

#include "JavaScript/JavaScriptHost/PluginObjectWrapper.h"

#include <array>
#include <string>

namespace Corvane::Script {

// The base of every plug-in: a bound object with a name and a version, and the three methods every plug-in has.
class PluginObject : public PluginObjectWrapper {
public:
    template <class Own>
    PluginObject(std::shared_ptr<SharedContext> context, std::span<const Binding<Own>> own)
        : PluginObjectWrapper(std::move(context), std::span<const Binding<PluginObject>>(kCommonBindings), own) {}
    ~PluginObject() override;

    virtual std::wstring GetName() = 0;
    virtual std::wstring GetVersion() = 0;

    void ScriptGetName(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void ScriptGetVersion(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void ScriptGetLastErrorMessage(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);

private:
    static const std::array<Binding<PluginObject>, 3> kCommonBindings;
};

// Sets `result` to a copy of the text (cleared first). Throws std::bad_alloc.
void SetStringResult(ScriptVariable& result, const std::wstring& text);

}  // namespace Corvane::Script
