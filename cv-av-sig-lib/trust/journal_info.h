#pragma once

#include "core_tech/outcome.h"

#include <cstdint>

namespace ctp::trust {

// A file's identity for the result cache. Ids are 128 bits (low, high): the file id is {inode, device}, the
// parent id is left 0 because a descriptor does not name its folder. The sequence number is the status-change
// time in nanoseconds, so any rewrite gives the file a new identity.
struct journal_info {
    std::uint64_t file_id[2] = {0, 0};
    std::uint64_t parent_file_id[2] = {0, 0};
    std::int64_t usn = 0;
    std::uint32_t security_id = 0;  // the owner
    std::uint32_t attributes = 0;   // type and permission bits
    std::uint64_t version = 3;      // the record layout with 128-bit ids, owner and attributes
};

// The identity of an open file (a descriptor opened for attributes only will do).
core_tech::v1::outcome<journal_info> query_journal_info(int handle) noexcept;

}  // namespace ctp::trust
