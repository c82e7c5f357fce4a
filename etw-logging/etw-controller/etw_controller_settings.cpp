/*
 * Supplies the default settings of a session, adjusts them from the global settings, and derives
 * limits for foreign senders from the same two global sizes. A global size of 0 means not set and
 * leaves the existing or default value alone; other values are raised to a floor. The unbounded
 * flag overrides the sizes of a session but plays no part in the foreign limits.
 */
#include <algorithm>

#include "core_tech/time_identity.h"
#include "etw-logging/detail/global_settings.h"
#include "etw-logging/detail/log_folder.h"
#include "etw-logging/etw-controller/etw_controller.h"
#include "platform/trace/TraceTypes.h"

namespace etw_logging::v1 {
namespace {

constexpr std::uint32_t new_file_mode = 0x08;
constexpr std::uint32_t unbounded_buffer_kb = 1024;
constexpr std::uint32_t unbounded_file_mb = 256;
constexpr std::uint64_t minimum_size_limit_mb = 32;
constexpr std::uint32_t minimum_file_size_mb = 8;
constexpr std::uint32_t unbounded_sequential_mode = 0x01000001;
constexpr std::uint32_t unbounded_backup_count = 100;
constexpr std::uint64_t foreign_default_bytes = 64ull * 1024 * 1024;
constexpr std::uint64_t foreign_users_to_fill = 4;  // each other user may have a quarter of their allowance
constexpr std::uint32_t foreign_default_files = 4;
constexpr std::uint32_t foreign_records_per_second = 1000;

platform::GUID guid(const char* text) { return platform::trace::GuidFromString(text).value(); }

}  // namespace

session_settings default_session_settings() {
    session_settings settings;
    settings.session_name = L"Corvane {769F6103-E439-4E20-BE6C-05FE8DADADCA}";
    settings.session_guid = guid("{42ab4df4-f886-4a19-805a-701010515941}");
    settings.providers = {guid("{31a271dd-cd97-4656-a065-33d1e400fbef}"),
                          guid("{da9ba002-58eb-4f24-a524-68820d70ba58}")};
    settings.maximum_file_size_mb = 128;
    settings.buffer_size_kb = 256;
    // Contains the 0x08 bit, so unchanged defaults take the new-file branch of
    // apply_registry_overrides.
    settings.log_file_mode = 0x01000008;
    settings.log_folder = log_folder().path();
    settings.log_file_name = L"qdx.etl";
    settings.provider_level = 3;
    settings.backup_count_limit = 0;
    // In bytes, unlike the file size above: 512 MB, room for four files of 128 MB.
    settings.total_size_limit = 0x20000000;
    settings.prune_interval_s = 30;
    settings.watch_log_folder = false;
    settings.watch_providers = true;
    return settings;
}

namespace detail {

controller_identity current_identity() noexcept { return {false, core_tech::v1::is_administrator()}; }

void apply_registry_overrides(session_settings& settings, std::uint32_t caller_buffer_size_kb,
                              const global_settings& global) {
    const bool unbounded = global.unbounded();
    const std::uint32_t size_limit = global.size_limit();
    const std::uint32_t file_size = global.file_size();
    // Starts from the caller's own size, not the current setting, so the 1024 KB of an earlier
    // unbounded pass does not stick. It must come before the file-size floor, which reads it.
    settings.buffer_size_kb = unbounded ? unbounded_buffer_kb : caller_buffer_size_kb;
    if ((settings.log_file_mode & new_file_mode) != 0) {
        if (size_limit != 0) {
            // The 64-bit max keeps the product from wrapping at 4096 MB and above. A limit of 10
            // becomes 32 MB, or 33554432 bytes.
            settings.total_size_limit = std::max<std::uint64_t>(size_limit, minimum_size_limit_mb) * 1024 * 1024;
        }
        if (file_size != 0) {
            // A file must hold at least 30 buffers, rounded down to whole megabytes. With 512 KB
            // buffers the floor is 15 MB, so a setting of 10 becomes 15; with 256 KB buffers 30 of
            // them give 7, and the minimum of 8 wins.
            const std::uint32_t floor = std::max(minimum_file_size_mb, (30 * settings.buffer_size_kb) / 1024);
            settings.maximum_file_size_mb = std::max(file_size, floor);
        }
        // Comes last so that it replaces limits set just above.
        if (unbounded) {
            settings.total_size_limit = 0;
            settings.maximum_file_size_mb = unbounded_file_mb;
        }
    } else if (unbounded) {
        // This mode lacks the 0x08 bit, so another call with the flag still set lands in this
        // branch again.
        settings.log_file_mode = unbounded_sequential_mode;
        settings.maximum_file_size_mb = 0;
        settings.backup_count_limit = unbounded_backup_count;
    }
}

platform::trace::TraceForeignLimits foreign_sender_limits(const global_settings& global) {
    const std::uint32_t size_limit = global.size_limit();
    const std::uint32_t file_size = global.file_size();
    platform::trace::TraceForeignLimits limits;
    limits.maxBytes = size_limit != 0 ? std::max<std::uint64_t>(size_limit, minimum_size_limit_mb) * 1024 * 1024
                                      : foreign_default_bytes;
    limits.maxBytesPerUser = limits.maxBytes / foreign_users_to_fill;
    limits.maxFiles = foreign_default_files;
    if (file_size != 0) {
        const std::uint64_t file_bytes = std::uint64_t{std::max(file_size, minimum_file_size_mb)} * 1024 * 1024;
        // Rounds up so the files together cover the byte limit: 64 MB with 10 MB files gives 7.
        // Without a file size the count stays at 4, whatever the byte limit.
        const std::uint64_t files = (limits.maxBytes + file_bytes - 1) / file_bytes;
        limits.maxFiles = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(files, 1, 0xFFFFFFFFu));
    }
    limits.recordsPerSecond = foreign_records_per_second;
    return limits;
}

}  // namespace detail
}  // namespace etw_logging::v1
