#include "HiveFileSystem.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace platform::registry {
namespace {

constexpr char kLayerName[] = "qdx-hive";
constexpr std::string_view kFolderPrefix = "/proc/self/fd/";

std::atomic<HiveFileSystem::SyncObserver> g_syncObserver{nullptr};

// Our part of an open file; the default layer's file follows it in the same allocation.
struct HiveFile {
    sqlite3_file base;
    sqlite3_file* real;
    const char* name;   // the file's name in its folder, inside the name SQLite keeps until the file is closed
    // The first region of the shared log index, while it is mapped; read by other threads than the connection's.
    const volatile std::uint8_t* logIndex;
};

constexpr int kHeaderSize = static_cast<int>((sizeof(HiveFile) + 15) & ~std::size_t{15});

HiveFile* Hive(sqlite3_file* file) { return reinterpret_cast<HiveFile*>(file); }
sqlite3_file* Real(sqlite3_file* file) { return Hive(file)->real; }
const sqlite3_io_methods& Methods(sqlite3_file* file) { return *Real(file)->pMethods; }

void ReportSync(HiveFile* file) {
    const HiveFileSystem::SyncObserver observer = g_syncObserver.load();
    if (observer == nullptr || file->name == nullptr) return;
    sqlite3_file* real = file->real;
    sqlite3_int64 size = 0;
    if (real->pMethods->xFileSize(real, &size) != SQLITE_OK || size < 0) return;
    std::vector<std::uint8_t> content(static_cast<std::size_t>(size));
    if (size > 0 && real->pMethods->xRead(real, content.data(), static_cast<int>(size), 0) != SQLITE_OK) return;
    observer(file->name, content.data(), content.size());
}

int Close(sqlite3_file* file) { return Methods(file).xClose(Real(file)); }
int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    return Methods(file).xRead(Real(file), buffer, amount, offset);
}
int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    return Methods(file).xWrite(Real(file), buffer, amount, offset);
}
int Truncate(sqlite3_file* file, sqlite3_int64 size) { return Methods(file).xTruncate(Real(file), size); }
int Sync(sqlite3_file* file, int flags) {
    const int rc = Methods(file).xSync(Real(file), flags);
    if (rc == SQLITE_OK) ReportSync(Hive(file));
    return rc;
}
int FileSize(sqlite3_file* file, sqlite3_int64* size) { return Methods(file).xFileSize(Real(file), size); }
int Lock(sqlite3_file* file, int level) { return Methods(file).xLock(Real(file), level); }
int Unlock(sqlite3_file* file, int level) { return Methods(file).xUnlock(Real(file), level); }
int CheckReservedLock(sqlite3_file* file, int* held) { return Methods(file).xCheckReservedLock(Real(file), held); }
int FileControl(sqlite3_file* file, int op, void* argument) {
    return Methods(file).xFileControl(Real(file), op, argument);
}
int SectorSize(sqlite3_file* file) { return Methods(file).xSectorSize(Real(file)); }
int DeviceCharacteristics(sqlite3_file* file) { return Methods(file).xDeviceCharacteristics(Real(file)); }
int ShmMap(sqlite3_file* file, int page, int pageSize, int extend, void volatile** mapped) {
    const int rc = Methods(file).xShmMap(Real(file), page, pageSize, extend, mapped);
    if (rc == SQLITE_OK && page == 0 && *mapped != nullptr) {
        std::atomic_ref(Hive(file)->logIndex).store(static_cast<const volatile std::uint8_t*>(*mapped),
                                                    std::memory_order_release);
    }
    return rc;
}
int ShmLock(sqlite3_file* file, int offset, int count, int flags) {
    return Methods(file).xShmLock(Real(file), offset, count, flags);
}
void ShmBarrier(sqlite3_file* file) { Methods(file).xShmBarrier(Real(file)); }
int ShmUnmap(sqlite3_file* file, int remove) {
    std::atomic_ref(Hive(file)->logIndex).store(nullptr, std::memory_order_release);
    return Methods(file).xShmUnmap(Real(file), remove);
}
int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** mapped) {
    return Methods(file).xFetch(Real(file), offset, amount, mapped);
}
int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* mapped) {
    return Methods(file).xUnfetch(Real(file), offset, mapped);
}

// Version 3 methods; the default layer's files implement all of them.
const sqlite3_io_methods kFileMethods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

