/*
 * Turns a verified package into a folder on disk below the apps folder. Deploy makes a staging
 * folder beside the destination, sends the entries listed in the block map through ExtractEntry,
 * adds the block map file itself and then renames the staging folder to its final name. The caller
 * opens the apps folder first and passes its descriptor, because Deploy creates, removes and
 * renames relative to that descriptor. Failures come back as a code or an empty descriptor with a
 * message in `text`, and Deploy tries to remove its staging tree before it returns one.
 */
#include "PackageFolders.h"

#include "platform/appx/AppxPackageDigest.h"
#include "platform/files/NoFollowFiles.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/filesystem/PrivateFolder.h"
#include "platform/time/RandomBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform::appx {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0444;

std::string ErrnoText(int error) { return std::strerror(error); }

// Loops because write() may take only part of the data: if 60 of 100 bytes are taken, the next
// call starts at offset 60 with 40 left. An interrupted call is repeated. A call that writes
// nothing is reported as EIO, so the loop cannot spin forever, and empty input succeeds without a
// write.
bool WriteAll(int fd, std::span<const std::uint8_t> bytes, int& error) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            error = wrote < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// The folder of `path`'s parent inside `rootFd`, made as needed; the last part in `leaf`.
UniqueFd OpenParentOf(int rootFd, const std::string& path, std::string& leaf, int& error) {
    // A duplicate, so that `current` can be replaced on the way down while the caller keeps its
    // own rootFd. For a name without a slash this duplicate is itself the result.
    UniqueFd current(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (!current) {
        error = errno;
        return {};
    }
    // For "a/b/c.txt" the passes find the slash at 1 and enter "a", then the slash at 3 and enter
    // "b", and from 4 on find none, so the leaf is "c.txt". An empty part, as in "a//b", makes
    // mkdirat fail and the name is refused.
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            leaf = path.substr(start);
            return current;
        }
        const std::string part = path.substr(start, slash - start);
        // EEXIST is fine because an earlier file may have made the same folder. The openat that
        // follows still insists on a real directory and does not follow a symbolic link.
        if (::mkdirat(current.Get(), part.c_str(), kFolderMode) != 0 && errno != EEXIST) {
            error = errno;
            return {};
        }
        UniqueFd next(::openat(current.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            error = errno;
            return {};
        }
        current = std::move(next);
        start = slash + 1;
    }
}

bool WriteNewFile(int folderFd, const std::string& name, std::span<const std::uint8_t> bytes, std::string& text) {
    std::string leaf;
    int error = 0;
    const UniqueFd parent = OpenParentOf(folderFd, name, leaf, error);
    // O_EXCL makes an existing file an error, so nothing is overwritten. The read-only mode
    // applies to later opens; this descriptor can still write.
    UniqueFd file(parent ? ::openat(parent.Get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    kFileMode)
                         : -1);
    if (!file) {
        text = "cannot create " + name + ": " + ErrnoText(parent ? errno : error);
        return false;
    }
    if (!WriteAll(file.Get(), bytes, error) || ::fdatasync(file.Get()) != 0) {
        // `error` is still 0 when WriteAll succeeded, and the cause is then the errno of
        // fdatasync.
        text = "cannot write " + name + ": " + ErrnoText(error != 0 ? error : errno);
        return false;
    }
    return true;
}

}  // namespace

std::filesystem::path PackageFolders::AppsPath() { return MachinePath(MachinePlace::ProgramFiles) / "apps"; }

UniqueFd PackageFolders::OpenAppsFolder(std::error_code& error) {
    CheckedFolderOptions options;
    options.createMissing = true;
    options.mode = kFolderMode;
    return OpenCheckedMachineFolder(AppsPath(), options, error);
}

UniqueFd PackageFolders::MakeStagingFolder(int parentFd, const std::string& prefix, std::string& name,
                                           std::string& text) {
    // Only a name that is already taken leads to another try; other failures end the loop at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::uint8_t random[8];
        int error = 0;
        if (!GenerateRandomBytes(random, sizeof(random), error)) {
            text = "no random name for a staging folder: " + ErrnoText(error);
            return {};
        }
        // Sixteen hex digits and the terminator. Each snprintf writes two digits and a null that
        // the next one overwrites, so the bytes 0x0a, 0xff give "0aff".
        char hex[17];
        for (std::size_t i = 0; i < sizeof(random); ++i) std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
        name = prefix + hex;
        const PrivateFolderResult made = CreatePrivateFolderAt(parentFd, name, ::geteuid(), ::getegid(), error);
        if (made == PrivateFolderResult::Taken) continue;
        if (made == PrivateFolderResult::Failed) {
            text = "cannot make a staging folder: " + ErrnoText(error);
            return {};
        }
        UniqueFd folder(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) {
            // The message is built before the clean-up, which could change errno.
            text = "cannot open the staging folder: " + ErrnoText(errno);
            int ignored = 0;
            RemoveTreeAt(parentFd, name, ignored);
            return {};
        }
        return folder;
    }
    text = "no free staging folder name";
    return {};
}

