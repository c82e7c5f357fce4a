#include "HiveStore.h"
#include "MachineIdentitySeed.h"

#include "BootId.h"
#include "HiveFileSystem.h"
#include "HiveWatchMark.h"
#include "RegistryClock.h"
#include "platform/core/ErrnoCodes.h"

#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace platform::registry {
namespace {

constexpr std::int64_t kSchemaVersion = 1;
// The change journal; hives made before it existed get it from their next writer.
constexpr char kChangesTable[] =
    "CREATE TABLE IF NOT EXISTS changes(seq INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL,"
    " kind INTEGER NOT NULL);";

// The store's status for what the system said. A link, a file or a read-only volume on the hive's way is a refusal,
// as a write-protected or unreachable hive is on the system the registry stands in for.
RegistryStatus StatusOfErrno(int error) {
    switch (Win32ErrorFromErrno(error)) {
        case static_cast<DWORD>(ERROR_ACCESS_DENIED):
        case ERROR_CANT_RESOLVE_FILENAME:
        case ERROR_DIRECTORY:
        case ERROR_WRITE_PROTECT: return RegistryStatus::AccessDenied;
        case static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY): return RegistryStatus::OutOfMemory;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return RegistryStatus::DiskFull;
        default: return RegistryStatus::IoFailed;
    }
}

[[noreturn]] void FailWithErrno(int error, const std::string& what) {
    throw StoreFailure(StatusOfErrno(error), what + ": " + std::to_string(error));
}

[[noreturn]] void FailWithErrno(const std::string& what) { FailWithErrno(errno, what); }

bool Missing(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// Makes the hive file in its folder with exactly `mode` (whatever the umask). False: it was there already.
bool CreateFileWithMode(int folder, const std::string& name, mode_t mode) {
    UniqueFd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) {
        if (errno == EEXIST) return false;
        FailWithErrno("create " + name);
    }
    if (::fchmod(file.Get(), mode) != 0) FailWithErrno("chmod " + name);
    return true;
}

void SyncFolder(int folder) {
    // A file system that cannot sync folders says EINVAL; there is nothing more to do there.
    if (::fsync(folder) != 0 && errno != EINVAL) FailWithErrno("sync folder");
}

// A new hive file, and the folders the walk may have made for it, stay after a power loss: the entries are synced
// in the hive folder and in each folder above it up to the walk's base.
void SyncNewEntries(int folder, int depth) {
    SyncFolder(folder);
    UniqueFd current;
    int below = folder;
    for (int level = 0; level < depth; ++level) {
        UniqueFd parent(::openat(below, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent) FailWithErrno("open parent folder");
        SyncFolder(parent.Get());
        current = std::move(parent);
        below = current.Get();
    }
}

enum class Entry { Missing, File };

// The hive file in its checked folder; anything else than a plain file there is refused.
Entry Inspect(int folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Entry::Missing;
        FailWithErrno("stat " + name);
    }
    if (!S_ISREG(info.st_mode)) FailWithErrno(EPERM, name + " is not a file");
    return Entry::File;
}

// Permission checks with the effective ids, the ones the file system will apply.
bool Writable(int folder, const char* name) { return ::faccessat(folder, name, W_OK, AT_EACCESS) == 0; }

// Counts the fork() calls this process came through, so that a store can tell it inherited its connection.
std::atomic<unsigned> g_forkGeneration{0};

void CountFork() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

unsigned ForkGeneration() {
    static const bool registered = ::pthread_atfork(nullptr, nullptr, &CountFork) == 0;
    static_cast<void>(registered);
    return g_forkGeneration.load(std::memory_order_relaxed);
}

std::function<void()>& BeforeCommitHook() {
    static std::function<void()> hook;
    return hook;
}

std::function<void()>& FolderCheckedHook() {
    static std::function<void()> hook;
    return hook;
}

// Set while a before-commit hook is installed: commits skip the hook's lock otherwise.
std::atomic<bool> g_beforeCommitHookSet{false};

std::mutex& HookMutex() {
    static std::mutex mutex;
    return mutex;
}

void RunHook(const std::function<void()>& slot) {
    std::function<void()> hook;
    {
        std::scoped_lock lock(HookMutex());
        hook = slot;
    }
    if (hook) hook();
}

}  // namespace

