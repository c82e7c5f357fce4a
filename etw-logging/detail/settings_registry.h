#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core_tech/outcome.h"
#include "core_tech/unique_key.h"

// Registry access of the logging settings: keys by native path below "\Registry\Machine" (hive 0) or the calling
// user's hive (hive 1), always the 64-bit view, names compared case-insensitively. Nothing here logs except where
// a helper says so.
namespace etw_logging::v1::settings_registry {

core_tech::v1::outcome<core_tech::v1::unique_key> open_settings_root(std::uint32_t access, std::uint8_t hive) noexcept;

core_tech::v1::outcome<std::uint32_t> read_settings_dword(std::uint8_t hive, std::wstring_view key_path,
                                                          std::wstring_view value_name) noexcept;
// Only REG_QWORD data of exactly 8 bytes: no data gives bad_message, another size message_size, another type
// wrong_protocol_type (all generic).
core_tech::v1::outcome<std::int64_t> read_settings_qword(std::uint8_t hive, std::wstring_view key_path,
                                                         std::wstring_view value_name) noexcept;
// REG_SZ or REG_EXPAND_SZ (not expanded).
core_tech::v1::outcome<std::wstring> read_settings_string(std::uint8_t hive, std::wstring_view key_path,
                                                          std::wstring_view value_name) noexcept;

// Creates the key path (volatile when asked); logs a newly created key and logs and swallows a failure.
void create_settings_key(std::uint8_t hive, std::wstring_view key_path, bool is_volatile) noexcept;

std::error_code write_settings_qword(std::uint8_t hive, std::wstring_view key_path, std::wstring_view value_name,
                                     std::int64_t value) noexcept;

}  // namespace etw_logging::v1::settings_registry
