#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>
#include <system_error>

// Compression of the log folder: the file system's compression for the folder and everything in it, and WoF
// (LZX) for the .etl and .bak files when the settings ask for it. Links in the folder are never followed or
// compressed, and a folder that is a link or belongs to another user is left alone.
namespace etw_logging::v1 {

struct compression_options {
    std::int64_t time_limit_ms = INT64_MAX;  // measured on the unbiased interrupt clock
    std::stop_token stop;                    // a stop request ends the work
    std::int64_t minimum_age_seconds = 60;   // younger .etl/.bak files are not WoF-compressed yet
    // The system time in 100 ns units since 1601; null: the machine's clock.
    std::uint64_t (*system_time)() = nullptr;
};

// One run at a time per process: a second caller gets device_or_resource_busy (16) at once.
std::error_code enable_log_tree_compression(const compression_options& options, std::wstring_view folder) noexcept;

}  // namespace etw_logging::v1
