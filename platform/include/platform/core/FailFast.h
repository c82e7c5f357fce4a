#pragma once

#include <cstdint>

// Ending the process at once: the stand-in for the processor's fast-fail interrupt and RaiseFailFastException.
//
// Windows knows two forms: the fast-fail interrupt with a code (7, FAST_FAIL_FATAL_APP_EXIT) and, on processors
// without it, the non-continuable exception STATUS_FAIL_FAST_EXCEPTION (0xC0000602) raised at a failure address.
// Both end the process without running destructors, exception handlers or exit handlers. Here both become the
// same thing: one line "fail-fast: code 0x<code> at 0x<address>" on stderr (written with write(2), no heap, no
// locks), then SIGABRT with its default action restored and unblocked, so no handler of the program (nor of a
// sanitizer or test framework) runs and the process ends with the abort status (and a core dump where enabled).
// The code only tells the two forms apart in that line.
namespace platform {

inline constexpr std::uint32_t FAST_FAIL_FATAL_APP_EXIT = 7;

[[noreturn]] void FailFast(std::uint32_t code, const void* failureAddress) noexcept;

}  // namespace platform
