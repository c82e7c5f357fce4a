#include "SqliteConnection.h"

#include "HiveFileSystem.h"
#include "StoreFailure.h"
#include "platform/core/ErrnoCodes.h"

#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>

namespace platform::registry {
namespace {

std::atomic<std::uint64_t> g_lastSerial{0};

// The store's status for what SQLite answered; `systemError` is the errno behind an input or output error.
RegistryStatus StatusOf(int rc, int systemError) {
    switch (rc & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return RegistryStatus::Busy;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH: return RegistryStatus::AccessDenied;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT:
        case SQLITE_SCHEMA: return RegistryStatus::Corrupt;
        case SQLITE_NOMEM:
        case SQLITE_TOOBIG: return RegistryStatus::OutOfMemory;
        case SQLITE_FULL: return RegistryStatus::DiskFull;
        // A write past the owner's quota is an input or output error to SQLite, and a full disk to the caller.
        case SQLITE_IOERR:
            return IsDiskFull(Win32ErrorFromErrno(systemError)) ? RegistryStatus::DiskFull : RegistryStatus::IoFailed;
        default: return RegistryStatus::IoFailed;
    }
}

}  // namespace

SqliteConnection::SqliteConnection(const std::string& name, const char* layer, bool readOnly,
                                   std::chrono::milliseconds busyTimeout)
    : readOnly_(readOnly), busyTimeout_(busyTimeout), serial_(g_lastSerial.fetch_add(1, std::memory_order_relaxed) + 1) {
    const int flags =
        (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, layer);
    if (rc != SQLITE_OK) {
        const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        const int systemError = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreFailure(StatusOf(rc, systemError), "cannot open " + name + ": " + message);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, static_cast<int>(busyTimeout.count()));
    // Looked up once here: ReadCommitStamp runs beside statements of other threads on this connection.
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file_) != SQLITE_OK) file_ = nullptr;
}

SqliteConnection::~SqliteConnection() {
    if (db_ == nullptr) return;
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    if (!readOnly_) KeepLogAtClose();
    sqlite3_close(db_);
}

bool SqliteConnection::WroteToLog() const noexcept {
    int written = 0;
    int highest = 0;
    // Pages this connection wrote out, to the log in write-ahead mode; an unknown count counts as written.
    return sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_WRITE, &written, &highest, 0) != SQLITE_OK || written > 0;
}

void SqliteConnection::KeepLogAtClose() noexcept {
    // The commits stay in the log, synced, instead of being copied into the database by a checkpoint at close:
    // one sync where the checkpoint takes two and writes every page again. The next opener reads them from the log,
    // and a commit reaching the log's size limit still checkpoints. A log that cannot be synced leaves the close
    // its checkpoint. A connection that wrote nothing has nothing to make durable: each writer syncs its own commits
    // when it closes, so a reader waits for no disk.
    if (!WroteToLog()) {
        sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        return;
    }
    try {
        SyncLog();
    } catch (const StoreFailure&) {
        return;
    }
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

bool SqliteConnection::ReadCommitStamp(CommitStamp& stamp) const {
    if (db_ == nullptr || file_ == nullptr) return false;
    stamp.connection = serial_;
    return HiveFileSystem::ReadCommitStamp(file_, stamp);
}

void SqliteConnection::Abandon() noexcept {
    db_ = nullptr;
    file_ = nullptr;
    statements_.clear();
}

void SqliteConnection::Fail(int rc) const {
    throw StoreFailure(StatusOf(rc, sqlite3_system_errno(db_)), std::string("registry store: ") + sqlite3_errmsg(db_));
}

void SqliteConnection::Execute(const char* sql) {
    SqliteStatement::Report(0);
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) Fail(rc);
}

SqliteStatement SqliteConnection::Statement(const char* sql) {
    auto found = statements_.find(sql);
    if (found == statements_.end()) {
        sqlite3_stmt* statement = nullptr;
        const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (rc != SQLITE_OK) Fail(rc);
        found = statements_.emplace(sql, statement).first;
    }
    return SqliteStatement(*this, found->second);
}

std::int64_t SqliteConnection::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

void SqliteConnection::ClearLastInsertId() noexcept { sqlite3_set_last_insert_rowid(db_, 0); }

std::uint32_t SqliteConnection::DataVersion() const {
    unsigned int version = 0;
    const int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version);
    if (rc != SQLITE_OK) Fail(rc);
    return version;
}

int SqliteConnection::Changes() const { return sqlite3_changes(db_); }

void SqliteConnection::UseWriteAheadLog() {
    // A new, empty database becomes a WAL database by writing its first page, under a read lock upgraded to a write
    // lock. When another process is turning the same new file at the same moment, SQLite refuses the upgrade at once
    // (waiting could deadlock the two) and the busy handler is never called: that is waited for here. Once the
    // other one's change has landed, the switch finds the file in WAL mode and writes nothing.
    const auto deadline = std::chrono::steady_clock::now() + busyTimeout_;
    for (;;) {
        const int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) return;
        if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) Fail(rc);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void SqliteConnection::KeepWalFiles() {
    int persist = 1;
    sqlite3_file_control(db_, nullptr, SQLITE_FCNTL_PERSIST_WAL, &persist);
}

void SqliteConnection::Checkpoint() {
    const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK) Fail(rc);
}

void SqliteConnection::SyncDatabase() {
    if (file_ == nullptr || file_->pMethods == nullptr) return;
    const int rc = file_->pMethods->xSync(file_, SQLITE_SYNC_NORMAL);
    if (rc != SQLITE_OK) Fail(rc);
}

void SqliteConnection::SyncLog() {
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || log == nullptr ||
        log->pMethods == nullptr) {
        return;
    }
    const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
    if (rc != SQLITE_OK) Fail(rc);
}

}  // namespace platform::registry
