#pragma once

#include "JavaScript/JavaScriptHost/PluginObject.h"
#include "core-tech-mini/Registry/CObfuscatedRegKey.h"
#include "core-tech-mini/Registry/CRegKey.h"
#include "core_tech/registry_monitor.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>

namespace Corvane::Script {

// The "registry" plug-in: one open key per object, string and DWORD values in plain or scrambled form, and the
// machine's setup image state kept current by a change monitor. Scrambled values are a compatibility format, not
// protection: they must never hold secrets.
class CRegistryPlugin final : public PluginObject {
public:
    // Empty key objects are made here. Throws when the machine hive cannot be opened.
    explicit CRegistryPlugin(IScriptEnvironmentFactory& factory,
                             std::shared_ptr<CoreTech_mini::CRegKey> plainKey = {},
                             std::shared_ptr<CoreTech_mini::CObfuscatedRegKey> obfuscatedKey = {});
    ~CRegistryPlugin() override;

    std::wstring GetName() override { return L"Registry Plugin"; }
    std::wstring GetVersion() override { return L"1"; }
    virtual std::shared_ptr<CoreTech_mini::CRegKey> GetRegKey(bool obfuscated);

    void OpenReg(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void OpenReg32(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void OpenReg64(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void CreateReg(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void CreateReg32(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void CreateReg64(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void QueryValue(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void SetValue(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);

private:
    void OpenOrCreate(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv, bool create,
                      platform::REGSAM access);
    platform::LSTATUS ReadValue(const wchar_t* name, bool obfuscated, ScriptVariable& result);
    void SetUpImageState();
    bool OnImageStateChanged();

    static const std::array<Binding<CRegistryPlugin>, 8> kBindings;
    std::shared_ptr<CoreTech_mini::CRegKey> plainKey_;
    std::shared_ptr<CoreTech_mini::CObfuscatedRegKey> obfuscatedKey_;
    std::wstring imageState_;
    std::unique_ptr<core_tech::v1::registry::change_monitor> monitor_;
    std::mutex stateMutex_;
    core_tech::v1::registry::change_monitor::subscription subscription_;
};

}  // namespace Corvane::Script
