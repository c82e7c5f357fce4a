#pragma once

#include "RegistryTypes.h"
#include "SqliteStatement.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

struct sqlite3;
struct sqlite3_file;
struct sqlite3_stmt;

namespace platform::registry {

// One SQLite connection with a cache of prepared statements. Not thread-safe: its owner serialises use.
class SqliteConnection {
public:
    // Opens the existing database `name` through the file layer `layer` (null: SQLite's default); throws
    // StoreFailure when it cannot be opened. A link as the database's name is refused.
    SqliteConnection(const std::string& name, const char* layer, bool readOnly,
                     std::chrono::milliseconds busyTimeout);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    bool IsReadOnly() const noexcept { return readOnly_; }
    // Tells this connection from every other one this process made.
    std::uint64_t Serial() const noexcept { return serial_; }
    // Changes whenever a commit (of this connection or any other) reached the database, as this connection saw it
    // when its current or last read began.
    std::uint32_t DataVersion() const;

    // The stamp of the newest commit of the database, read without a transaction: take it before a read, and an
    // equal stamp later shows that what the read saw is still current. False when it cannot be told. Safe beside a
    // statement of another thread on this connection (the only call that is).
    bool ReadCommitStamp(CommitStamp& stamp) const;

    // Runs SQL without parameters (pragmas, schema, transaction control).
    void Execute(const char* sql);
    // A prepared statement for `sql`, cached by the address of the text: pass string literals only.
    SqliteStatement Statement(const char* sql);
    std::int64_t LastInsertId() const;
    // Sets what LastInsertId answers to 0, which no inserted row gets: an upsert that updated leaves it so.
    void ClearLastInsertId() noexcept;
    // Rows changed by the last statement.
    int Changes() const;
    // Puts the database in write-ahead-log mode, waiting up to the busy time-out for a connection of another process
    // that is doing the same.
    void UseWriteAheadLog();
    // Keeps the WAL and shared-memory files after the last connection closes, so that processes that may
    // only read the hive can still open it.
    void KeepWalFiles();
    // Copies the committed WAL content that no reader still needs into the database file and syncs both; copies and
    // syncs nothing when readers hold all of it back.
    void Checkpoint();
    // Syncs the write-ahead log as it is, so that every commit in it survives a power loss.
    void SyncLog();
    // Syncs the database file as it is.
    void SyncDatabase();

    // Forgets the connection without closing it: after fork() the child must not touch the parent's locks.
    void Abandon() noexcept;

    [[noreturn]] void Fail(int rc) const;

private:
    void KeepLogAtClose() noexcept;
    // Whether this connection has written pages since it opened.
    bool WroteToLog() const noexcept;

    sqlite3* db_ = nullptr;
    bool readOnly_ = false;
    std::chrono::milliseconds busyTimeout_;
    std::uint64_t serial_;
    std::unordered_map<const char*, sqlite3_stmt*> statements_;
    sqlite3_file* file_ = nullptr;   // the database file
};

}  // namespace platform::registry
