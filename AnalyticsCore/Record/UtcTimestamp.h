#pragma once

#include <cstdint>
#include <string>

namespace Orlix::Analytics {

// Seconds since 1970-01-01 UTC as "%Y-%m-%d %TZ" (2026-03-01 09:05:07Z). False, with `text` untouched, for
// negative seconds and years past 9999.
bool FormatUtcSeconds(std::int64_t seconds, std::wstring& text);

// The system clock, truncated to whole seconds, formatted as above; empty when it cannot be.
std::wstring FormatUtcTimestamp();

}  // namespace Orlix::Analytics
