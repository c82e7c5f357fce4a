#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

// What the machine knows of a user or group id: its accounts, its running processes and the files that an id
// without any group can leave behind. A transient id is one that none of them knows.
namespace platform {

inline constexpr std::uint32_t kTransientUidFirst = 61184;
inline constexpr std::uint32_t kTransientUidLast = 65519;

// Whether the user or group database names the id (as a uid or as a gid).
bool IsKnownAccountId(std::uint32_t id);

// The ids in [first, last] that a running process holds as a real, effective, saved or file-system uid or gid.
std::set<std::uint32_t> IdsHeldByProcesses(std::uint32_t first, std::uint32_t last);

// Bounds of the search for files of a transient id. Only entries count: the walk holds one folder descriptor at a
// time and keeps its way back as data, so a chain of folders as deep as a user likes costs no more than its entries.
struct OwnedFileScanLimits {
    std::size_t maxEntries = 200000;
    int attempts = 3;  // walks tried when folders move under one
};

enum class OwnedFileScan {
    Complete,
    TooManyEntries,  // the folders hold more entries than the bound: what lies beyond it was not seen
    Changed,         // a folder moved or vanished while the walk was below it, in every attempt
    Unreadable,      // a folder could not be opened or listed
};

// The ids in [first, last] that own (as user or group) an entry below the folders, walked without following links,
// and how the search ended: only a Complete search saw every entry (what an unfinished one saw is still returned).
// A folder of the list that does not exist is skipped.
std::set<std::uint32_t> IdsOwningFiles(const std::vector<std::filesystem::path>& folders, std::uint32_t first,
                                       std::uint32_t last, const OwnedFileScanLimits& limits, OwnedFileScan& outcome);

// The folders where a process without any group can leave files behind: R/tmp, R/var/tmp, R/dev/shm and R/run/qdx.
std::vector<std::filesystem::path> TransientFileFolders();

// Ends every process whose uid is `uid` (never 0) and waits until none but ended ones (zombies) are left. False
// when some survived the bounded number of rounds.
bool EndProcessesOfUser(std::uint32_t uid);

// The uid and primary gid of an account named by its login name or by its uid in decimal; false when the user
// database knows no such account.
bool LookUpAccount(const std::string& nameOrUid, std::uint32_t& uid, std::uint32_t& gid);

}  // namespace platform
