#pragma once

// The two sinks through which the core library reports assertions and errors. The log library defines them (with
// the log call); the core library only calls them.

#include "core_tech/assertion.h"
#include "core_tech/error_location.h"

#include <string>
#include <system_error>

// Logs the first failed assertion of the process and ends the process.
[[noreturn]] void core_assert_handler(const core_tech::v1::assertion_record* record, int kind);

// Logs an error report (value 0 is ignored). Never throws.
void core_report_error_ex(const std::error_code& error, const core_tech::v1::error_location& location,
                          const std::wstring& message) noexcept;
