#pragma once

#include "core_tech/outcome.h"
#include "platform/core/UniqueFd.h"

#include <cstdint>
#include <string_view>

namespace core_tech::v1 {

// The kernel object type of a handle, by the type name the object query reports.
enum class handle_type : std::uint32_t {
    unknown = 0,
    file = 1,
    process = 2,
    thread = 3,
    key = 4,
    token = 5,
    event = 6,
    job = 7,
    io_completion = 8,
    directory = 10,
    symbolic_link = 11,
};

// Exact comparison, length included; unknown for any other name.
handle_type handle_type_from_name(std::string_view name) noexcept;

// How the handle is held; the one value the system uses gives a handle that child processes do not inherit.
enum class handle_behaviour : std::uint32_t { not_inheritable = 0, inheritable = 1 };

// OpenProcess, then proof that the handle is a process: any other object type is generic illegal_byte_sequence
// with the context entry "actual type"; an unreadable type is the query's error with the entry
// "open_process_safe" = "unknown handle type". The handle is closed on every failure.
outcome<platform::UniqueFd> open_process_safe(std::uint32_t process_id, std::uint32_t process_access_rights,
                                              handle_behaviour behaviour) noexcept;

namespace detail {
// The type check of open_process_safe on an open handle; the handle is closed on failure.
outcome<platform::UniqueFd> require_process_handle(platform::UniqueFd handle) noexcept;
}  // namespace detail

// A terminate handler for std::set_terminate that ends the process with fail_fast.
[[noreturn]] void fail_fast_on_terminate() noexcept;

}  // namespace core_tech::v1
