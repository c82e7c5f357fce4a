#pragma once

#include <string_view>

namespace Orlix::Analytics {

// The text of telemetry_mac_core.avsc, embedded at build time: an array of "telemetry_mac_core" records.
std::string_view TelemetrySchemaText() noexcept;

}  // namespace Orlix::Analytics
