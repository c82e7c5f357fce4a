#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The rolling files of the log folder, grouped per stem and ordered newest first by their names' sort id and
// sequence (never by the wall clock).
namespace etw_logging::v1 {

struct log_file_entry {
    std::wstring path;
    std::uint64_t size = 0;           // the smaller of end of file and allocated size
    std::uint64_t creation_time = 0;  // FILETIME units
    std::uint64_t sort_id = 0;        // set when grouped
    std::uint32_t sequence = 0;       // set when grouped
};

struct log_file_group {
    std::wstring_view stem;  // a view into the first entry's path
    std::vector<log_file_entry*> entries;
};

struct log_file_inventory {
    std::vector<log_file_group> groups;  // in order of creation
    std::uint64_t total = 0;             // bytes of every entry that matched the name pattern
};

// Keeps pointers into `entries`, which must outlive the inventory; sets their sort id and sequence.
log_file_inventory build_inventory(std::vector<log_file_entry>& entries);

}  // namespace etw_logging::v1
