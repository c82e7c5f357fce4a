#include "platform/filesystem/AtomicFileBatch.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::size_t kFewestFilesPerFlush = AtomicFileBatch::kFewestAutomaticFilesPerFlush;
constexpr std::size_t kMostFilesPerFlush = 4096;
// Up to this many folders written into are flushed one by one; more, and the file system is flushed once.
constexpr std::size_t kFolderFlushesBeforeDeviceFlush = 4;
// A batch of up to this many files on one file system, committed at once, flushes them one by one; more, and the
// file system is flushed once. A flush of the file system also waits for every other program's unwritten data on
// it, which a few files of our own must not.
constexpr std::size_t kFileFlushesBeforeDeviceFlush = 16;
// A commit of the batch's own leaves the flush of up to half as many folders as it commits files (at least this
// many) to a later one.
constexpr std::size_t kFewestDeferredFolders = 64;
// Content added since the last background flush that asks for the next one, whatever the count of files.
constexpr std::uint64_t kBackgroundFlushBytes = 16u * 1024u * 1024u;

// How many of something (files, folders) there are on each file system.
class CountPerDevice {
public:
    void Add(std::uint64_t device) {
        const auto counted = Find(device);
        if (counted == counts_.end()) {
            counts_.emplace_back(device, 1);
        } else {
            ++counted->second;
        }
    }
    std::size_t Of(std::uint64_t device) const {
        const auto counted = Find(device);
        return counted == counts_.end() ? 0 : counted->second;
    }

private:
    using Counts = std::vector<std::pair<std::uint64_t, std::size_t>>;
    Counts::iterator Find(std::uint64_t device) {
        return std::find_if(counts_.begin(), counts_.end(), [&](const auto& entry) { return entry.first == device; });
    }
    Counts::const_iterator Find(std::uint64_t device) const {
        return std::find_if(counts_.begin(), counts_.end(), [&](const auto& entry) { return entry.first == device; });
    }
    Counts counts_;
};

// A quarter of the descriptor limit: two descriptors a waiting file, and two queues waiting (one for its flush).
std::size_t AutomaticFilesPerFlush() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kFewestFilesPerFlush;
    const std::size_t files = static_cast<std::size_t>(limit.rlim_cur) / 16;
    return std::clamp(files, kFewestFilesPerFlush, kMostFilesPerFlush);
}

}  // namespace

// One thread that runs syncfs on request, so the writes reach the disk while later files are produced; a request
// made while one runs waits for it (at most one waits). Each request has a ticket: the flush that ends it started
// after the request was made, so whatever was written before the request is on the disk once its ticket ended
// without a failure.
class AtomicFileBatch::Flusher {
public:
    Flusher() : thread_([this] { Run(); }) {}
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;
    ~Flusher() {
        {
            std::scoped_lock lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    // The ticket of the flush asked for, 0 when it could not be asked for.
    std::uint64_t Request(int folderFd) {
        UniqueFd copy(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
        if (!copy) return 0;
        std::uint64_t ticket = 0;
        {
            std::scoped_lock lock(mutex_);
            requested_ = std::move(copy);
            ticket = ++tickets_;
        }
        wake_.notify_one();
        return ticket;
    }

    bool Ended(std::uint64_t ticket) {
        std::scoped_lock lock(mutex_);
        return ended_ >= ticket;
    }

    // Waits for the ticket's flush: 0, or the errno of a flush of this thread that failed.
    int Wait(std::uint64_t ticket) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return ended_ >= ticket; });
        return failure_;
    }

private:
    void Run() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stop_ || requested_; });
            if (stop_) return;
            const UniqueFd folder = std::move(requested_);
            const std::uint64_t ticket = tickets_;
            lock.unlock();
            const int failure = ::syncfs(folder.Get()) == 0 ? 0 : errno;
            lock.lock();
            if (failure_ == 0) failure_ = failure;
            ended_ = ticket;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    UniqueFd requested_;
    std::uint64_t tickets_ = 0;
    std::uint64_t ended_ = 0;
    int failure_ = 0;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once the members it uses exist
};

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
    isNew = true;
    folders_.push_back(Folder{info.st_dev, info.st_ino, UniqueFd(), -1, false, nullptr, std::nullopt});
    return &folders_.back();
}

