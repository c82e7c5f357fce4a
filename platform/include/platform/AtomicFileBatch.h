#pragma once

#include "platform/AtomicFile.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// Many files laid down together and made durable together: every file is written, then the file system is flushed
// once for all of them (syncfs), then they are renamed into place in the order they were added, then each folder is
// flushed once, instead of a flush pair per file. A kill at any moment still leaves each file absent or whole. Leftover temporary files of a folder are
// swept once, when the batch first writes there.
//
// The batch commits by itself whenever `filesPerFlush` files are waiting: each waiting file holds two descriptors
// until it is renamed, so the automatic count (0) takes at most a quarter of the process's descriptor limit, between
// 128 and 4096 files. Files already renamed stay when a later one fails; the temporary files of the ones not renamed
// are removed.
namespace platform {

class AtomicFileBatch {
public:
    explicit AtomicFileBatch(std::size_t filesPerFlush = 0);
    AtomicFileBatch(const AtomicFileBatch&) = delete;
    AtomicFileBatch& operator=(const AtomicFileBatch&) = delete;
    ~AtomicFileBatch();

    // AtomicFile::Begin, after sweeping the folder's leftovers if the batch has not written there yet.
    AtomicFile Begin(int folderFd, const std::string& name, AtomicFileOptions options, std::error_code& error);
    // Queues a file whose content is complete; commits the queue when it is full.
    bool Add(AtomicFile file, std::error_code& error);
    // Commits every queued file; false at the first failure, with the files before it in place.
    bool Commit(std::error_code& error);

    std::uint64_t CommittedFiles() const noexcept { return committed_; }

private:
    struct Folder {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        UniqueFd fd;
        bool renamedInto = false;
    };
    struct Pending {
        AtomicFile file;
        std::size_t folder = 0;
    };
    // The batch's record of the folder, made on first sight; null when the folder cannot be read.
    Folder* Known(int folderFd, bool& isNew);

    std::size_t filesPerFlush_;
    std::vector<Pending> queue_;
    std::vector<Folder> folders_;
    std::uint64_t committed_ = 0;
};

}  // namespace platform
