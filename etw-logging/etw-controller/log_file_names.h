#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

// How the files of the log folder are named and how a name is taken apart again. Folders are separated by '/'.
namespace etw_logging::v1 {

// Views into the caller's text.
struct path_parts {
    std::wstring_view parent;       // up to and including the last '/'; empty when there is none
    std::wstring_view file_name;    // after the last '/'
    std::wstring_view name;         // the file name up to its first ':'
    std::wstring_view extension;    // from the last '.' of the name; empty when it has none
    std::wstring_view stream;       // from the first ':' of the file name up to a second ':'
    std::wstring_view stream_type;  // from the last ':' when there are two
    std::wstring_view stem() const noexcept { return name.substr(0, name.size() - extension.size()); }
};

path_parts split_path(std::wstring_view path) noexcept;

// "^(.+)-(\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}Z)-([0-9A-Fa-f]{16})-(\d+)\.etl$": stem, time text, sort id,
// sequence. Built once per process.
const std::wregex& log_file_name_pattern();

// "YYYY-MM-DDTHH-MM-SS.mmmZ" of a system time in 100 ns units since 1970 (the ISO-8601 text with '-' for ':');
// throws std::system_error when the time cannot be formatted.
std::string make_time_text(std::int64_t time_100ns_since_1970);
// Bits 48-63: the low 16 bits of the boot count; bits 0-47: the interrupt time. Later boots and later moments
// give larger values whatever the wall clock says.
std::uint64_t make_sort_id(std::uint32_t boot_count, std::uint64_t interrupt_time) noexcept;

// "<stem>-<time text>-<sort id>-%d.etl" from the current time, boot count and interrupt time; throws when the
// time cannot be formatted.
std::wstring make_log_file_name_template(std::wstring_view stem);

// "<parent without trailing '/'>/{<GUID>}.bak" with a new GUID on every call: the tick count since boot in
// milliseconds and a locally unique number.
std::wstring make_backup_name(std::wstring_view path);

// "<parent><stem>-<time text>-<16 hex digits>-0<index>.etl"; parent keeps its trailing '/'.
std::wstring make_migration_name(std::wstring_view parent, std::wstring_view stem, std::wstring_view time_text,
                                 std::uint64_t sort_id, int index);

}  // namespace etw_logging::v1
