#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace XMLUpdater::v3 {

// One value of an HKLM key: its bytes when it is REG_BINARY, its text (without terminators) when it is REG_SZ, its
// number when it is REG_DWORD. Empty when the key or value is missing or of another type.
std::optional<std::vector<std::uint8_t>> ReadMachineBinarySetting(const wchar_t* key, const wchar_t* name) noexcept;
std::optional<std::wstring> ReadMachineStringSetting(const wchar_t* key, const wchar_t* name) noexcept;
std::optional<std::uint32_t> ReadMachineDwordSetting(const wchar_t* key, const wchar_t* name) noexcept;

}  // namespace XMLUpdater::v3
