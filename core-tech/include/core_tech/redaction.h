#pragma once

#include <string_view>

namespace core_tech::v1 {

inline constexpr std::wstring_view redacted_text = L"[REDACTED]";

// Whether values of a setting of this name stay out of logs: its lower-cased name contains "cloudcfg.cache:" or
// "oobe".
bool is_sensitive_name(std::wstring_view name) noexcept;
// The value as a log line may show it: "[REDACTED]" for a sensitive name, else the value itself.
std::wstring_view loggable_value(std::wstring_view name, std::wstring_view value) noexcept;

}  // namespace core_tech::v1
