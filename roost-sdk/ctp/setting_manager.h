#pragma once

#include "roost-sdk/ctp/framework_error.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace ctp::framework::v1 {

// Setting kinds.
inline constexpr std::uint32_t setting_kind_none = 0;
inline constexpr std::uint32_t setting_kind_uint64 = 1;
inline constexpr std::uint32_t setting_kind_text = 2;

// Receives a setting's bytes: asked for room for N bytes, it answers where they go and how many fit.
class setting_value {
public:
    virtual ~setting_value() = default;
    virtual std::pair<void*, std::size_t> make_room(std::size_t bytes) = 0;
};

template <typename T>
struct setting_result {
    std::error_code error;
    T value;
};

// Product settings kept by the settings service.
class setting_manager {
public:
    virtual ~setting_manager() = default;
    // Framework codes. The module and the time-out are not used: the wait follows the calling thread's.
    virtual std::int32_t get_setting(const void* module, std::wstring_view name, std::uint32_t kind,
                                     setting_value& value, std::int32_t timeout) = 0;
    virtual std::int32_t set_setting(const void* module, std::wstring_view name, std::uint32_t kind,
                                     std::uint64_t options, std::span<const std::uint8_t> data) = 0;

    // The setting as text; the string is returned whatever the code.
    setting_result<std::wstring> get_wstring(std::wstring_view name, std::uint32_t unused = 0);
    std::error_code remove(std::wstring_view name, std::uint64_t options);
    std::error_code set_string(std::wstring_view name, std::wstring_view text, std::uint64_t options);
};

}  // namespace ctp::framework::v1
