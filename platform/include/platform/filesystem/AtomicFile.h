#pragma once

#include "platform/core/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>

// Whole files replaced so that a reader, a killed writer or a power cut finds the old or the new content, never a
// mix: the content goes into an exclusive temporary file in the target's folder (opened through the folder's
// descriptor), is flushed to the disk, renamed over the target with renameat2, and the folder is flushed too.
// Until the rename the old file stays exactly as it was; a writer that fails or is destroyed before it committed
// removes its temporary file.
//
// Temporary files are named ".<target>.tmp-<16 hex digits>" and locked (flock) by their writer for as long as it
// lives. A killed writer leaves one behind; the next writer of the same target removes every such file of its own
// user that no live writer holds. A link at the target's name is replaced, never written through.
namespace platform {

struct AtomicFileOptions {
    mode_t mode = 0644;  // permission bits of the new file, set exactly (the umask does not apply)
    // When a regular file is replaced, its read, write and execute bits, owner and group carry over instead of
    // `mode`, so the result looks like the file rewritten in place (owner and group as far as the caller may give
    // them away: root always, another user only to itself and its own groups). Set-id bits never carry over.
    bool keepReplacedAttributes = false;
    // False: an entry that exists at the target's name when the file is committed makes Commit fail with EEXIST
    // (renameat2 with RENAME_NOREPLACE) and stays as it was.
    bool replaceExisting = true;
    // True: an existing regular file at the target's name that nobody may write (no write bit at all, the
    // read-only attribute of this system) or a folder there makes Begin fail with EACCES or EISDIR, as creating
    // such a file for writing fails elsewhere. An unnamed file (below) is checked when it takes its name instead,
    // where a free name costs no look of its own: Commit fails with the same error (a batch leaves the file out and
    // reports it, AtomicFileBatch::TakeRefused).
    bool refuseReadOnlyTarget = false;
    // False: the file and its folder are not flushed to the disk. Only for a folder that is useless after a crash
    // anyway (a run's own temporary folder); readers still see the old or the new content, never a mix.
    bool flushToDisk = true;
    // False: Begin does not look for leftover temporary files of the target, because the caller swept the folder
    // once for all the files it writes there (RemoveStaleAtomicFileTemporaries(folderFd); AtomicFileBatch does).
    bool removeStaleTemporaries = true;
    // Set: the new file's last-write time (seconds since the epoch; the access time stays), given to it before it
    // takes the target's name, so the name never shows the file with another time.
    std::optional<std::time_t> lastWriteTime{};
    // True: the content goes into an unnamed file of the folder (O_TMPFILE) that gets the target's name only when it
    // is committed (linked there when the name is free; otherwise through a temporary name and the rename), so a
    // killed writer leaves nothing behind and TemporaryName is empty. Nobody can open it by name, so it is made with
    // its final mode (changed only where the umask or the folder's default ACL took bits away). A file system
    // without unnamed files gets a named temporary file as usual.
    bool unnamedUntilCommit = false;
};

class AtomicFileBatch;

class AtomicFile {
public:
    AtomicFile() = default;
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    // Starts new content for the entry `name` (a single component) of the open folder `folderFd`. The folder's
    // descriptor is duplicated, so the folder is never looked up by path again. Not open on failure.
    static AtomicFile Begin(int folderFd, const std::string& name, const AtomicFileOptions& options,
                            std::error_code& error);

    bool IsOpen() const noexcept { return file_.IsValid(); }
    const std::string& TemporaryName() const noexcept { return temporary_; }

    bool Write(const void* data, std::size_t size, std::error_code& error);
    // Appends `size` bytes of the open file `sourceFd` from `offset` on, copied inside the kernel where it can
    // (nothing passes through this process's memory), else read and written in pieces. A source that ends early
    // fails with EIO.
    bool WriteFrom(int sourceFd, std::uint64_t offset, std::uint64_t size, std::error_code& error);
    // Gives the temporary file its final mode and owner and flushes it to the disk; the target is not touched yet.
    // Commit does this first when it was not done.
    bool Sync(std::error_code& error);
    // Renames the temporary file over the target (see `replaceExisting`) and flushes the folder. On failure the target
    // is unchanged.
    bool Commit(std::error_code& error);

private:
    friend class AtomicFileBatch;
    void Discard() noexcept;
    void StartWriteback() noexcept;
    // Appends `size` bytes with `appendBytes(int& error)`, then counts them and hints the writeback.
    template <class AppendBytes>
    bool Append(std::uint64_t size, std::error_code& error, AppendBytes&& appendBytes);
    // Sync, with the file's own flush left to the caller when `flush` is false (the batch flushes the whole file
    // system once).
    bool Prepare(bool flush, std::error_code& error);
    // The rename of Commit without the folder's flush, which the batch does once per folder.
    bool Rename(std::error_code& error);
    // Gives an unnamed file its name, or a temporary one when the target exists and is to be replaced.
    bool NameUnnamed(std::error_code& error);
    // Begin in a folder already held open: the files a batch writes into one folder share one descriptor of it.
    // `seenBornMode`: the permission bits an earlier unnamed file of the folder was born with, which a new one
    // asking for the same bits is too (the umask and the folder's default ACL stay), without a look of its own.
    static AtomicFile BeginIn(std::shared_ptr<const UniqueFd> folder, const std::string& name,
                              const AtomicFileOptions& options, std::error_code& error,
                              std::optional<mode_t> seenBornMode = std::nullopt);
    int FolderFd() const noexcept { return folder_ ? folder_->Get() : -1; }

    std::shared_ptr<const UniqueFd> folder_;
    UniqueFd file_;
    std::string name_;
    std::string temporary_;
    AtomicFileOptions options_;
    std::uint64_t written_ = 0;
    std::uint64_t writebackStarted_ = 0;
    // The permission bits the file was made with, when they are known to be final already.
    std::optional<mode_t> bornMode_;
    bool synced_ = false;
    bool unnamed_ = false;
    // The target was refused when the file was to take its name (refuseReadOnlyTarget).
    bool refused_ = false;
    // The batch that began the file and its record of the folder, so adding it there needs no lookup.
    const AtomicFileBatch* batch_ = nullptr;
    std::size_t batchFolder_ = 0;
};

// The whole content in one go.
bool WriteFileAtomically(int folderFd, const std::string& name, std::string_view content,
                         const AtomicFileOptions& options, std::error_code& error);
// The same for a path: its folder is opened as named (links on the way are the caller's choice of path); the last
// component is never followed.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view content,
                         const AtomicFileOptions& options, std::error_code& error);

// How many flushes to the disk (of a file or of its folder) single atomic files have made in this process: shows
// which writes are made durable one by one.
std::uint64_t AtomicFileFlushesMade() noexcept;
// How many requests to start the writeback of a range of one file atomic files have made in this process.
std::uint64_t AtomicFileWritebackHintsMade() noexcept;
// How many times atomic files have had their mode changed after they were made (fchmod) in this process.
std::uint64_t AtomicFileModeChangesMade() noexcept;

// Whether `entry` is a temporary file name of a writer of `name`.
bool IsAtomicFileTemporary(std::string_view entry, std::string_view name);

// Removes the temporary files of `name` in the folder that belong to the caller's user and that no live writer
// holds; returns how many were removed.
std::size_t RemoveStaleAtomicFileTemporaries(int folderFd, const std::string& name);
// The same for every target of the folder, with one listing.
std::size_t RemoveStaleAtomicFileTemporaries(int folderFd);

}  // namespace platform
