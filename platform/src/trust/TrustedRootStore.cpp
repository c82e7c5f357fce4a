#include "TrustedRootStore.h"

#include "platform/core/TimespecNanoseconds.h"
#include "platform/core/UniqueFd.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/MachineLayout.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::certificates {
namespace {

struct CertFree { void operator()(X509* cert) const { X509_free(cert); } };
struct BioFree { void operator()(BIO* bio) const { BIO_free(bio); } };

// What a root file is now: a file rewritten in place moves its change time, a replaced one its inode.
struct RootFile {
    std::string name;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    bool operator==(const RootFile&) const = default;
};

// What the folder is now: a name added, removed or renamed moves its change time.
struct FolderState {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    bool operator==(const FolderState&) const = default;
};

// File times come from a clock that moves in ticks of a few milliseconds: a change made in the same tick as an
// earlier one can leave every time as it was. What was read of a folder and files whose last change lies this far
// before the reading is kept; anything newer is read again at every call until it has settled.
constexpr std::int64_t kSettledNs = 50'000'000;

std::int64_t NowNs() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return TimespecNanoseconds(now);
}

FolderState FolderStateOf(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            TimespecNanoseconds(info.st_mtim), TimespecNanoseconds(info.st_ctim)};
}

// A regular file of the folder (links followed, as the loader opens them) as it is now; nothing for anything else.
std::optional<RootFile> RootFileOf(int folder, const char* name) {
    struct stat info {};
    if (::fstatat(folder, name, &info, 0) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return RootFile{name,
                    static_cast<std::uint64_t>(info.st_dev),
                    static_cast<std::uint64_t>(info.st_ino),
                    static_cast<std::int64_t>(info.st_size),
                    TimespecNanoseconds(info.st_mtim),
                    TimespecNanoseconds(info.st_ctim)};
}

// Every regular file of the folder, in the order listed; the listing goes straight into a buffer on the stack.
std::vector<RootFile> ListRoots(int folder) {
    std::vector<RootFile> files;
    alignas(dirent64) char buffer[4096];
    for (;;) {
        const ssize_t got = ::getdents64(folder, buffer, sizeof buffer);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (auto file = RootFileOf(folder, entry->d_name)) files.push_back(std::move(*file));
        }
    }
    return files;
}

// The listed files as they are now, by the same names; one no longer there or no longer regular is left out.
std::vector<RootFile> StatAgain(int folder, const std::vector<RootFile>& listed) {
    std::vector<RootFile> files;
    files.reserve(listed.size());
    for (const auto& file : listed) {
        if (auto now = RootFileOf(folder, file.name.c_str())) files.push_back(std::move(*now));
    }
    return files;
}

// A root file's name and bytes as read.
struct RootBytes {
    std::string name;
    std::string bytes;
    bool operator==(const RootBytes&) const = default;
};

// Whoever may write a root file decides what the machine trusts: only a regular file of root (or of this user)
// that nobody else may write counts. Judged on the file opened, so a link the folder's owner made to a file
// elsewhere is judged by the file it reaches.
bool MayHoldRoots(int file) {
    struct stat info {};
    if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const bool trustedOwner = info.st_uid == 0 || info.st_uid == ::geteuid();
    return trustedOwner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> ReadWhole(int folder, const char* name) {
    const UniqueFd file(::openat(folder, name, O_RDONLY | O_CLOEXEC));
    std::uint64_t size = 0;
    int error = 0;
    if (!file.IsValid() || !MayHoldRoots(file.Get()) || !GetFileSize(file.Get(), size, error)) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!ReadFileFromStart(file.Get(), bytes.data(), bytes.size(), error)) return std::nullopt;
    return bytes;
}

std::vector<RootBytes> ReadRoots(int folder, const std::vector<RootFile>& files) {
    std::vector<RootBytes> read;
    for (const auto& file : files) {
        if (auto bytes = ReadWhole(folder, file.name.c_str())) read.push_back({file.name, std::move(*bytes)});
    }
    return read;
}

// Every certificate of every file; the rest of a file is skipped.
std::shared_ptr<X509_STORE> Parse(const std::vector<RootBytes>& roots) {
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    if (!store) return store;
    for (const auto& root : roots) {
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(root.bytes.data(), static_cast<int>(root.bytes.size())));
        if (!bio) continue;
        while (std::unique_ptr<X509, CertFree> certificate{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
            X509_STORE_add_cert(store.get(), certificate.get());
        }
    }
    ERR_clear_error();  // the end of each PEM file leaves a "no start line" error behind
    return store;
}

// The store made from the folder as it was read, and what was read. The folder stays open so that its files are
// looked at again by name without walking the path or listing the folder. A store read again from the same bytes
// is the one made before: the chains linked to it stay valid.
struct Loaded {
    std::filesystem::path folder;
    UniqueFd descriptor;
    std::optional<FolderState> state;  // nothing: there was no folder
    std::vector<RootFile> files;
    std::vector<RootBytes> roots;
    std::shared_ptr<X509_STORE> store;
    bool settled = false;
};

// Whether the store still stands for the folder: the same folder, no name changed, no file changed.
bool StillCurrent(const Loaded& loaded, const std::filesystem::path& folder, const std::optional<FolderState>& state) {
    if (!loaded.store || !loaded.settled || folder != loaded.folder || state != loaded.state) return false;
    return !state || StatAgain(loaded.descriptor.Get(), loaded.files) == loaded.files;
}

}  // namespace

std::shared_ptr<X509_STORE> TrustedRootStore::Current() {
    static std::mutex lock;
    static Loaded loaded;

    const std::filesystem::path folder = MachinePath(MachinePlace::TrustedRoots);
    struct stat info {};
    std::optional<FolderState> state;
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) state = FolderStateOf(info);
    const std::scoped_lock guard(lock);
    if (StillCurrent(loaded, folder, state)) return loaded.store;

    const std::int64_t readAt = NowNs();
    // Walked from the machine root without following a link, each folder on the way owned by root (or this user)
    // and closed to everyone else: a folder anyone else could have placed or changed holds no roots.
    CheckedFolderOptions options;
    options.createMissing = false;
    std::error_code walkError;
    UniqueFd descriptor = OpenCheckedAbsoluteFolder(folder, options, walkError);
    state.reset();
    std::vector<RootFile> files;
    std::int64_t lastChange = 0;
    if (descriptor.IsValid() && ::fstat(descriptor.Get(), &info) == 0) {
        state = FolderStateOf(info);
        files = ListRoots(descriptor.Get());
        lastChange = state->changedNs;
        for (const auto& file : files) lastChange = std::max(lastChange, file.changedNs);
    }
    std::vector<RootBytes> roots = descriptor.IsValid() ? ReadRoots(descriptor.Get(), files) : std::vector<RootBytes>{};
    auto store = loaded.store && folder == loaded.folder && roots == loaded.roots ? loaded.store : Parse(roots);
    if (!store) return store;
    const bool settled = lastChange + kSettledNs <= readAt;
    loaded = {folder, std::move(descriptor), state, std::move(files), std::move(roots), store, settled};
    return store;
}

}  // namespace platform::certificates