HiveStore::HiveStore(HiveKind kind, HiveLocation location)
    : kind_(kind), location_(std::move(location)), file_(location_.File()) {}

HiveStore::~HiveStore() { ForgetAfterFork(); }

void HiveStore::ForgetAfterFork() {
    if (connection_ != nullptr && forkGeneration_ != ForkGeneration()) {
        connection_->Abandon();
        Disconnect();
    }
}

void HiveStore::Disconnect() noexcept {
    std::scoped_lock lock(connectionMutex_);
    connection_.reset();
    stamped_.Reset();
    watchMark_.Reset();
    folder_.Reset();
}

bool HiveStore::IsStale() {
    std::scoped_lock lock(mutex_);
    if (connection_ == nullptr) return false;
    // Only a hint to walk again: the path is looked at, never opened.
    struct stat status {};
    if (::stat(file_.c_str(), &status) != 0) return true;
    return status.st_dev != device_ || status.st_ino != inode_;
}

bool HiveStore::CanWrite() {
    std::scoped_lock lock(mutex_);
    return WritableLocked();
}

bool HiveStore::WritableLocked() {
    ForgetAfterFork();
    if (connection_ != nullptr) return !connection_->IsReadOnly();
    const std::string& name = location_.FileName();
    std::error_code error;
    bool whole = false;
    const UniqueFd folder = location_.OpenNearestFolder(error, whole);
    if (!folder) return false;
    // A hive folder not made yet: the nearest folder on the way that exists decides.
    if (!whole) return Writable(folder.Get(), ".");
    struct stat info {};
    if (::fstatat(folder.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        return S_ISREG(info.st_mode) && Writable(folder.Get(), name.c_str());
    }
    return errno == ENOENT && Writable(folder.Get(), ".");
}

UniqueFd HiveStore::OpenFolder(bool create) {
    std::error_code error;
    UniqueFd folder = location_.OpenFolder(create, error);
    if (!folder) {
        if (!create && Missing(error)) return folder;
        FailWithErrno(error.value(), "hive folder " + location_.Folder().string());
    }
    RunFolderCheckedHook();
    return folder;
}

SqliteConnection* HiveStore::OpenExisting() {
    ForgetAfterFork();
    if (connection_ != nullptr) return connection_.get();
    UniqueFd folder = OpenFolder(false);
    if (!folder || Inspect(folder.Get(), location_.FileName()) == Entry::Missing) return nullptr;
    const bool readOnly = !Writable(folder.Get(), location_.FileName().c_str());
    Connect(std::move(folder), readOnly);
    return connection_.get();
}

SqliteConnection* HiveStore::OpenForWriting() {
    ForgetAfterFork();
    if (connection_ != nullptr) return connection_.get();
    UniqueFd folder = OpenFolder(true);
    const bool made = CreateFileWithMode(folder.Get(), location_.FileName(), location_.FileMode());
    if (!made) Inspect(folder.Get(), location_.FileName());
    Connect(std::move(folder), false, made);
    if (connection_ == nullptr) throw StoreFailure(RegistryStatus::IoFailed, "no schema in " + file_.string());
    return connection_.get();
}

void HiveStore::Connect(UniqueFd folder, bool readOnly, bool madeEmpty) {
    const char* layer = HiveFileSystem::Name();
    if (layer == nullptr) throw StoreFailure(RegistryStatus::IoFailed, "no file layer for hives");
    const std::string& name = location_.FileName();
    auto connection =
        std::make_unique<SqliteConnection>(HiveFileSystem::FileName(folder.Get(), name), layer, readOnly, kBusyTimeout);
    struct stat status {};
    if (::fstatat(folder.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) FailWithErrno("stat " + name);
    if (!readOnly) {
        // A file this call has just made is empty, and a power loss can only take it back to empty, which the next
        // opener makes again: its switch to the log and its schema need no sync of the rollback journal the switch
        // runs, nor of the new log's header, which guard content a power loss may lose anyway until the log is
        // synced (Flush, close). The database's first page, which the switch writes, is synced once: SQLite throws
        // a log away beside an empty database file, synced or not.
        // Otherwise every hive commits without waiting for the disk: a power loss may take the last commits
        // back, never leaves a hive half-changed, and Flush is the point at which changes are durable, as a
        // registry's lazy write-back with an explicit flush is. Waiting for the disk on each commit (FULL) would
        // cost a sync for every value the installer sets, each its own transaction, on any of the hives.
        connection->Execute(madeEmpty ? "PRAGMA synchronous=OFF" : "PRAGMA synchronous=NORMAL");
        connection->UseWriteAheadLog();
        if (madeEmpty) {
            // The first page, then the new entries: the file's sync commits the file system's journal with the
            // entries in it, so the folders' syncs find little left to write.
            connection->SyncDatabase();
            SyncNewEntries(folder.Get(), location_.Depth());
        }
        // Readers without write permission can only open a WAL database whose side files exist.
        if (kind_ != HiveKind::User) connection->KeepWalFiles();
        // Kept open to set its time after each commit without a name lookup; it must be the file just opened.
        UniqueFd stamped(::openat(folder.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (!stamped || ::fstat(stamped.Get(), &opened) != 0) FailWithErrno("open " + name);
        if (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) {
            FailWithErrno(EAGAIN, name + " was replaced");
        }
        stamped_ = std::move(stamped);
        watchMark_ = hive_watch_mark::OpenForWriter(folder.Get(), name, location_.FileMode());
        unheldUntil_ = {};
    }
    folder_ = std::move(folder);
    {
        std::scoped_lock lock(connectionMutex_);
        connection_ = std::move(connection);
        forkGeneration_ = ForkGeneration();
    }
    device_ = status.st_dev;
    inode_ = status.st_ino;
    try {
        PrepareSchema();
        if (connection_ != nullptr && !readOnly) {
            connection_->Execute(kChangesTable);
            // The made file has its schema: from here on, as every hive (a checkpoint syncs the log first).
            if (madeEmpty) connection_->Execute("PRAGMA synchronous=NORMAL");
        }
        if (connection_ != nullptr) CheckBootId();
    } catch (...) {
        Disconnect();
        throw;
    }
}

void HiveStore::PrepareSchema() {
    const auto version = [this] {
        auto query = connection_->Statement("PRAGMA user_version");
        return query.Step() ? query.Int(0) : 0;
    };
    const std::int64_t found = version();
    if (found == kSchemaVersion) return;
    if (found != 0) throw StoreFailure(RegistryStatus::Corrupt, "unknown store version in " + file_.string());
    if (connection_->IsReadOnly()) {
        // A file whose maker has not finished it yet holds nothing to read.
        Disconnect();
        return;
    }
    StoreTransaction transaction(*connection_, StoreTransaction::Kind::Write);
    if (version() == kSchemaVersion) return;
    connection_->Execute((std::string(
        "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS keys("
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
        "  parent INTEGER,"
        "  name TEXT NOT NULL,"
        "  folded TEXT NOT NULL,"
        "  volatile INTEGER NOT NULL DEFAULT 0,"
        "  class TEXT,"
        "  last_write INTEGER NOT NULL,"
        "  security BLOB);"
        "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, folded);"
        "CREATE INDEX IF NOT EXISTS volatile_keys ON keys(volatile) WHERE volatile <> 0;"
        "CREATE TABLE IF NOT EXISTS vals("
        "  id INTEGER PRIMARY KEY,"
        "  key INTEGER NOT NULL,"
        "  name TEXT NOT NULL,"
        "  folded TEXT NOT NULL,"
        "  type INTEGER NOT NULL,"
        "  data BLOB NOT NULL);"
        "CREATE UNIQUE INDEX IF NOT EXISTS vals_by_name ON vals(key, folded);"
        "CREATE INDEX IF NOT EXISTS vals_by_key ON vals(key);"
        ) + kChangesTable).c_str());
    connection_->Statement("INSERT OR IGNORE INTO keys(id, parent, name, folded, volatile, last_write) "
                           "VALUES(1, NULL, '', '', 0, ?1)")
        .Bind(1, CurrentFileTime())
        .Run();
    connection_->Statement("INSERT OR REPLACE INTO meta(name, value) VALUES('boot_id', ?1)")
        .BindText(1, CurrentBootId())
        .Run();
    SeedMachineIdentity(kind_, *connection_);
    SeedBootCount(kind_, *connection_);
    // Watchers of a hive that did not exist yet wait on its root for subkeys: the seeded ones are news to them.
    HiveSession(connection_.get(), true).RecordChange(std::string(), 0x1);   // REG_NOTIFY_CHANGE_NAME
    connection_->Execute(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    transaction.Commit();
}

void HiveStore::CheckBootId() {
    const auto recorded = [this] {
        auto query = connection_->Statement("SELECT value FROM meta WHERE name = 'boot_id'");
        return query.Step() ? query.Text(0) : std::string();
    };
    if (recorded() == CurrentBootId()) {
        volatileVisible_ = true;
        return;
    }
    if (connection_->IsReadOnly()) {
        // The machine restarted and no writer has cleared the previous boot's volatile keys yet.
        volatileVisible_ = false;
        return;
    }
    StoreTransaction transaction(*connection_, StoreTransaction::Kind::Write);
    if (recorded() != CurrentBootId()) {
        HiveSession(connection_.get(), true).DeleteVolatileKeys();
        connection_->Statement("INSERT OR REPLACE INTO meta(name, value) VALUES('boot_id', ?1)")
            .BindText(1, CurrentBootId())
            .Run();
    }
    transaction.Commit();
    volatileVisible_ = true;
}

std::optional<CommitStamp> HiveStore::LatestCommit() {
    std::scoped_lock lock(connectionMutex_);
    // A connection inherited through fork() is dropped by the next call that takes mutex_.
    if (connection_ == nullptr || forkGeneration_ != ForkGeneration()) return std::nullopt;
    CommitStamp stamp;
    if (!connection_->ReadCommitStamp(stamp)) return std::nullopt;
    stamp.volatileVisible = volatileVisible_.load();
    return stamp;
}

RegistryStatus HiveStore::Flush() {
    return Guard([&] {
        SqliteConnection* db = OpenExisting();
        if (db == nullptr || db->IsReadOnly()) return RegistryStatus::Success;
        try {
            db->Checkpoint();
        } catch (const StoreFailure& failure) {
            // Another connection's checkpoint is already writing the same content through.
            if (failure.Status() != RegistryStatus::Busy) throw;
        }
        // The checkpoint syncs nothing when a reader holds the new commits back; they are in the log, and a log
        // on stable storage is replayed by the next open after a power loss.
        db->SyncLog();
        return RegistryStatus::Success;
    });
}

RegistryStatus HiveStore::DiscardVolatileKeys() {
    return Guard([&] {
        SqliteConnection* db = OpenExisting();
        if (db == nullptr) return RegistryStatus::Success;
        if (db->IsReadOnly()) {
            volatileVisible_ = false;
            return RegistryStatus::Success;
        }
        StoreTransaction transaction(*db, StoreTransaction::Kind::Write);
        HiveSession(db, true).DeleteVolatileKeys();
        transaction.Commit();
        return RegistryStatus::Success;
    });
}

void HiveStore::SetBeforeCommitHook(std::function<void()> hook) {
    std::scoped_lock lock(HookMutex());
    g_beforeCommitHookSet.store(static_cast<bool>(hook));
    BeforeCommitHook() = std::move(hook);
}

void HiveStore::SetFolderCheckedHook(std::function<void()> hook) {
    std::scoped_lock lock(HookMutex());
    FolderCheckedHook() = std::move(hook);
}

void HiveStore::RunBeforeCommitHook() {
    if (g_beforeCommitHookSet.load()) RunHook(BeforeCommitHook());
}

void HiveStore::RunFolderCheckedHook() { RunHook(FolderCheckedHook()); }

void HiveStore::AnnounceChange() const noexcept {
    // Readers of every process watch the hive file's attributes: a new time stamp, set after the commit, tells
    // them the journal has grown. Nobody to tell while no one holds the mark: one who takes it later reads the
    // journal after taking it, and again once the writer's trust in an earlier "nobody" has run out.
    if (watchMark_) {
        // Read after the commit and before the check: the window starts no later than the answer it trusts.
        const auto now = std::chrono::steady_clock::now();
        if (now < unheldUntil_) return;
        if (!hive_watch_mark::Held(watchMark_.Get())) {
            unheldUntil_ = now + hive_watch_mark::kUnheldTrusted;
            return;
        }
    }
    ::futimens(stamped_.Get(), nullptr);
}

UniqueFd HiveStore::TakeWatchMark() {
    std::error_code error;
    UniqueFd folder = location_.OpenFolder(false, error);
    if (!folder) return folder;
    return hive_watch_mark::Take(folder.Get(), location_.FileName());
}

}  // namespace platform::registry
