#pragma once

#include <cstdint>
#include <system_error>

// The settings-service client's own result codes, carried in error codes of the category "ctpframework".
namespace ctp {

namespace framework_error {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t exception = static_cast<std::int32_t>(0x80000000u);
inline constexpr std::int32_t unknown_exception = static_cast<std::int32_t>(0x80000001u);
inline constexpr std::int32_t argument_count = static_cast<std::int32_t>(0x80000002u);
inline constexpr std::int32_t invalid_argument = static_cast<std::int32_t>(0x80000003u);
inline constexpr std::int32_t not_implemented = static_cast<std::int32_t>(0x80000004u);
inline constexpr std::int32_t not_ready = static_cast<std::int32_t>(0x80000005u);
inline constexpr std::int32_t not_found = static_cast<std::int32_t>(0x80000006u);
inline constexpr std::int32_t invalid_data = static_cast<std::int32_t>(0x80000007u);
inline constexpr std::int32_t out_of_range = static_cast<std::int32_t>(0x80000008u);
inline constexpr std::int32_t not_available = static_cast<std::int32_t>(0x80000009u);
inline constexpr std::int32_t access_denied = static_cast<std::int32_t>(0x8000000Au);
inline constexpr std::int32_t version_mismatch = static_cast<std::int32_t>(0x8000000Bu);
inline constexpr std::int32_t external_failure = static_cast<std::int32_t>(0x8000000Cu);
inline constexpr std::int32_t out_of_memory = static_cast<std::int32_t>(0x8000000Du);
inline constexpr std::int32_t timed_out = static_cast<std::int32_t>(0x8000000Eu);
inline constexpr std::int32_t symlink_detected = static_cast<std::int32_t>(0x8000000Fu);
inline constexpr std::int32_t unknown = 0x7FFFFFFF;
}  // namespace framework_error

class framework_err_category final : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int code) const override;
};

// The one instance of the process.
const std::error_category& framework_category() noexcept;

inline std::error_code to_error_code(std::int32_t code) noexcept { return {code, framework_category()}; }

namespace detail {
// An error of any category as a framework code; unlisted errors are reported and become framework_error::unknown.
std::int32_t to_framework_error(std::error_code error) noexcept;
}  // namespace detail

}  // namespace ctp
