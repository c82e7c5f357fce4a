#include "platform/filesystem/AtomicFile.h"

#include "platform/filesystem/FileSystem.h"
#include "platform/time/RandomBytes.h"
#include "platform/volume/DirectoryFiles.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {
namespace {

constexpr std::string_view kTemporaryMarker = ".tmp-";
constexpr std::size_t kSuffixDigits = 16;
// Keeps "." + stem + marker + digits within NAME_MAX (255).
constexpr std::size_t kLongestStem = 255 - 1 - kTemporaryMarker.size() - kSuffixDigits;
// Names are random; a clash means somebody is filling the folder on purpose.
constexpr int kNameAttempts = 16;
// How much new content is written before its writeback to the disk is started.
constexpr std::uint64_t kWritebackStep = 8u * 1024u * 1024u;

std::error_code Errno(int value) {
    return std::error_code(value, std::generic_category());
}

bool IsSingleComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string TemporaryPrefix(std::string_view name) {
    std::string prefix = ".";
    prefix.append(name.substr(0, kLongestStem));
    prefix.append(kTemporaryMarker);
    return prefix;
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool SameEntry(int folderFd, const std::string& name, int fd) {
    struct stat byName {};
    struct stat byFd {};
    return ::fstatat(folderFd, name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &byFd) == 0 &&
           byName.st_dev == byFd.st_dev && byName.st_ino == byFd.st_ino;
}

// A fresh random temporary name for `name`.
bool RandomTemporaryName(const std::string& name, std::string& candidate, std::error_code& error) {
    std::uint8_t random[kSuffixDigits / 2];
    int randomError = 0;
    if (!GenerateRandomBytes(random, sizeof random, randomError)) {
        error = Errno(randomError);
        return false;
    }
    candidate = TemporaryPrefix(name);
    for (std::uint8_t byte : random) {
        static constexpr char kHex[] = "0123456789abcdef";
        candidate.push_back(kHex[byte >> 4]);
        candidate.push_back(kHex[byte & 0xF]);
    }
    return true;
}

// Gives the unnamed file `fd` the name `name` in the folder; false with errno set (EEXIST: the name is taken).
// Without the right to link by descriptor, the link goes through the process's own descriptor folder.
bool LinkUnnamed(int fd, int folderFd, const std::string& name) {
    if (::linkat(fd, "", folderFd, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM) return false;
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, own.c_str(), folderFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Creates the temporary file exclusively and locks it. A cleaner that removed the name between the two steps is
// noticed (the name no longer leads to the locked file) and another name is taken.
UniqueFd CreateTemporary(int folderFd, const std::string& name, std::string& temporary, std::error_code& error) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string candidate;
        if (!RandomTemporaryName(name, candidate, error)) return {};
        UniqueFd file(::openat(folderFd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) {
            if (errno == EEXIST) continue;
            error = Errno(errno);
            return {};
        }
        if (::flock(file.Get(), LOCK_EX | LOCK_NB) == 0 && SameEntry(folderFd, candidate, file.Get())) {
            temporary = std::move(candidate);
            return file;
        }
        // A cleaner took the new file for a stale one; leave it to the cleaner.
    }
    error = Errno(EEXIST);
    return {};
}

std::atomic<std::uint64_t> flushesMade{0};
std::atomic<std::uint64_t> writebackHintsMade{0};
std::atomic<std::uint64_t> modeChangesMade{0};

// EISDIR or EACCES when the entry at `name` is a folder or a regular file nobody may write, else 0.
int TargetRefusal(int folderFd, const std::string& name) {
    struct stat existing {};
    if (::fstatat(folderFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (S_ISDIR(existing.st_mode)) return EISDIR;
    return S_ISREG(existing.st_mode) && (existing.st_mode & 0222) == 0 ? EACCES : 0;
}

// Starts the writeback of the bytes [from, to) of the file, counted. Only a hint: a failure shows in the flush.
void HintWriteback(int fd, std::uint64_t from, std::uint64_t to) {
    writebackHintsMade.fetch_add(1, std::memory_order_relaxed);
    (void)::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
}

// fsync, counted.
int Flush(int fd) {
    flushesMade.fetch_add(1, std::memory_order_relaxed);
    return ::fsync(fd);
}

}  // namespace

std::uint64_t AtomicFileFlushesMade() noexcept {
    return flushesMade.load(std::memory_order_relaxed);
}

std::uint64_t AtomicFileWritebackHintsMade() noexcept {
    return writebackHintsMade.load(std::memory_order_relaxed);
}

std::uint64_t AtomicFileModeChangesMade() noexcept {
    return modeChangesMade.load(std::memory_order_relaxed);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      file_(std::move(other.file_)),
      name_(std::exchange(other.name_, {})),
      temporary_(std::exchange(other.temporary_, {})),
      options_(other.options_),
      written_(std::exchange(other.written_, 0)),
      writebackStarted_(std::exchange(other.writebackStarted_, 0)),
      bornMode_(std::exchange(other.bornMode_, std::nullopt)),
      synced_(std::exchange(other.synced_, false)),
      unnamed_(std::exchange(other.unnamed_, false)),
      refused_(std::exchange(other.refused_, false)),
      batch_(std::exchange(other.batch_, nullptr)),
      batchFolder_(std::exchange(other.batchFolder_, 0)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
    if (this != &other) {
        Discard();
        folder_ = std::move(other.folder_);
        file_ = std::move(other.file_);
        name_ = std::exchange(other.name_, {});
        temporary_ = std::exchange(other.temporary_, {});
        options_ = other.options_;
        written_ = std::exchange(other.written_, 0);
        writebackStarted_ = std::exchange(other.writebackStarted_, 0);
        bornMode_ = std::exchange(other.bornMode_, std::nullopt);
        synced_ = std::exchange(other.synced_, false);
        unnamed_ = std::exchange(other.unnamed_, false);
        refused_ = std::exchange(other.refused_, false);
        batch_ = std::exchange(other.batch_, nullptr);
        batchFolder_ = std::exchange(other.batchFolder_, 0);
    }
    return *this;
}

AtomicFile::~AtomicFile() {
    Discard();
}

void AtomicFile::Discard() noexcept {
    if (file_ && folder_ && !temporary_.empty()) ::unlinkat(FolderFd(), temporary_.c_str(), 0);
    file_.Reset();
    folder_.reset();
    temporary_.clear();
    written_ = 0;
    writebackStarted_ = 0;
    bornMode_.reset();
    synced_ = false;
    unnamed_ = false;
    refused_ = false;
    batch_ = nullptr;
    batchFolder_ = 0;
}

AtomicFile AtomicFile::Begin(int folderFd, const std::string& name, const AtomicFileOptions& options,
                             std::error_code& error) {
    error.clear();
    if (!IsSingleComponent(name)) {
        error = Errno(EINVAL);
        return {};
    }
    UniqueFd folder(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    if (!folder) {
        error = Errno(errno);
        return {};
    }
    return BeginIn(std::make_shared<const UniqueFd>(std::move(folder)), name, options, error);
}

AtomicFile AtomicFile::BeginIn(std::shared_ptr<const UniqueFd> folder, const std::string& name,
                               const AtomicFileOptions& options, std::error_code& error,
                               std::optional<mode_t> seenBornMode) {
    error.clear();
    AtomicFile writer;
    if (!IsSingleComponent(name)) {
        error = Errno(EINVAL);
        return writer;
    }
    writer.folder_ = std::move(folder);
    if (options.removeStaleTemporaries) RemoveStaleAtomicFileTemporaries(writer.FolderFd(), name);
    if (options.unnamedUntilCommit) {
        const mode_t mode = options.mode & 0777;
        writer.file_.Reset(::openat(writer.FolderFd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
        writer.unnamed_ = static_cast<bool>(writer.file_);
        // A file system without unnamed files takes a named temporary one.
        if (!writer.file_ && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            error = Errno(errno);
            writer.folder_.reset();
            return writer;
        }
        // The umask or a default ACL may have taken bits away; then the commit sets the mode.
        struct stat born {};
        if (writer.file_ && (seenBornMode == mode ||
                             (::fstat(writer.file_.Get(), &born) == 0 && (born.st_mode & 07777) == mode))) {
            writer.bornMode_ = mode;
        }
    }
    // An unnamed file looks at the target when it takes its name.
    if (!writer.unnamed_ && options.refuseReadOnlyTarget) {
        if (const int refusal = TargetRefusal(writer.FolderFd(), name); refusal != 0) {
            writer.folder_.reset();
            error = Errno(refusal);
            return writer;
        }
    }
    if (!writer.file_) writer.file_ = CreateTemporary(writer.FolderFd(), name, writer.temporary_, error);
    if (!writer.file_) {
        writer.folder_.reset();
        return writer;
    }
    writer.name_ = name;
    writer.options_ = options;
    return writer;
}

bool AtomicFile::Write(const void* data, std::size_t size, std::error_code& error) {
    return Append(size, error, [&](int& appendError) { return WriteAll(file_.Get(), data, size, appendError); });
}

bool AtomicFile::WriteFrom(int sourceFd, std::uint64_t offset, std::uint64_t size, std::error_code& error) {
    return Append(size, error,
                  [&](int& appendError) { return CopyFileRange(sourceFd, offset, file_.Get(), size, appendError); });
}

template <class AppendBytes>
bool AtomicFile::Append(std::uint64_t size, std::error_code& error, AppendBytes&& appendBytes) {
    if (!file_ || synced_) {
        error = Errno(EBADF);
        return false;
    }
    int appendError = 0;
    if (!appendBytes(appendError)) {
        error = Errno(appendError);
        return false;
    }
    written_ += size;
    // Large content starts going to the disk while more is produced, so the flush before the rename has little
    // left to wait for. Only a hint: its failure shows up in that flush.
    if (options_.flushToDisk && written_ - writebackStarted_ >= kWritebackStep) {
        HintWriteback(file_.Get(), writebackStarted_, written_);
        writebackStarted_ = written_;
    }
    return true;
}

bool AtomicFile::Sync(std::error_code& error) {
    return Prepare(options_.flushToDisk, error);
}

bool AtomicFile::Prepare(bool flush, std::error_code& error) {
    if (!file_) {
        error = Errno(EBADF);
        return false;
    }
    if (synced_) return true;
    mode_t mode = options_.mode & 07777;
    bool carried = false;
    struct stat replaced {};
    if (options_.keepReplacedAttributes &&
        ::fstatat(FolderFd(), name_.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(replaced.st_mode)) {
        carried = true;
        // Set-id bits do not carry over: new content is not what they were granted to.
        mode = replaced.st_mode & 0777;
        struct stat own {};
        if (::fstat(file_.Get(), &own) != 0) {
            error = Errno(errno);
            return false;
        }
        if ((own.st_uid != replaced.st_uid || own.st_gid != replaced.st_gid) &&
            ::fchown(file_.Get(), replaced.st_uid, replaced.st_gid) != 0) {
            // Only root may give a file away; another user keeps at least the group when it is one of its own.
            if (::geteuid() == 0) {
                error = Errno(errno);
                return false;
            }
            (void)::fchown(file_.Get(), static_cast<uid_t>(-1), replaced.st_gid);
        }
    }
    if (options_.lastWriteTime) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {*options_.lastWriteTime, 0}};
        if (::futimens(file_.Get(), times) != 0) {
            error = Errno(errno);
            return false;
        }
    }
    // After fchown, which clears set-id bits. A file born with its mode keeps it.
    const bool modeSet = bornMode_ == mode && !carried;
    if (!modeSet) modeChangesMade.fetch_add(1, std::memory_order_relaxed);
    if ((!modeSet && ::fchmod(file_.Get(), mode) != 0) || (flush && Flush(file_.Get()) != 0)) {
        error = Errno(errno);
        return false;
    }
    synced_ = true;
    return true;
}

void AtomicFile::StartWriteback() noexcept {
    if (file_ && options_.flushToDisk && written_ > writebackStarted_) {
        HintWriteback(file_.Get(), writebackStarted_, written_);
        writebackStarted_ = written_;
    }
}

bool AtomicFile::NameUnnamed(std::error_code& error) {
    if (LinkUnnamed(file_.Get(), FolderFd(), name_)) {
        unnamed_ = false;
        return true;
    }
    if (errno != EEXIST) {
        error = Errno(errno);
        return false;
    }
    if (options_.refuseReadOnlyTarget) {
        if (const int refusal = TargetRefusal(FolderFd(), name_); refusal != 0) {
            refused_ = true;
            error = Errno(refusal);
            return false;
        }
    }
    if (!options_.replaceExisting) {
        error = Errno(EEXIST);
        return false;
    }
    // The target exists and is replaced: the file takes a temporary name (locked, like any writer's) first.
    if (::flock(file_.Get(), LOCK_EX | LOCK_NB) != 0) {
        error = Errno(errno);
        return false;
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string candidate;
        if (!RandomTemporaryName(name_, candidate, error)) return false;
        if (LinkUnnamed(file_.Get(), FolderFd(), candidate)) {
            temporary_ = std::move(candidate);
            unnamed_ = false;
            return true;
        }
        if (errno != EEXIST) {
            error = Errno(errno);
            return false;
        }
    }
    error = Errno(EEXIST);
    return false;
}

bool AtomicFile::Rename(std::error_code& error) {
    if (!Sync(error)) return false;
    if (unnamed_) {
        if (!NameUnnamed(error)) return false;
        // Linked straight at its name: nothing is left to rename or remove.
        if (temporary_.empty()) return true;
    }
    const unsigned int flags = options_.replaceExisting ? 0u : static_cast<unsigned int>(RENAME_NOREPLACE);
    if (::renameat2(FolderFd(), temporary_.c_str(), FolderFd(), name_.c_str(), flags) != 0) {
        error = Errno(errno);
        return false;
    }
    // The new name is in place: nothing is left to remove.
    temporary_.clear();
    return true;
}

bool AtomicFile::Commit(std::error_code& error) {
    if (!Rename(error)) return false;
    const bool durable = !options_.flushToDisk || Flush(FolderFd()) == 0;
    if (!durable) error = Errno(errno);
    file_.Reset();
    folder_.reset();
    synced_ = false;
    return durable;
}

bool WriteFileAtomically(int folderFd, const std::string& name, std::string_view content,
                         const AtomicFileOptions& options, std::error_code& error) {
    AtomicFile file = AtomicFile::Begin(folderFd, name, options, error);
    return file.IsOpen() && file.Write(content.data(), content.size(), error) && file.Commit(error);
}

bool WriteFileAtomically(const std::filesystem::path& path, std::string_view content,
                         const AtomicFileOptions& options, std::error_code& error) {
    error.clear();
    const std::filesystem::path name = path.filename();
    if (name.empty() || name == "." || name == "..") {
        error = Errno(EINVAL);
        return false;
    }
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        error = Errno(errno);
        return false;
    }
    return WriteFileAtomically(folder.Get(), name.native(), content, options, error);
}

bool IsAtomicFileTemporary(std::string_view entry, std::string_view name) {
    const std::string prefix = TemporaryPrefix(name);
    if (entry.size() != prefix.size() + kSuffixDigits || entry.substr(0, prefix.size()) != prefix) return false;
    for (char c : entry.substr(prefix.size())) {
        if (!IsHexDigit(c)) return false;
    }
    return true;
}

namespace {

// Removes the entries `isTemporary` accepts that belong to the caller's user and that no live writer holds.
template <typename Accept>
std::size_t RemoveStaleTemporaries(int folderFd, Accept isTemporary) {
    std::vector<FolderEntry> entries;
    int listError = 0;
    ListFolder(folderFd, entries, listError);
    std::size_t removed = 0;
    for (const FolderEntry& entry : entries) {
        if (entry.kind != EntryKind::Other || !isTemporary(entry.name)) continue;
        UniqueFd file(::openat(folderFd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (!file || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
            continue;
        }
        // A live writer holds its lock until it commits or goes.
        if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (SameEntry(folderFd, entry.name, file.Get()) && ::unlinkat(folderFd, entry.name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    return removed;
}

// ".<stem>.tmp-<16 hex digits>" for any stem.
bool IsAnyAtomicFileTemporary(std::string_view entry) {
    const std::size_t tail = kTemporaryMarker.size() + kSuffixDigits;
    if (entry.size() < 1 + tail || entry.front() != '.') return false;
    if (entry.substr(entry.size() - tail, kTemporaryMarker.size()) != kTemporaryMarker) return false;
    for (char c : entry.substr(entry.size() - kSuffixDigits)) {
        if (!IsHexDigit(c)) return false;
    }
    return true;
}

}  // namespace

std::size_t RemoveStaleAtomicFileTemporaries(int folderFd, const std::string& name) {
    return RemoveStaleTemporaries(folderFd, [&](std::string_view entry) { return IsAtomicFileTemporary(entry, name); });
}

std::size_t RemoveStaleAtomicFileTemporaries(int folderFd) {
    return RemoveStaleTemporaries(folderFd, IsAnyAtomicFileTemporary);
}

}  // namespace platform
