#pragma once

#include <optional>
#include <string>

namespace InstallCore {

// The program REGISTER runs in the place of the system's library registrar: an absolute path in the machine
// setting HKLM\SOFTWARE\Corvane\XMLUpdater, value "RegistrarProgram" (REG_SZ; only root can write the machine
// store).
class RegistrarSetting {
public:
    static constexpr const wchar_t* kKey = L"SOFTWARE\\Corvane\\XMLUpdater";
    static constexpr const wchar_t* kValue = L"RegistrarProgram";

    // Nothing when the value is missing, empty, not text or not an absolute path.
    static std::optional<std::wstring> Program();
};

}  // namespace InstallCore