std::optional<std::size_t> AtomicFileBatch::FolderOf(int folderFd, bool justMade, std::error_code& error) {
    bool isNew = false;
    const Folder* folder = Known(folderFd, isNew);
    if (folder == nullptr) {
        error = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
    if (isNew && !justMade) RemoveStaleAtomicFileTemporaries(folderFd);
    return static_cast<std::size_t>(folder - folders_.data());
}

AtomicFile AtomicFileBatch::Begin(int folderFd, const std::string& name, AtomicFileOptions options,
                                  std::error_code& error) {
    const std::optional<std::size_t> folder = FolderOf(folderFd, error);
    return folder ? Begin(*folder, folderFd, name, options, error) : AtomicFile();
}

AtomicFile AtomicFileBatch::Begin(std::size_t folderIndex, int folderFd, const std::string& name,
                                  AtomicFileOptions options, std::error_code& error) {
    if (folderIndex >= folders_.size()) {
        error = std::error_code(EINVAL, std::generic_category());
        return {};
    }
    Folder& folder = folders_[folderIndex];
    options.removeStaleTemporaries = false;
    // The files of one folder share one descriptor of it instead of a copy each.
    if (!folder.shared) {
        UniqueFd copy(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
        if (!copy) {
            error = std::error_code(errno, std::generic_category());
            return {};
        }
        folder.shared = std::make_shared<const UniqueFd>(std::move(copy));
    }
    // Once an unnamed file of the folder was seen born with its mode, the next ones with that mode are too.
    AtomicFile file = AtomicFile::BeginIn(folder.shared, name, options, error, folder.bornMode);
    if (file.IsOpen()) {
        file.batch_ = this;
        file.batchFolder_ = folderIndex;
        if (file.bornMode_) folder.bornMode = file.bornMode_;
    }
    return file;
}

bool AtomicFileBatch::Add(AtomicFile file, std::error_code& error) {
    if (!file.IsOpen()) {
        error = std::error_code(EBADF, std::generic_category());
        return false;
    }
    // A file this batch began carries its folder's record; another one is looked up.
    std::size_t folder = file.batchFolder_;
    if (file.batch_ != this) {
        bool isNew = false;
        const Folder* known = Known(file.FolderFd(), isNew);
        if (known == nullptr) {
            error = std::error_code(errno, std::generic_category());
            return false;
        }
        folder = static_cast<std::size_t>(known - folders_.data());
    }
    // The content goes to the disk while later files are produced: a flush of the file system in the background
    // every quarter of a commit's files or every few MiB, whichever comes first, so the flush at the commit has
    // little left to wait for. The writeback then runs in the kernel's flusher threads, not in a request per file
    // on this thread.
    if (file.options_.flushToDisk) {
        unflushedBytes_ += file.written_ - file.writebackStarted_;
        if (++unflushedFiles_ >= std::max<std::size_t>(1, filesPerFlush_ / 4) || unflushedBytes_ >= kBackgroundFlushBytes) {
            unflushedFiles_ = 0;
            unflushedBytes_ = 0;
            if (!flusher_) flusher_ = std::make_unique<Flusher>();
            flusher_->Request(file.FolderFd());
            ++backgroundFlushes_;
        }
    }
    queue_.push_back(Pending{std::move(file), folder, added_++});
    // A sealed queue whose flush has ended takes its names without waiting.
    if (!sealed_.empty() && flusher_->Ended(sealedTicket_) && !RenameSealed(error)) return false;
    return queue_.size() < filesPerFlush_ || SealQueue(error);
}

bool AtomicFileBatch::Commit(std::error_code& error) {
    if (!sealed_.empty() && !RenameSealed(error)) return false;
    return CommitQueue(true, error);
}

// A full queue on one file system is flushed by the batch's thread while later files are produced, and renamed
// once that flush has ended (at the latest when the next queue is full, or in Commit). So the producer never waits
// for the disk in the middle of a batch, and the order of the renames stays the order of Add.
bool AtomicFileBatch::SealQueue(std::error_code& error) {
    if (!sealed_.empty() && !RenameSealed(error)) return false;
    const std::uint64_t device = folders_[queue_.front().folder].device;
    const bool oneFlushedDevice = std::all_of(queue_.begin(), queue_.end(), [&](const Pending& pending) {
        return pending.file.options_.flushToDisk && folders_[pending.folder].device == device;
    });
    if (!oneFlushedDevice) return CommitQueue(false, error);
    for (Pending& pending : queue_) {
        if (!pending.file.Prepare(false, error)) return Abandon();
    }
    if (!flusher_) flusher_ = std::make_unique<Flusher>();
    sealedTicket_ = flusher_->Request(queue_.front().file.FolderFd());
    if (sealedTicket_ == 0) return CommitQueue(false, error);
    sealedDevice_ = device;
    sealed_ = std::move(queue_);
    queue_.clear();
    // The sealed queue's flush takes everything written so far to the disk.
    unflushedFiles_ = 0;
    unflushedBytes_ = 0;
    return true;
}

bool AtomicFileBatch::RenameSealed(std::error_code& error) {
    ++flushes_;
    if (const int failure = flusher_->Wait(sealedTicket_); failure != 0) {
        error = std::error_code(failure, std::generic_category());
        std::error_code ignored;
        FlushFolders(ignored);
        return Abandon();
    }
    // The flush started after every earlier rename, so it made those names durable too.
    for (Folder& folder : folders_) {
        if (folder.device != sealedDevice_) continue;
        folder.renamedInto = false;
        folder.heldFd.Reset();
    }
    const bool ok = RenameQueue(sealed_, false, error);
    if (!ok) Abandon();
    return ok;
}

// After a failure, the files not renamed yet remove their temporary files.
bool AtomicFileBatch::Abandon() {
    sealed_.clear();
    queue_.clear();
    for (Folder& folder : folders_) folder.shared.reset();
    return false;
}

std::vector<AtomicFileBatch::Refusal> AtomicFileBatch::TakeRefused() {
    return std::exchange(refused_, {});
}

bool AtomicFileBatch::CommitQueue(bool final, std::error_code& error) {
    // The files to flush on each file system: a few, when they are the whole batch, are flushed each on its own.
    CountPerDevice filesPerDevice;
    for (const Pending& pending : queue_) {
        if (final && committed_ == 0 && pending.file.options_.flushToDisk) {
            filesPerDevice.Add(folders_[pending.folder].device);
        }
    }
    const auto flushedOneByOne = [&](std::uint64_t device) {
        const std::size_t files = filesPerDevice.Of(device);
        return files != 0 && files <= kFileFlushesBeforeDeviceFlush;
    };
    // Their writes all start before the first flush, so the flushes overlap instead of each waiting for its own.
    for (Pending& pending : queue_) {
        if (pending.file.options_.flushToDisk && flushedOneByOne(folders_[pending.folder].device)) {
            pending.file.StartWriteback();
        }
    }
    bool ok = true;
    for (Pending& pending : queue_) {
        const bool ownFlush = pending.file.options_.flushToDisk && flushedOneByOne(folders_[pending.folder].device);
        if (!pending.file.Prepare(ownFlush, error)) {
            ok = false;
            break;
        }
        if (ownFlush) ++flushes_;
    }
    // Otherwise one flush of each file system written to stands for a flush of every file on it, and of the names
    // renamed there by the commits before.
    std::vector<std::uint64_t> flushedDevices;
    for (const Pending& pending : queue_) {
        if (!ok) break;
        const Folder& folder = folders_[pending.folder];
        if (!pending.file.options_.flushToDisk || flushedOneByOne(folder.device) ||
            std::find(flushedDevices.begin(), flushedDevices.end(), folder.device) != flushedDevices.end()) {
            continue;
        }
        ++flushes_;
        if (::syncfs(pending.file.FolderFd()) != 0) {
            error = std::error_code(errno, std::generic_category());
            ok = false;
            break;
        }
        flushedDevices.push_back(folder.device);
        for (Folder& earlier : folders_) {
            if (earlier.device != folder.device) continue;
            earlier.renamedInto = false;
            earlier.heldFd.Reset();
        }
    }
    if (!ok) {
        // Nothing of this queue is renamed; the flush of earlier names is still made.
        std::error_code ignored;
        FlushFolders(ignored);
        return Abandon();
    }
    return RenameQueue(queue_, final, error);
}

bool AtomicFileBatch::RenameQueue(std::vector<Pending>& queue, bool final, std::error_code& error) {
    bool ok = true;
    for (std::size_t next = 0; next < queue.size(); ++next) {
        Pending& pending = queue[next];
        if (!pending.file.Rename(error)) {
            // A refused target leaves this file out; the caller hears of it through TakeRefused.
            if (!pending.file.refused_) {
                ok = false;
                break;
            }
            refused_.push_back(Refusal{pending.added, pending.file.name_, error});
            error.clear();
            continue;
        }
        if (pending.file.options_.flushToDisk) {
            // The renamed file still holds its folder open until the queue is cleared below.
            folders_[pending.folder].renamedInto = true;
            folders_[pending.folder].flushFd = pending.file.FolderFd();
        }
        ++committed_;
    }
    // A commit the batch makes by itself leaves the new names to the next flush of their file system (the next
    // commit's, or the last one's), holding their folders open for it, as long as they are few.
    if (final || !ok || !DeferFolderFlushes()) ok = FlushFolders(error) && ok;
    // Renamed files have nothing left to remove; the others remove their temporary files as they go.
    queue.clear();
    if (!ok) return Abandon();
    // A folder's descriptor stays open only while a file of it is (its files hold it), so no more folders are open
    // than files wait.
    for (Folder& folder : folders_) folder.shared.reset();
    return ok;
}

bool AtomicFileBatch::DeferFolderFlushes() {
    std::size_t held = 0;
    for (const Folder& folder : folders_) held += folder.renamedInto ? 1 : 0;
    if (held > std::max(kFewestDeferredFolders, filesPerFlush_ / 2)) return false;
    for (Folder& folder : folders_) {
        if (!folder.renamedInto || folder.heldFd) continue;
        folder.heldFd.Reset(::fcntl(folder.flushFd, F_DUPFD_CLOEXEC, 0));
        if (!folder.heldFd) return false;
    }
    return true;
}

bool AtomicFileBatch::FlushFolders(std::error_code& error) {
    // A folder's flush is a commit of the file system's journal: for more than a few folders of one file system,
    // one flush of the whole file system makes all their new names durable at once.
    CountPerDevice foldersPerDevice;
    for (const Folder& folder : folders_) {
        if (folder.renamedInto) foldersPerDevice.Add(folder.device);
    }
    bool ok = true;
    std::vector<std::uint64_t> syncedDevices;
    for (Folder& folder : folders_) {
        if (!folder.renamedInto) continue;
        const int fd = folder.heldFd ? folder.heldFd.Get() : folder.flushFd;
        const bool wholeDevice = foldersPerDevice.Of(folder.device) > kFolderFlushesBeforeDeviceFlush;
        const bool done =
            wholeDevice && std::find(syncedDevices.begin(), syncedDevices.end(), folder.device) != syncedDevices.end();
        if (!done) {
            if (wholeDevice) syncedDevices.push_back(folder.device);
            ++flushes_;
            if ((wholeDevice ? ::syncfs(fd) : ::fsync(fd)) != 0 && ok) {
                error = std::error_code(errno, std::generic_category());
                ok = false;
            }
        }
        folder.renamedInto = false;
        folder.heldFd.Reset();
        folder.flushFd = -1;
    }
    return ok;
}

}  // namespace platform
