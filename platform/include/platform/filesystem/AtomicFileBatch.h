#pragma once

#include "platform/filesystem/AtomicFile.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// Many files laid down together and made durable together: every file is written (a thread of the batch flushes
// the file system in the background every so many files or bytes, so no file needs a request of its own), then
// the file system is flushed once for all of them (syncfs), then they are renamed into place in the order they were
// added, then each folder is flushed once (or, beyond a few folders, the file system once more), instead of a flush
// pair per file. A kill at any moment still leaves each file absent or whole. Leftover temporary files of a folder
// are swept once, when the batch first writes there.
//
// The batch commits by itself whenever `filesPerFlush` files are waiting. Such a full queue (of one file system) is
// flushed by the batch's thread while the next one fills, and its files are renamed once that flush ended (at a
// later Add, at the latest when the next queue is full, or in Commit), so the producer does not wait for the disk.
// Each waiting file holds up to two descriptors until it is renamed and two queues may wait, so the automatic
// count (0) takes at most a quarter of the process's descriptor limit, between 64 and 4096 files a queue. The
// names such a commit renames become durable with the next flush of their file system (at the latest in Commit;
// up to half as many folders as files per commit are held open for it), so a long batch flushes once per commit,
// not twice. Files already renamed stay when a later one fails; the temporary files of the
// ones not renamed are removed.
namespace platform {

class AtomicFileBatch {
public:
    // The fewest files an automatic queue holds: a batch made with the automatic count names none of the files
    // added to it by itself before this many are waiting.
    static constexpr std::size_t kFewestAutomaticFilesPerFlush = 64;

    explicit AtomicFileBatch(std::size_t filesPerFlush = 0);
    AtomicFileBatch(const AtomicFileBatch&) = delete;
    AtomicFileBatch& operator=(const AtomicFileBatch&) = delete;
    ~AtomicFileBatch();

    // AtomicFile::Begin, after sweeping the folder's leftovers if the batch has not written there yet.
    AtomicFile Begin(int folderFd, const std::string& name, AtomicFileOptions options, std::error_code& error);
    // The batch's record of the open folder `folderFd`, made (and the folder swept) on first sight, so that many
    // files begun there need no look at the folder each. Nothing (and `error`) when the folder cannot be read.
    std::optional<std::size_t> FolderOf(int folderFd, std::error_code& error) { return FolderOf(folderFd, false, error); }
    // The same; `justMade`: the caller has just made the folder, which then holds no leftovers to sweep.
    std::optional<std::size_t> FolderOf(int folderFd, bool justMade, std::error_code& error);
    // Begin in a folder FolderOf gave; `folderFd` must be a descriptor of that same folder.
    AtomicFile Begin(std::size_t folder, int folderFd, const std::string& name, AtomicFileOptions options,
                     std::error_code& error);
    // Queues a file whose content is complete; commits the queue when it is full.
    bool Add(AtomicFile file, std::error_code& error);
    // Commits every queued file and makes every name the batch renamed durable; false at the first failure, with
    // the files before it in place.
    bool Commit(std::error_code& error);

    // A file left out when it was to take its name, because the entry there was refused
    // (AtomicFileOptions::refuseReadOnlyTarget on an unnamed file). The commit goes on with the next file.
    struct Refusal {
        std::uint64_t added = 0;  // the file's place in the order of Add, from 0
        std::string name;
        std::error_code error;
    };
    // The files refused since the last call, in the order they were added.
    std::vector<Refusal> TakeRefused();

    std::uint64_t CommittedFiles() const noexcept { return committed_; }
    // How many flushes (of a file system or of a folder) the batch has made.
    std::uint64_t Flushes() const noexcept { return flushes_; }
    // How many background flushes the batch has asked for while files were added.
    std::uint64_t BackgroundFlushes() const noexcept { return backgroundFlushes_; }

private:
    // A folder the batch has written into. It holds a descriptor only while the flush of names renamed into it
    // waits for a later commit (a bounded number of folders); otherwise the files renamed into it hold theirs.
    struct Folder {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        UniqueFd heldFd;
        int flushFd = -1;  // while a commit runs: the folder of a file renamed into it
        bool renamedInto = false;
        // The descriptor the files begun there since the last commit share.
        std::shared_ptr<const UniqueFd> shared;
        // The permission bits an unnamed file of the folder was seen to be born with.
        std::optional<mode_t> bornMode;
    };
    struct Pending {
        AtomicFile file;
        std::size_t folder = 0;
        std::uint64_t added = 0;
    };
    // The batch's record of the folder, made on first sight; null when the folder cannot be read.
    Folder* Known(int folderFd, bool& isNew);
    // Commits the queue; `final`: the new names are made durable before it returns.
    bool CommitQueue(bool final, std::error_code& error);
    // Renames the files of a queue whose content is durable, in order; `final` as above.
    bool RenameQueue(std::vector<Pending>& queue, bool final, std::error_code& error);
    // Hands the full queue to the batch's thread for its flush (or commits it at once when it spans file systems).
    bool SealQueue(std::error_code& error);
    // Waits for the sealed queue's flush and renames its files.
    bool RenameSealed(std::error_code& error);
    // Drops every file not renamed yet; false.
    bool Abandon();
    // Holds the folders renamed into open for a later flush; false when they are too many.
    bool DeferFolderFlushes();
    bool FlushFolders(std::error_code& error);

    // Flushes a file system in the background every quarter of a commit's files or every few MiB added.
    class Flusher;
    std::unique_ptr<Flusher> flusher_;
    std::size_t unflushedFiles_ = 0;
    std::uint64_t unflushedBytes_ = 0;
    std::uint64_t backgroundFlushes_ = 0;

    std::size_t filesPerFlush_;
    std::vector<Pending> queue_;
    // A full queue whose flush the batch's thread makes (ticket) before its files are renamed.
    std::vector<Pending> sealed_;
    std::uint64_t sealedTicket_ = 0;
    std::uint64_t sealedDevice_ = 0;
    std::vector<Folder> folders_;
    std::uint64_t added_ = 0;
    std::uint64_t committed_ = 0;
    std::uint64_t flushes_ = 0;
    std::vector<Refusal> refused_;
};

}  // namespace platform