int Open(sqlite3_vfs* layer, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    HiveFile* hive = Hive(file);
    hive->base.pMethods = nullptr;
    hive->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kHeaderSize);
    hive->real->pMethods = nullptr;
    hive->name = nullptr;
    hive->logIndex = nullptr;
    // Only temporary files, which SQLite names itself, come without a name.
    if (name != nullptr) {
        if (!HiveFileSystem::IsFolderRelative(name)) return SQLITE_CANTOPEN;
        hive->name = std::strrchr(name, '/') + 1;
    }
    auto* fallback = static_cast<sqlite3_vfs*>(layer->pAppData);
    const int rc = fallback->xOpen(fallback, name, hive->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        if (hive->real->pMethods != nullptr) hive->real->pMethods->xClose(hive->real);
        return rc;
    }
    hive->base.pMethods = &kFileMethods;
    return SQLITE_OK;
}

int Delete(sqlite3_vfs* layer, const char* name, int syncFolder) {
    if (!HiveFileSystem::IsFolderRelative(name)) return SQLITE_IOERR_DELETE;
    auto* fallback = static_cast<sqlite3_vfs*>(layer->pAppData);
    return fallback->xDelete(fallback, name, syncFolder);
}

int Access(sqlite3_vfs* layer, const char* name, int flags, int* result) {
    if (!HiveFileSystem::IsFolderRelative(name)) {
        *result = 0;
        return SQLITE_OK;
    }
    auto* fallback = static_cast<sqlite3_vfs*>(layer->pAppData);
    return fallback->xAccess(fallback, name, flags, result);
}

// The name stays as it is: resolving it would turn the folder's descriptor back into the path it was reached by.
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    const std::size_t length = std::strlen(name);
    if (!HiveFileSystem::IsFolderRelative(name) || length + 1 > static_cast<std::size_t>(size)) {
        return SQLITE_CANTOPEN;
    }
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
}

sqlite3_vfs* RegisteredLayer() {
    static sqlite3_vfs layer = [] {
        sqlite3_vfs made{};
        sqlite3_vfs* fallback = sqlite3_vfs_find("unix");
        if (fallback == nullptr) return made;
        made = *fallback;
        made.pNext = nullptr;
        made.zName = kLayerName;
        made.szOsFile = kHeaderSize + fallback->szOsFile;
        made.pAppData = fallback;
        made.xOpen = Open;
        made.xDelete = Delete;
        made.xAccess = Access;
        made.xFullPathname = FullPathname;
        return made;
    }();
    static const bool registered = layer.zName != nullptr && sqlite3_vfs_register(&layer, 0) == SQLITE_OK;
    return registered ? &layer : nullptr;
}

}  // namespace

const char* HiveFileSystem::Name() { return RegisteredLayer() != nullptr ? kLayerName : nullptr; }

std::string HiveFileSystem::FileName(int folderFd, std::string_view file) {
    std::string name(kFolderPrefix);
    name += std::to_string(folderFd);
    name += '/';
    name += file;
    return name;
}

bool HiveFileSystem::IsFolderRelative(std::string_view name) noexcept {
    if (name.substr(0, kFolderPrefix.size()) != kFolderPrefix) return false;
    name.remove_prefix(kFolderPrefix.size());
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0 || digits >= name.size() || name[digits] != '/') return false;
    const std::string_view file = name.substr(digits + 1);
    return !file.empty() && file != "." && file != ".." && file.find('/') == std::string_view::npos;
}

bool HiveFileSystem::ReadCommitStamp(sqlite3_file* file, CommitStamp& stamp) noexcept {
    if (file == nullptr || file->pMethods != &kFileMethods) return false;
    const volatile std::uint8_t* index = std::atomic_ref(Hive(file)->logIndex).load(std::memory_order_acquire);
    if (index == nullptr) return false;
    // The index begins with two copies of its header; a commit writes the second copy, then the first. Copies that
    // differ are being written: no stamp then, as SQLite's own readers would try again. The region is page-aligned.
    constexpr std::size_t kWords = sizeof stamp.header / sizeof(std::uint64_t);
    const auto* words = reinterpret_cast<const volatile std::uint64_t*>(index);
    std::uint64_t first[kWords];
    std::uint64_t second[kWords];
    for (std::size_t i = 0; i < kWords; ++i) first[i] = words[i];
    std::atomic_thread_fence(std::memory_order_acquire);
    for (std::size_t i = 0; i < kWords; ++i) second[i] = words[kWords + i];
    if (std::memcmp(first, second, sizeof first) != 0) return false;
    std::memcpy(stamp.header.data(), first, sizeof first);
    constexpr std::size_t kInitialized = 12;   // zero until a connection has built the index
    return stamp.header[kInitialized] != 0;
}

void HiveFileSystem::SetSyncObserver(SyncObserver observer) noexcept { g_syncObserver.store(observer); }

}  // namespace platform::registry
