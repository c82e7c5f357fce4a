#pragma once

#include <atomic>
#include <cstdint>

// The process-wide echo switch: whether log lines are also sent to the debugger output. Shared by the trace
// provider and the self-log, which both count their messages here so the setting is re-read only on the first
// message of the process and then on every 1024th.
namespace etw_logging::v1 {

// Bit 63: the last value read for the switch; bits 0 to 62: messages that consulted it.
extern std::atomic<std::uint64_t> echo_state;

// Reads the setting, stores it in bit 63 of echo_state and returns it.
bool refresh_echo_ods() noexcept;

// One message's step: counts it and answers the switch, re-reading it when the count's low 10 bits were zero.
bool echo_enabled_for_message() noexcept;

}  // namespace etw_logging::v1
