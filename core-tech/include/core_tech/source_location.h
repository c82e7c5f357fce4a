#pragma once

#include <cstdint>

namespace core_tech::v1 {

// Where something happened in the source: the standard source location's fields, made from the compiler's
// built-ins so that every compiler the build uses (including the fuzzing one) supports it.
struct source_location {
    std::uint32_t line = 0;
    std::uint32_t column = 0;  // 0 where the compiler does not tell
    const char* file_name = "";
    const char* function_name = "";

#if defined(__has_builtin)
#if __has_builtin(__builtin_COLUMN)
#define CORE_TECH_SOURCE_COLUMN __builtin_COLUMN()
#endif
#endif
#if !defined(CORE_TECH_SOURCE_COLUMN)
#define CORE_TECH_SOURCE_COLUMN 0
#endif
    // The caller's location when used as a default argument.
    static constexpr source_location current(std::uint32_t line = __builtin_LINE(),
                                             std::uint32_t column = CORE_TECH_SOURCE_COLUMN,
                                             const char* file_name = __builtin_FILE(),
                                             const char* function_name = __builtin_FUNCTION()) noexcept {
        return {line, column, file_name, function_name};
    }
#undef CORE_TECH_SOURCE_COLUMN
};

}  // namespace core_tech::v1
