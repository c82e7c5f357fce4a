#pragma once

#include <stop_token>
#include <string_view>
#include <system_error>
#include <vector>

#include "etw-logging/etw-controller/log_inventory.h"

// The file operations of the log folder. Every one works through a descriptor of the folder, never following a
// link, and only in a folder of the process's own user (a link or a foreign folder is refused with EPERM/ELOOP).
// Each logs what it does and what failed; none throws.
namespace etw_logging::v1 {

// The entries directly in the folder (files and sub-folders; links are skipped). A stop request ends the listing
// as cancelled; any failure returns what was gathered so far. Entries whose size and creation time are both 0
// are left out.
std::vector<log_file_entry> enumerate_log_files(std::wstring_view folder, std::stop_token stop) noexcept;

std::error_code remove_log_file(std::wstring_view path) noexcept;
// Replaces an existing target.
std::error_code rename_log_file(std::wstring_view from, std::wstring_view to) noexcept;
// Renames the file to make_backup_name of it.
std::error_code backup_log_file(std::wstring_view path) noexcept;

}  // namespace etw_logging::v1
