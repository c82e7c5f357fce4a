/*
 * Declares a script-facing wrapper around one CContentUpdate held by value, so that object lives
 * and dies with the plug-in. Scripts reach it through the bound methods, while C++ code can seed
 * it through SetVariable, which is not in the table of script names.
 */
#pragma once

#include "AnalyticsCore/Content/CContentUpdate.h"
#include "JavaScript/JavaScriptHost/PluginObject.h"

#include <array>

namespace Orlix::Analytics {

// "xmlUpdate": content updates through an XML engine of the plug-in's own (see CContentUpdate).
class CDPXPlugin final : public Corvane::Script::PluginObject {
public:
    // The updater is handed to update_; the default passes null on to it.
    explicit CDPXPlugin(Corvane::Script::IScriptEnvironmentFactory& factory,
                        std::shared_ptr<internal::IUpdateWrapper> updater = nullptr);

    std::wstring GetName() override { return CContentUpdate::kName; }
    std::wstring GetVersion() override { return CContentUpdate::kVersion; }

    void Set(Corvane::Script::ScriptVariable& result, std::uint32_t argc, Corvane::Script::ScriptVariable* argv);
    void Get(Corvane::Script::ScriptVariable& result, std::uint32_t argc, Corvane::Script::ScriptVariable* argv);
    // Expects two strings and a boolean; the result is a boolean.
    void Initialize(Corvane::Script::ScriptVariable& result, std::uint32_t argc, Corvane::Script::ScriptVariable* argv);
    void Update(Corvane::Script::ScriptVariable& result, std::uint32_t argc, Corvane::Script::ScriptVariable* argv);

    // The engine's copy of values at creation.
    bool SetVariable(const std::wstring& name, const std::wstring& value) { return update_.SetVariable(name, value); }

private:
    static const std::array<Corvane::Script::Binding<CDPXPlugin>, 4> kBindings;

    CContentUpdate update_;
};

}  // namespace Orlix::Analytics
