#pragma once

#include "JavaScript/JavaScriptHost/PluginObject.h"

#include <array>
#include <string>

namespace Corvane::Script {

// The "system" plug-in: known folders, GUIDs, the user's country, the platform, file versions and file work. It runs
// as root: paths come from scripts, so no link on the way to a file is ever followed.
class CSystemPlugin final : public PluginObject {
public:
    explicit CSystemPlugin(IScriptEnvironmentFactory& factory);

    std::wstring GetName() override { return L"System Plugin"; }
    std::wstring GetVersion() override { return L"6"; }

    void GetKnownFolder(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void CreateGUID(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void GetGeo(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void ReadFile(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void GetPlatform(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void GetFileVersion(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void LaunchProcess(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void GetProcessStatus(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void WaitForProcess(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void Move(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void DeleteFile(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void DeleteFolder(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void WriteFile(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);

    // The flag bits of a "Move" options value (an integer, or words joined by '|').
    static std::uint32_t MoveFlags(const ScriptVariable* options);
    // Writes the text as UTF-8, replacing the whole file; a Win32 code.
    static std::uint32_t WriteFileContent(const wchar_t* path, const wchar_t* content, std::size_t length);

private:
    static const std::array<Binding<CSystemPlugin>, 13> kBindings;
};

}  // namespace Corvane::Script
