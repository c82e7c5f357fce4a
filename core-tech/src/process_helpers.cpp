#include "core_tech/process_helpers.h"

#include "core_tech/dynamic_api.h"
#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/hybrid_buffer.h"
#include "core_tech/lazy_import.h"
#include "core_tech/time_identity.h"
#include "platform/core/LastError.h"
#include "platform/native/KernelObject.h"
#include "platform/native/Wait.h"

#include <atomic>
#include <chrono>
#include <cstring>

namespace core_tech::v1 {
namespace {

constexpr std::uint32_t max_timeout = 0xFFFFFFFEu;
constexpr std::uint32_t mwmo_waitall = 1;
constexpr std::uint32_t mwmo_alertable = 2;
constexpr std::uint32_t mwmo_inputavailable = 4;
constexpr std::uint32_t error_mod_not_found = 126;
constexpr std::size_t mapped_name_start_characters = 260;
// A mapped path longer than any path the system can name is not a path; stop growing there.
constexpr std::size_t mapped_name_max_characters = 32767;

// The 8-byte identifier authority {0,0,0,0,0,5}, then 32 and 544: BUILTIN\Administrators.
constexpr std::uint8_t administrators_sid[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};

bool sid_lies_within(const std::uint8_t* sid, const std::uint8_t* begin, const std::uint8_t* end) {
    if (sid < begin || sid + 8 > end) return false;
    return sid + 8 + 4u * sid[1] <= end;
}

using message_wait_fn = std::uint32_t (*)(std::uint32_t count, const int* handles, std::uint32_t milliseconds,
                                          std::uint32_t wake_mask, std::uint32_t flags);

lazy_import message_wait_import{L"user32.dll", 10, "MsgWaitForMultipleObjectsEx", {0}, {0}};

// No module here exports a message wait (there is no window-message queue); the resolution fails once and keeps
// its error, as a missing export would.
message_wait_fn resolve_message_wait(std::uint32_t& error) noexcept {
    std::uintptr_t state = message_wait_import.state.load(std::memory_order_acquire);
    if (state == 0) {
        message_wait_import.error.store(error_mod_not_found, std::memory_order_relaxed);
        std::uintptr_t expected = 0;
        message_wait_import.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
        state = message_wait_import.state.load(std::memory_order_acquire);
    }
    if (state == 1) {
        error = message_wait_import.error.load(std::memory_order_relaxed);
        return nullptr;
    }
    return reinterpret_cast<message_wait_fn>(state);
}

std::uint64_t unbiased_now() noexcept { return interrupt_time_now(interrupt_time_unbiased | interrupt_time_precise); }

}  // namespace

outcome<std::uint32_t> query_code_integrity_options() noexcept {
    const auto query = detail::api_function<detail::api_id::NtQuerySystemInformation>();
    if (query == nullptr) return make_ntstatus_error(platform::STATUS_NOT_IMPLEMENTED);
    platform::SystemCodeIntegrityInfo information{sizeof(platform::SystemCodeIntegrityInfo), 0};
    const platform::NTSTATUS status =
        query(platform::SystemCodeIntegrityInformation, &information, sizeof(information), nullptr);
    if (platform::NtError(status)) return make_ntstatus_error(status);
    return information.CodeIntegrityOptions;
}

namespace detail {

outcome<token_groups_view> read_token_groups(platform::TokenHandle token, std::byte* stack,
                                             std::unique_ptr<std::byte[]>& heap) noexcept {
    std::uint32_t needed = 0;
    if (platform::GetTokenInformation(token, platform::TokenGroups, stack, token_groups_stack_bytes, &needed)) {
        return token_groups_view{reinterpret_cast<const platform::TokenGroupsHeader*>(stack), needed};
    }
    if (platform::GetLastError() != platform::ERROR_INSUFFICIENT_BUFFER) {
        return make_win32_error(platform::GetLastError());
    }
    heap.reset(new (std::nothrow) std::byte[needed]);
    if (!heap) return make_generic_error(std::errc::not_enough_memory);
    if (!platform::GetTokenInformation(token, platform::TokenGroups, heap.get(), needed, &needed)) {
        return make_win32_error(platform::GetLastError());
    }
    return token_groups_view{reinterpret_cast<const platform::TokenGroupsHeader*>(heap.get()), needed};
}

}  // namespace detail

outcome<group_membership> administrators_membership(const platform::TokenGroupsHeader* groups,
                                                    std::uint32_t length) noexcept {
    if (groups == nullptr || length < sizeof(std::uint32_t)) return group_membership::not_member;
    const auto* begin = reinterpret_cast<const std::uint8_t*>(groups);
    const auto* end = begin + length;
    const std::size_t entries_offset = offsetof(platform::TokenGroupsHeader, Groups);
    // The record says how many entries it has; never read past the bytes it came with.
    const std::size_t fitting = length < entries_offset ? 0 : (length - entries_offset) / sizeof(platform::SidAndAttributes);
    const std::size_t count = groups->GroupCount < fitting ? groups->GroupCount : fitting;
    for (std::size_t i = 0; i < count; ++i) {
        platform::SidAndAttributes entry;
        std::memcpy(&entry, begin + entries_offset + i * sizeof(entry), sizeof(entry));
        const auto* sid = static_cast<const std::uint8_t*>(entry.Sid);
        if (!sid_lies_within(sid, begin, end)) continue;
        if (8u + 4u * sid[1] != sizeof(administrators_sid) ||
            std::memcmp(sid, administrators_sid, sizeof(administrators_sid)) != 0) {
            continue;
        }
        if ((entry.Attributes & platform::SE_GROUP_USE_FOR_DENY_ONLY) != 0) return group_membership::deny_only;
        if ((entry.Attributes & platform::SE_GROUP_ENABLED) != 0) return group_membership::enabled;
        return group_membership::disabled;
    }
    return group_membership::not_member;
}

namespace detail {

outcome<wait_result> map_wait_status(std::uint32_t value) noexcept {
    if (value == platform::WAIT_FAILED) {
        const std::error_code error = make_error_from_last_error();
        return error.category() == std::generic_category() ? make_generic_error(std::errc::io_error) : error;
    }
    if (value == platform::WAIT_IO_COMPLETION) return make_generic_error(std::errc::interrupted);
    if (value == platform::WAIT_ABANDONED_0 || value == platform::WAIT_ABANDONED_0 + 1) {
        return wait_result{static_cast<std::uint8_t>(value - platform::WAIT_ABANDONED_0), true, false};
    }
    if (value == platform::WAIT_TIMEOUT) return make_generic_error(std::errc::timed_out);
    return wait_result{static_cast<std::uint8_t>(value & 0xFF), false, value == 2};
}

bool wait_for_zero(const counter_interface& counter, std::int64_t timeout_ms) noexcept {
    const std::uint64_t start = unbiased_now();
    if (counter.current_count() == 0) return true;
    const std::uint64_t limit = timeout_ms <= 0 ? 0 : static_cast<std::uint64_t>(timeout_ms) * 10000u;
    for (std::uint64_t check = 0;; ++check) {
        if (check % 10 != 0) {
            platform::SwitchToThread();
        } else {
            const std::uint64_t elapsed = unbiased_now() - start;
            if (elapsed >= limit) return false;
            const std::uint32_t pause = elapsed <= 100000000u ? 1 : (elapsed <= 300000000u ? 100 : 200);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause);
            while (std::chrono::steady_clock::now() < deadline) platform::Sleep(pause);
        }
        if (counter.current_count() == 0) return true;
    }
}

}  // namespace detail

