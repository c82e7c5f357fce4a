#include "HiveStore.h"
#include "MachineIdentitySeed.h"

#include "BootId.h"
#include "RegistryClock.h"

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

// The machine-wide hives are readable by everyone and writable by their owner (root); a user's hive is private.
struct FileModes {
    mode_t folder;
    mode_t file;
};

FileModes ModesFor(HiveKind kind) {
    if (kind == HiveKind::User) return FileModes{0700, 0600};
    return FileModes{0755, 0644};
}

RegistryStatus StatusOfErrno(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS: return RegistryStatus::AccessDenied;
        case ENOMEM: return RegistryStatus::OutOfMemory;
        default: return RegistryStatus::IoFailed;
    }
}

[[noreturn]] void FailWithErrno(const std::string& what) {
    const int error = errno;
    throw StoreFailure(StatusOfErrno(error), what + ": " + std::to_string(error));
}

// Makes the missing folders of `folder` with exactly `mode` (whatever the umask).
void MakeFolders(const std::filesystem::path& folder, mode_t mode) {
    std::filesystem::path current;
    for (const auto& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), mode) == 0) {
            if (::chmod(current.c_str(), mode) != 0) FailWithErrno("chmod " + current.string());
        } else if (errno != EEXIST) {
            FailWithErrno("mkdir " + current.string());
        }
    }
}

void CreateFileWithMode(const std::filesystem::path& file, mode_t mode) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST) return;
        FailWithErrno("create " + file.string());
    }
    const int result = ::fchmod(fd, mode);
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        errno = error;
        FailWithErrno("chmod " + file.string());
    }
}

// Permission checks with the effective ids, the ones the file system will apply.
bool Exists(const std::filesystem::path& path) { return ::faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS) == 0; }

bool Writable(const std::filesystem::path& path) {
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

bool MayWriteInto(const std::filesystem::path& file) {
    if (Exists(file)) return Writable(file);
    // A file not made yet: the nearest folder that exists decides.
    std::filesystem::path folder = file.parent_path();
    while (!folder.empty() && !Exists(folder)) {
        if (folder == folder.parent_path()) break;
        folder = folder.parent_path();
    }
    return Writable(folder);
}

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

std::mutex& BeforeCommitHookMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

HiveStore::HiveStore(HiveKind kind, std::filesystem::path file) : kind_(kind), file_(std::move(file)) {}

HiveStore::~HiveStore() { ForgetAfterFork(); }

void HiveStore::ForgetAfterFork() {
    if (connection_ != nullptr && forkGeneration_ != ForkGeneration()) {
        connection_->Abandon();
        connection_.reset();
    }
}

bool HiveStore::IsStale() {
    std::scoped_lock lock(mutex_);
    if (connection_ == nullptr) return false;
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
    return MayWriteInto(file_);
}

SqliteConnection* HiveStore::OpenExisting() {
    ForgetAfterFork();
    if (connection_ == nullptr && Exists(file_)) Connect(!Writable(file_));
    return connection_.get();
}

SqliteConnection* HiveStore::OpenForWriting() {
    ForgetAfterFork();
    if (connection_ != nullptr) return connection_.get();
    const FileModes modes = ModesFor(kind_);
    MakeFolders(file_.parent_path(), modes.folder);
    CreateFileWithMode(file_, modes.file);
    Connect(false);
    if (connection_ == nullptr) throw StoreFailure(RegistryStatus::IoFailed, "no schema in " + file_.string());
    return connection_.get();
}

void HiveStore::Connect(bool readOnly) {
    auto connection = std::make_unique<SqliteConnection>(file_, readOnly, kBusyTimeout);
    struct stat status {};
    if (::stat(file_.c_str(), &status) != 0) FailWithErrno("stat " + file_.string());
    if (!readOnly) {
        connection->Execute("PRAGMA journal_mode=WAL");
        connection->Execute("PRAGMA synchronous=NORMAL");
        // Readers without write permission can only open a WAL database whose side files exist.
        if (kind_ != HiveKind::User) connection->KeepWalFiles();
    }
    connection_ = std::move(connection);
    forkGeneration_ = ForkGeneration();
    device_ = status.st_dev;
    inode_ = status.st_ino;
    try {
        PrepareSchema();
        if (connection_ != nullptr && !readOnly) connection_->Execute(kChangesTable);
        if (connection_ != nullptr) CheckBootId();
    } catch (...) {
        connection_.reset();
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
        connection_.reset();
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
    std::scoped_lock lock(BeforeCommitHookMutex());
    BeforeCommitHook() = std::move(hook);
}

void HiveStore::RunBeforeCommitHook() {
    std::function<void()> hook;
    {
        std::scoped_lock lock(BeforeCommitHookMutex());
        hook = BeforeCommitHook();
    }
    if (hook) hook();
}

void HiveStore::AnnounceChange() const noexcept {
    // Readers of every process watch the hive file's attributes: a new time stamp, set after the commit, tells
    // them the journal has grown.
    ::utimensat(AT_FDCWD, file_.c_str(), nullptr, 0);
}

}  // namespace platform::registry
