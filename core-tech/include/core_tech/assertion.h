#pragma once

#include <cstdint>

namespace core_tech::v1 {

// A static record per assertion site; the assertion sink prints its fields.
struct assertion_record {
    const char* expression;
    const char* source_file;
    const char* function;  // may be empty
    std::int32_t line;
};

// Kinds passed with a record to the assertion sink.
inline constexpr std::int32_t assertion_kind_strict_report = 1;  // a strict error report without an error
inline constexpr std::int32_t assertion_kind_wrapper = 2;        // report_assertion

// Reports a failed assertion (the first of the process reaches the assertion sink) and ends the process.
[[noreturn]] void report_assertion(const assertion_record* record) noexcept;

}  // namespace core_tech::v1