outcome<wait_result> wait_for_objects(int first, int second, const wait_options& options) noexcept {
    std::uint32_t timeout = platform::INFINITE;
    if (options.has_timeout) {
        if (options.timeout < 0 || options.timeout > static_cast<std::int64_t>(max_timeout)) {
            return make_generic_error(std::errc::invalid_argument);
        }
        timeout = static_cast<std::uint32_t>(options.timeout);
    }
    const int handles[2] = {first, second};
    if (!options.message_wait) {
        return detail::map_wait_status(
            platform::WaitForMultipleObjectsEx(2, handles, options.wait_all, timeout, options.alertable));
    }
    std::uint32_t resolve_error = 0;
    const message_wait_fn message_wait = resolve_message_wait(resolve_error);
    // A message wait that cannot be resolved is a failure of its own, never a wait status.
    if (message_wait == nullptr) return make_win32_error(resolve_error != 0 ? resolve_error : error_mod_not_found);
    std::uint32_t flags = 0;
    if (options.input_available) flags |= mwmo_inputavailable;
    if (options.alertable) flags |= mwmo_alertable;
    if (options.wait_all) flags |= mwmo_waitall;
    return detail::map_wait_status(message_wait(2, handles, timeout, options.wake_mask, flags));
}

outcome<std::wstring> query_mapped_file_name(const void* address) noexcept {
    try {
        const auto query = detail::api_function<detail::api_id::NtQueryVirtualMemory>();
        if (query == nullptr) return make_ntstatus_error(platform::STATUS_NOT_IMPLEMENTED);
        constexpr std::size_t header_characters = sizeof(platform::UnicodeString) / sizeof(wchar_t);
        hybrid_buffer<mapped_name_start_characters + header_characters, wchar_t> buffer;
        std::size_t n = mapped_name_start_characters + header_characters;
        while (true) {
            const std::size_t bytes = n * sizeof(wchar_t);
            wchar_t* data = buffer.reserve(bytes, std::nothrow);
            if (data == nullptr) throw std::bad_alloc();
            std::memset(data, 0, 8);
            const platform::NTSTATUS status =
                query(platform::kCurrentProcessHandle, address, platform::MemoryMappedFilenameInformation, data, bytes,
                      nullptr);
            if (status == platform::STATUS_BUFFER_OVERFLOW) {
                if (n >= mapped_name_max_characters + header_characters) {
                    return make_generic_error(std::errc::value_too_large);
                }
                n = n <= 1 ? 2 : n * 3 / 2;
                if (n > mapped_name_max_characters + header_characters) n = mapped_name_max_characters + header_characters;
                continue;
            }
            if (platform::NtError(status)) return make_ntstatus_error(status);
            platform::UnicodeString header;
            std::memcpy(static_cast<void*>(&header), data, sizeof(header));
            return std::wstring(header.Buffer, header.Length / sizeof(wchar_t));
        }
    } catch (...) {
        return make_error_from_current_exception();
    }
}

bool is_win32_error(std::error_code code, std::uint32_t value) noexcept {
    return code.category() == win32_category() && static_cast<std::uint32_t>(code.value()) == value;
}

}  // namespace core_tech::v1
