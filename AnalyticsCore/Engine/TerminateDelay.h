#pragma once

#include <chrono>
#include <string_view>

namespace Orlix::Analytics {

// The drain delay when "Analytics.ScriptHost.Terminate.Delay" holds no number: the constructor's own value.
inline constexpr std::chrono::seconds kDefaultTerminateDelay{5};
// The longest Stop waits for the script thread to work off its queue, whatever the setting says; the installer's
// "30000" (meant as milliseconds, read as seconds) would otherwise hold the exit for hours.
inline constexpr std::chrono::seconds kMaximumTerminateDelay{30};

// Reads the drain delay as decimal seconds without throwing: leading blanks and a '+' are skipped and trailing
// text is ignored, as the standard conversion does. Text without a number logs a warning and gives the default;
// any number above the maximum, however long, gives the maximum.
std::chrono::milliseconds ParseTerminateDelay(std::wstring_view text);

}  // namespace Orlix::Analytics
