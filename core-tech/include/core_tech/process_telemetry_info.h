#pragma once

// The telemetry identity record of a process: who started it, when, from which image and with which command line.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core_tech/outcome.h"
#include "platform/native/NtStatus.h"

namespace core_tech::v1 {

// Owns the block the SID pointer and the texts point into; moving it keeps them valid, copying is not allowed.
class process_telemetry_info {
public:
    process_telemetry_info() = default;
    process_telemetry_info(process_telemetry_info&& other) noexcept;
    process_telemetry_info& operator=(process_telemetry_info&& other) noexcept;
    process_telemetry_info(const process_telemetry_info&) = delete;
    process_telemetry_info& operator=(const process_telemetry_info&) = delete;
    ~process_telemetry_info() = default;

    std::uint32_t process_id = 0;
    std::uint64_t process_start_key = 0;
    std::uint64_t create_time = 0;  // 100-nanosecond units since 1601-01-01 UTC
    std::uint64_t create_interrupt_time = 0;
    std::uint64_t create_unbiased_interrupt_time = 0;
    std::uint64_t process_sequence_number = 0;
    std::uint64_t session_create_time = 0;
    std::uint32_t session_id = 0;
    std::uint32_t boot_id = 0;
    std::uint32_t image_checksum = 0;
    std::uint32_t image_time_date_stamp = 0;
    const void* user_sid = nullptr;
    std::wstring_view image_path;
    std::wstring_view package_name;
    std::wstring_view relative_app_name;
    std::wstring_view command_line;

private:
    friend outcome<process_telemetry_info> query_process_telemetry_info(int process) noexcept;
    std::unique_ptr<std::byte[]> block_;
};

// `process`: a pidfd, or platform::kCurrentProcessHandle for the calling process. Failures of the system query
// come back as {status, ntstatus}; allocation failures as the error of the exception.
outcome<process_telemetry_info> query_process_telemetry_info(int process) noexcept;

namespace detail {
// The system query the record is read with; tests put one of their own in its place (null restores the
// platform's).
using process_information_query = platform::NTSTATUS (*)(int process, std::uint32_t information_class,
                                                          void* information, std::uint32_t length,
                                                          std::uint32_t* return_length);
process_information_query exchange_process_information_query(process_information_query query) noexcept;
}  // namespace detail

}  // namespace core_tech::v1
