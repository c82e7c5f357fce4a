#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/core/UniqueFd.h"

// Work on the entries of one open folder by name, never following a symbolic link in the name: a folder shared by
// several programs can hold links planted by someone else, and a delete, rename, create or stat through them must
// act on the link itself (or fail), never on what it points to. Names are single components. Errors are errno
// values; nothing throws.
namespace platform {

enum class EntryType { Missing, File, Folder, Link, Other };

struct EntryFacts {
    EntryType type = EntryType::Missing;
    std::uint64_t size = 0;        // end of file
    std::uint64_t allocated = 0;   // bytes the file occupies on the volume
    // 100 ns units since 1601-01-01 (FILETIME values); creation falls back to the last write where the file system
    // keeps no birth time.
    std::uint64_t creation_time = 0;
    std::uint64_t last_write_time = 0;
    std::uint64_t change_time = 0;
    unsigned owner = 0;
    unsigned group = 0;
    unsigned permissions = 0;  // the mode's permission bits (07777)
    bool mountRoot = false;    // something is mounted at the name: it can be neither removed nor replaced
};

// Opens a folder to work in, walking to it as platform/filesystem/CheckedFolder.h does: refused with ELOOP when a
// component of the path is a link, ENOTDIR when one is no folder, EPERM when a folder on the way may be changed by
// others or the folder itself belongs to another user than the process's effective one.
UniqueFd OpenOwnedFolder(const std::filesystem::path& path, int& error) noexcept;

bool StatAt(int folderFd, const std::string& name, EntryFacts& facts, int& error) noexcept;
bool StatOpenFile(int fd, EntryFacts& facts, int& error) noexcept;

enum class OpenAtMode {
    AppendOrCreate,     // write-only, appending, created (0644) when missing
    ReadWriteOrCreate,  // created (0644) when missing
    WriteExisting,
    ReadExisting,
};
// Opens a regular file of the folder; a link is refused (ELOOP), a folder or device too (EISDIR / EINVAL).
UniqueFd OpenFileAt(int folderFd, const std::string& name, OpenAtMode mode, int& error) noexcept;

// Removes the entry (a link is removed as a link); folders are refused with EISDIR.
bool RemoveFileAt(int folderFd, const std::string& name, int& error) noexcept;
// Renames within or across folders, replacing an existing target file.
bool RenameAt(int fromFolderFd, const std::string& from, int toFolderFd, const std::string& to, int& error) noexcept;

// Writes all bytes with one call where the kernel allows it (appends stay whole lines); retries short writes.
bool WriteAll(int fd, const void* data, std::size_t size, int& error) noexcept;

// The system time in 100 ns units since 1601-01-01.
std::uint64_t SystemTimeAsFileTime() noexcept;

}  // namespace platform
