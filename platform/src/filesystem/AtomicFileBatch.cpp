#include "platform/AtomicFileBatch.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::size_t kFewestFilesPerFlush = 128;
constexpr std::size_t kMostFilesPerFlush = 4096;

// A quarter of the descriptor limit, two descriptors a waiting file.
std::size_t AutomaticFilesPerFlush() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kFewestFilesPerFlush;
    const std::size_t files = static_cast<std::size_t>(limit.rlim_cur) / 8;
    return std::clamp(files, kFewestFilesPerFlush, kMostFilesPerFlush);
}

}  // namespace

AtomicFileBatch::AtomicFileBatch(std::size_t filesPerFlush)
    : filesPerFlush_(filesPerFlush == 0 ? AutomaticFilesPerFlush() : filesPerFlush) {}

// Queued files that were never committed remove their temporary files as they go.
AtomicFileBatch::~AtomicFileBatch() = default;

AtomicFileBatch::Folder* AtomicFileBatch::Known(int folderFd, bool& isNew) {
    isNew = false;
    struct stat info {};
    if (::fstat(folderFd, &info) != 0) return nullptr;
    for (Folder& folder : folders_) {
        if (folder.device == info.st_dev && folder.inode == info.st_ino) return &folder;
    }
    UniqueFd copy(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return nullptr;
    isNew = true;
    folders_.push_back(Folder{info.st_dev, info.st_ino, std::move(copy), false});
    return &folders_.back();
}

AtomicFile AtomicFileBatch::Begin(int folderFd, const std::string& name, AtomicFileOptions options,
                                  std::error_code& error) {
    bool isNew = false;
    Folder* folder = Known(folderFd, isNew);
    if (folder == nullptr) {
        error = std::error_code(errno, std::generic_category());
        return {};
    }
    if (isNew) RemoveStaleAtomicFileTemporaries(folder->fd.Get());
    options.removeStaleTemporaries = false;
    return AtomicFile::Begin(folderFd, name, options, error);
}

bool AtomicFileBatch::Add(AtomicFile file, std::error_code& error) {
    if (!file.IsOpen()) {
        error = std::error_code(EBADF, std::generic_category());
        return false;
    }
    bool isNew = false;
    const Folder* folder = Known(file.folder_.Get(), isNew);
    if (folder == nullptr) {
        error = std::error_code(errno, std::generic_category());
        return false;
    }
    queue_.push_back(Pending{std::move(file), static_cast<std::size_t>(folder - folders_.data())});
    return queue_.size() < filesPerFlush_ || Commit(error);
}

bool AtomicFileBatch::Commit(std::error_code& error) {
    // The writeback of every file is started first, so the flushes below wait for one stream of writes.
    for (Pending& pending : queue_) pending.file.StartWriteback();
    bool ok = true;
    for (Pending& pending : queue_) {
        if (!pending.file.Prepare(false, error)) {
            ok = false;
            break;
        }
    }
    // One flush of each file system written to stands for a flush of every file on it.
    std::vector<std::uint64_t> flushedDevices;
    for (const Pending& pending : queue_) {
        if (!ok) break;
        const Folder& folder = folders_[pending.folder];
        if (!pending.file.options_.flushToDisk ||
            std::find(flushedDevices.begin(), flushedDevices.end(), folder.device) != flushedDevices.end()) {
            continue;
        }
        if (::syncfs(folder.fd.Get()) != 0) {
            error = std::error_code(errno, std::generic_category());
            ok = false;
        }
        flushedDevices.push_back(folder.device);
    }
    std::size_t renamed = 0;
    while (ok && renamed < queue_.size()) {
        Pending& pending = queue_[renamed];
        if (!pending.file.Rename(error)) {
            ok = false;
            break;
        }
        if (pending.file.options_.flushToDisk) folders_[pending.folder].renamedInto = true;
        ++renamed;
    }
    committed_ += renamed;
    for (Folder& folder : folders_) {
        if (folder.renamedInto && ::fsync(folder.fd.Get()) != 0 && ok) {
            error = std::error_code(errno, std::generic_category());
            ok = false;
        }
        folder.renamedInto = false;
    }
    // Renamed files have nothing left to remove; the others remove their temporary files as they go.
    queue_.clear();
    return ok;
}

}  // namespace platform
