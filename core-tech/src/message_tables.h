#pragma once

#include "core_tech/outcome.h"

#include <cstdint>
#include <string>

// The message texts of the error categories. Windows reads them from the message tables of system modules; here
// they come from small tables of our own that cover the codes this system meets.
namespace core_tech::v1::detail {

// The modules whose message tables the categories consult.
enum class message_module { system, winhttp, ntdll, wmiutils };

// The text of a value from a module's table, cleaned; the error {317 (message number not found), win32} when the
// table has none.
outcome<std::string> format_message(message_module module, std::uint32_t value);

// The message of a .NET runtime HRESULT (facility 0x13). No .NET message file exists on this platform: always the
// error {0xC0000034 (object name not found), ntstatus}, as when the .NET installation key is missing.
outcome<std::string> dotnet_message(std::uint32_t value) noexcept;

// One printable ASCII line: trailing control, DEL and non-ASCII bytes removed, the remaining ones made blanks.
std::string clean_message_text(std::string text);

// True exactly for the WMI status values.
bool is_wbem_status(std::uint32_t value) noexcept;

// The WMI module's text of a WMI status, or "unknown".
std::string wbem_message(std::uint32_t value);

inline constexpr std::uint32_t error_mr_mid_not_found = 317;

}  // namespace core_tech::v1::detail
