#include "TrustedRootStore.h"

#include "platform/core/UniqueFd.h"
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

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

namespace platform::certificates {
namespace {

struct CertFree { void operator()(X509* cert) const { X509_free(cert); } };
struct BioFree { void operator()(BIO* bio) const { BIO_free(bio); } };

// What a root file is now: a file rewritten in place moves its change time, a replaced one its inode.
struct RootFile {
    std::filesystem::path path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    bool operator==(const RootFile& other) const {
        return std::tie(path, device, inode, size, modifiedNs, changedNs) ==
               std::tie(other.path, other.device, other.inode, other.size, other.modifiedNs, other.changedNs);
    }
};

std::int64_t Nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Every regular file of the folder (links followed, as the loader opens them), in the order listed. Read with
// one descriptor, the listing straight into a buffer on the stack and no path per entry: the roots are looked at
// before every chain.
std::vector<RootFile> ListRoots(const std::filesystem::path& folder) {
    std::vector<RootFile> files;
    const UniqueFd descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor.IsValid()) return files;
    alignas(dirent64) char buffer[4096];
    for (;;) {
        const ssize_t got = ::getdents64(descriptor.Get(), buffer, sizeof buffer);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat info {};
            if (::fstatat(descriptor.Get(), entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;
            files.push_back({folder / name, static_cast<std::uint64_t>(info.st_dev),
                             static_cast<std::uint64_t>(info.st_ino), static_cast<std::int64_t>(info.st_size),
                             Nanoseconds(info.st_mtim), Nanoseconds(info.st_ctim)});
        }
    }
    return files;
}

std::shared_ptr<X509_STORE> Load(const std::vector<RootFile>& files) {
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    if (!store) return store;
    for (const auto& file : files) {
        std::unique_ptr<BIO, BioFree> bio(BIO_new_file(file.path.c_str(), "rb"));
        if (!bio) continue;
        while (std::unique_ptr<X509, CertFree> root{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
            X509_STORE_add_cert(store.get(), root.get());
        }
    }
    ERR_clear_error();  // the end of each PEM file leaves a "no start line" error behind
    return store;
}

}  // namespace

std::shared_ptr<X509_STORE> TrustedRootStore::Current() {
    static std::mutex lock;
    static std::filesystem::path loadedFolder;
    static std::vector<RootFile> loadedFiles;
    static std::shared_ptr<X509_STORE> loaded;

    const std::filesystem::path folder = MachinePath(MachinePlace::TrustedRoots);
    std::vector<RootFile> files = ListRoots(folder);
    const std::scoped_lock guard(lock);
    if (loaded && folder == loadedFolder && files == loadedFiles) return loaded;
    auto store = Load(files);
    if (!store) return store;
    loadedFolder = folder;
    loadedFiles = std::move(files);
    loaded = store;
    return store;
}

}  // namespace platform::certificates
