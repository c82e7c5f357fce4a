#pragma once

#include <cstdint>
#include <system_error>

// The library's error categories and helpers that make error codes in them.
//
// Eight categories, each one object for the life of the process, named:
//   "winhttp" (HTTP stack errors), "bin_json" (binary-JSON reader), "time_utils" (ISO-8601 parser),
//   "registry error" (conditions that registry codes compare equal to), "wmi error" (WMI status codes),
//   "win32" (Win32 errors and HRESULTs), "ntstatus" (NTSTATUS values), "cabinet" (cabinet reader errors).
// Every message is one line of printable ASCII. The objects are constant-initialised, so they exist before any
// code of the program runs and are never destroyed.
namespace core_tech::v1 {

// Base of the library's categories: the name lives inside the object (at most 31 characters).
class error_category : public std::error_category {
public:
    const char* name() const noexcept final { return name_; }

protected:
    constexpr explicit error_category(const char* name) noexcept : name_{} {
        for (std::size_t i = 0; i + 1 < sizeof(name_) && name[i] != '\0'; ++i) name_[i] = name[i];
    }
    ~error_category() override = default;

private:
    char name_[32];
};

const std::error_category& winhttp_category() noexcept;
const std::error_category& bin_json_category() noexcept;
const std::error_category& time_utils_category() noexcept;
const std::error_category& registry_error_category() noexcept;
const std::error_category& wmi_error_category() noexcept;
const std::error_category& win32_category() noexcept;
const std::error_category& ntstatus_category() noexcept;
const std::error_category& cabinet_category() noexcept;

// Conditions of the "registry error" category: a registry code (win32 or ntstatus) compares equal to
// not_found for 0xC0000034 (object name not found) or 0xC000017C (key deleted), and to deleted for 0xC000017C.
enum class registry_condition : int { none = 0, not_found = 1, deleted = 2 };
std::error_condition make_error_condition(registry_condition condition) noexcept;

// Error codes in the library's categories. Values are carried as the 32-bit patterns Windows uses, so an
// NTSTATUS such as 0xC0000034 is a negative int inside the code.
inline std::error_code make_win32_error(std::uint32_t error_or_hresult) noexcept {
    return {static_cast<int>(error_or_hresult), win32_category()};
}
inline std::error_code make_ntstatus_error(std::int32_t status) noexcept { return {status, ntstatus_category()}; }
inline std::error_code make_ntstatus_error(std::uint32_t status) noexcept {
    return {static_cast<int>(status), ntstatus_category()};
}
inline std::error_code make_generic_error(std::errc value) noexcept {
    return {static_cast<int>(value), std::generic_category()};
}
inline std::error_code make_generic_error(int errc_value) noexcept { return {errc_value, std::generic_category()}; }
// Success: {0, system category}.
inline std::error_code success_code() noexcept { return {0, std::system_category()}; }

// The error a failed platform call left behind: the thread's last Win32 error in the win32 category, else its last
// NT status in the ntstatus category, else generic 101 (no error was recorded).
std::error_code make_error_from_last_error() noexcept;

}  // namespace core_tech::v1

template <>
struct std::is_error_condition_enum<core_tech::v1::registry_condition> : std::true_type {};
