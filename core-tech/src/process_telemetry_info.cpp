#include "core_tech/process_telemetry_info.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <utility>

#include "core_tech/error_category.h"
#include "core_tech/dynamic_api.h"
#include "core_tech/error_report.h"
#include "platform/native/ProcessTelemetry.h"

namespace core_tech::v1 {

namespace {

constexpr std::uint32_t first_buffer_bytes = 1024;
constexpr std::size_t fixed_part_bytes = sizeof(platform::ProcessTelemetryIdInformationRecord);

// Null: the system's entry from the dynamic API table; tests put a counting query here.
std::atomic<detail::process_information_query> information_query{nullptr};

// The NUL-terminated text at `offset`, bounded by the block so a malformed record cannot run past it.
std::wstring_view text_at(const std::byte* block, std::size_t size, std::uint32_t offset) noexcept {
    if (offset < fixed_part_bytes || offset >= size || offset % alignof(wchar_t) != 0) return {};
    const auto* text = reinterpret_cast<const wchar_t*>(block + offset);
    const std::size_t room = (size - offset) / sizeof(wchar_t);
    return {text, ::wcsnlen(text, room)};
}

}  // namespace

namespace detail {
process_information_query exchange_process_information_query(process_information_query query) noexcept {
    return information_query.exchange(query);
}
}  // namespace detail

process_telemetry_info::process_telemetry_info(process_telemetry_info&& other) noexcept { *this = std::move(other); }

process_telemetry_info& process_telemetry_info::operator=(process_telemetry_info&& other) noexcept {
    if (this == &other) return *this;
    process_id = other.process_id;
    process_start_key = other.process_start_key;
    create_time = other.create_time;
    create_interrupt_time = other.create_interrupt_time;
    create_unbiased_interrupt_time = other.create_unbiased_interrupt_time;
    process_sequence_number = other.process_sequence_number;
    session_create_time = other.session_create_time;
    session_id = other.session_id;
    boot_id = other.boot_id;
    image_checksum = other.image_checksum;
    image_time_date_stamp = other.image_time_date_stamp;
    user_sid = std::exchange(other.user_sid, nullptr);
    image_path = std::exchange(other.image_path, {});
    package_name = std::exchange(other.package_name, {});
    relative_app_name = std::exchange(other.relative_app_name, {});
    command_line = std::exchange(other.command_line, {});
    block_ = std::move(other.block_);
    return *this;
}

outcome<process_telemetry_info> query_process_telemetry_info(int process) noexcept {
    try {
        detail::process_information_query query = information_query.load();
        if (query == nullptr) query = detail::api_function<detail::api_id::NtQueryInformationProcess>();
        if (query == nullptr) {
            return make_errc_error(static_cast<int>(std::errc::function_not_supported),
                                   CORE_ERROR_LOCATION(L"core.process_telemetry"),
                                   L"NtQueryInformationProcess is not available");
        }
        std::uint32_t size = first_buffer_bytes;
        for (;;) {
            auto block = std::make_unique_for_overwrite<std::byte[]>(size);
            std::memset(block.get(), 0, fixed_part_bytes);
            std::uint32_t returned = 0;
            const platform::NTSTATUS status =
                query(process, platform::ProcessTelemetryIdInformation, block.get(), size, &returned);
            if (platform::NtError(status)) {
                // Only a larger size is worth another call; anything else would repeat the same failure forever.
                if (returned > size) {
                    size = returned;
                    continue;
                }
                return make_ntstatus_error(status);
            }

            platform::ProcessTelemetryIdInformationRecord record;
            std::memcpy(&record, block.get(), sizeof(record));
            process_telemetry_info info;
            info.process_id = record.ProcessId;
            info.process_start_key = record.ProcessStartKey;
            info.create_time = record.CreateTime;
            info.create_interrupt_time = record.CreateInterruptTime;
            info.create_unbiased_interrupt_time = record.CreateUnbiasedInterruptTime;
            info.process_sequence_number = record.ProcessSequenceNumber;
            info.session_create_time = record.SessionCreateTime;
            info.session_id = record.SessionId;
            info.boot_id = record.BootId;
            info.image_checksum = record.ImageChecksum;
            info.image_time_date_stamp = record.ImageTimeDateStamp;
            if (record.UserSidOffset >= fixed_part_bytes && record.UserSidOffset < size) {
                info.user_sid = block.get() + record.UserSidOffset;
            }
            info.image_path = text_at(block.get(), size, record.ImagePathOffset);
            info.package_name = text_at(block.get(), size, record.PackageNameOffset);
            info.relative_app_name = text_at(block.get(), size, record.RelativeAppNameOffset);
            info.command_line = text_at(block.get(), size, record.CommandLineOffset);
            info.block_ = std::move(block);
            return info;
        }
    } catch (...) {
        return make_error_from_current_exception();
    }
}

}  // namespace core_tech::v1
