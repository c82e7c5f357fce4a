#pragma once

#include "core_tech/outcome.h"
#include "platform/native/ProcessQuery.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace core_tech::v1 {

enum class group_membership : std::uint32_t { not_member = 0, deny_only = 1, disabled = 2, enabled = 3 };

struct wait_options {
    std::int64_t timeout = 0;  // milliseconds
    bool has_timeout = false;  // without it the wait is infinite
    std::uint32_t wake_mask = 0;
    bool wait_all = false;
    bool alertable = false;
    bool message_wait = false;
    bool input_available = false;
};

struct wait_result {
    std::uint8_t index = 0;  // 0 or 1: the handle; 2: input in the message wait
    bool abandoned = false;
    bool message = false;
};

outcome<std::uint32_t> query_code_integrity_options() noexcept;

outcome<group_membership> administrators_membership(const platform::TokenGroupsHeader* groups,
                                                    std::uint32_t length) noexcept;

namespace detail {
// Reads the token's groups into `stack` (512 bytes) or, when they do not fit, into `heap`; returns the record and
// its length.
inline constexpr std::size_t token_groups_stack_bytes = 512;
struct token_groups_view {
    const platform::TokenGroupsHeader* groups;
    std::uint32_t length;
};
outcome<token_groups_view> read_token_groups(platform::TokenHandle token, std::byte* stack,
                                             std::unique_ptr<std::byte[]>& heap) noexcept;
}  // namespace detail

// Calls `callback(groups, length)` with the token's TOKEN_GROUPS record; returns what it returns, or the error of
// reading the groups.
template <typename Callback>
auto with_token_groups(platform::TokenHandle token, Callback&& callback)
    -> std::invoke_result_t<Callback, const platform::TokenGroupsHeader*, std::uint32_t> {
    alignas(std::max_align_t) std::byte stack[detail::token_groups_stack_bytes] = {};
    std::unique_ptr<std::byte[]> heap;
    auto groups = detail::read_token_groups(token, stack, heap);
    if (!groups) return groups.error();
    return callback(groups->groups, groups->length);
}

outcome<wait_result> wait_for_objects(int first, int second, const wait_options& options) noexcept;

namespace detail {
// The count a wait_for_zero polls.
class counter_interface {
public:
    virtual ~counter_interface() = default;
    virtual std::int64_t current_count() const = 0;
};

// True when the counter reached zero, false after `timeout_ms` (measured on the unbiased interrupt clock).
bool wait_for_zero(const counter_interface& counter, std::int64_t timeout_ms) noexcept;

// The result of a wait's return value.
outcome<wait_result> map_wait_status(std::uint32_t value) noexcept;
}  // namespace detail

// The path of the file mapped at `address` in this process.
outcome<std::wstring> query_mapped_file_name(const void* address) noexcept;

template <typename Range>
std::wstring join_strings(const Range& views) {
    std::size_t total = 0;
    for (const auto& view : views) total += std::wstring_view(view).size();
    std::wstring result;
    result.reserve(total);
    for (const auto& view : views) result.append(std::wstring_view(view));
    return result;
}
inline std::wstring join_strings(std::initializer_list<std::wstring_view> views) {
    return join_strings<std::initializer_list<std::wstring_view>>(views);
}

bool is_win32_error(std::error_code code, std::uint32_t value) noexcept;

}  // namespace core_tech::v1
