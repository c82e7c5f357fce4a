#pragma once

#include "RegistryTypes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3_file;

namespace platform::registry {

// The SQLite file layer of the hives. A hive is named to SQLite through the descriptor of its checked folder,
// "/proc/self/fd/<folder>/<file>", and SQLite names the journal, the write-ahead log and the shared memory by adding
// to that name: every file of the hive is opened inside the folder that was checked, whatever happens later to the
// path that led there. The layer keeps such names as they are (the default layer would resolve the descriptor's
// link back into a path), refuses any other name, and leaves the rest to the default "unix" layer.
class HiveFileSystem {
public:
    // The layer's name for sqlite3_open_v2; it is registered on first use.
    static const char* Name();
    // The name of `file` in the folder open as `folderFd`. The descriptor must stay open while SQLite uses it.
    static std::string FileName(int folderFd, std::string_view file);
    // Whether `name` is of that form.
    static bool IsFolderRelative(std::string_view name) noexcept;

    // The header of the shared index of the write-ahead log of the database `file` (of this layer) as it is now:
    // every commit, from any process, rewrites it. False when it cannot be read (not mapped yet, or being written).
    static bool ReadCommitStamp(sqlite3_file* file, CommitStamp& stamp) noexcept;

    // Called after each sync of a hive file with the file's name in its folder and its whole content as synced.
    using SyncObserver = void (*)(const char* file, const std::uint8_t* data, std::size_t size);
    static void SetSyncObserver(SyncObserver observer) noexcept;
};

}  // namespace platform::registry
