#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core_tech/outcome.h"
#include "etw-logging/detail/log_compression.h"
#include "etw-logging/etw-controller/log_inventory.h"

// The pruner's access to the log folder and to the time of the last prune shared by the product's processes.
namespace etw_logging::v1::detail {

class prune_operations {
public:
    virtual ~prune_operations() = default;
    // A value with the top bit set reads as 0.
    virtual std::uint64_t read_shared_prune_time() = 0;
    // A value above the largest signed 64-bit number is stored as 0.
    virtual core_tech::v1::outcome<void> write_shared_prune_time(std::uint64_t time) = 0;
    virtual std::vector<log_file_entry> enumerate_log_files(std::wstring_view folder, std::stop_token stop) = 0;
    virtual std::error_code remove_file(std::wstring_view path) = 0;
    virtual std::error_code rename_file(std::wstring_view from, std::wstring_view to) = 0;
    virtual std::error_code backup_file(std::wstring_view path) = 0;
    virtual std::error_code compress_folder(std::wstring_view folder, const compression_options& options) = 0;
};

}  // namespace etw_logging::v1::detail