std::int32_t PackageFolders::ExtractEntry(VerifiedPackage& package, std::size_t index, int folderFd, const std::string& name,
                                  std::string& text) {
    const std::string& entry = package.file->Name(index);
    // Looked up before the file is created, so an entry without listed digests leaves nothing on
    // disk.
    const BlockMapFile* mapped = package.blockMap.Find(entry);
    if (mapped == nullptr) {
        text = entry + " is not in the block map";
        return kErrorBadDigest;
    }
    std::string leaf;
    int error = 0;
    const UniqueFd parent = OpenParentOf(folderFd, name, leaf, error);
    UniqueFd file(parent ? ::openat(parent.Get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    kFileMode)
                         : -1);
    if (!file) {
        text = "cannot create " + name + ": " + ErrnoText(parent ? errno : error);
        return kErrorInstallFailed;
    }
    // Counts the blocks accepted so far and is also the index of the next expected digest.
    std::size_t block = 0;
    // Kept apart from the result of Stream, because the callback returns false both for a wrong
    // digest and for a failed write, and the two give different codes.
    bool mismatch = false;
    const bool streamed = package.file->Stream(index, kBlockSize, [&](std::span<const std::uint8_t> piece) {
        // Each piece is one block: it is checked before a byte of it reaches the disk.
        if (block >= mapped->blocks.size() ||
            DigestBytes(piece, package.blockMap.digestName) != mapped->blocks[block]) {
            mismatch = true;
            return false;
        }
        ++block;
        return WriteAll(file.Get(), piece, error);
    });
    // The count is compared as well, since an entry that ends early has only matching blocks: with
    // three digests listed and two blocks read, `block` is 2 and the entry is refused.
    if (!streamed || mismatch || block != mapped->blocks.size() || ::fdatasync(file.Get()) != 0) {
        text = mismatch ? entry + " does not match the signed block map"
                        : "cannot extract " + entry + (error != 0 ? ": " + ErrnoText(error) : std::string());
        ::unlinkat(parent.Get(), leaf.c_str(), 0);
        // Content that differs from the block map, or stops short of it, is a bad digest. Read,
        // write and sync failures are install failures.
        return mismatch || (streamed && block != mapped->blocks.size()) ? kErrorBadDigest : kErrorInstallFailed;
    }
    return 0;
}

std::int32_t PackageFolders::Deploy(VerifiedPackage& package, int appsFd, const std::string& name, bool replace,
                            std::string& text, const std::function<bool(const std::string&)>& include) {
    std::string staging;
    UniqueFd folder = MakeStagingFolder(appsFd, ".staging-", staging, text);
    if (!folder) return kErrorInstallFailed;
    std::int32_t code = 0;
    for (std::size_t i = 0; code == 0 && i < package.file->EntryCount(); ++i) {
        const std::string& entry = package.file->Name(i);
        if (package.blockMap.Find(entry) == nullptr) continue;  // footprint files: checked by the signature
        if (include && !include(entry)) continue;
        code = ExtractEntry(package, i, folder.Get(), entry, text);
    }
    // The loop takes only entries listed in the block map, so the block map file is written
    // separately, from the bytes kept in the package.
    bool ok = code == 0 && WriteNewFile(folder.Get(), std::string(kBlockMapEntry), package.blockMapBytes, text);
    // The staging folder is private until here and is opened to readers only when its contents are
    // complete. It is synced before the rename makes it visible under its final name.
    if (ok && (::fchmod(folder.Get(), kFolderMode) != 0 || ::fsync(folder.Get()) != 0)) {
        text = "cannot finish the package folder: " + ErrnoText(errno);
        ok = false;
    }
    int removeError = 0;
    // RENAME_NOREPLACE refuses an existing destination, so an old folder has to go first. The
    // result of the removal needs no check of its own: if the folder is still there, the rename
    // fails.
    if (ok && replace) RemoveTreeAt(appsFd, name, removeError);
    if (ok && ::renameat2(appsFd, staging.c_str(), appsFd, name.c_str(), RENAME_NOREPLACE) != 0) {
        text = "cannot move the package folder into place: " + ErrnoText(errno);
        ok = false;
    }
    if (!ok) {
        RemoveTreeAt(appsFd, staging, removeError);
        // `code` is still 0 when extraction succeeded and a later step failed.
        return code != 0 ? code : kErrorInstallFailed;
    }
    ::fsync(appsFd);
    return 0;
}

}  // namespace platform::appx
