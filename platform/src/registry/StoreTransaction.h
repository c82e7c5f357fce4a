#pragma once

namespace platform::registry {

class SqliteConnection;

// One transaction on a connection. A transaction that may write starts with BEGIN IMMEDIATE, so that the write
// lock is taken (or waited for) at the start and never fails half-way on an upgrade. Rolled back unless committed.
class StoreTransaction {
public:
    enum class Kind { Read, Write };

    StoreTransaction(SqliteConnection& connection, Kind kind);
    ~StoreTransaction();
    StoreTransaction(const StoreTransaction&) = delete;
    StoreTransaction& operator=(const StoreTransaction&) = delete;

    void Commit();

private:
    SqliteConnection& connection_;
    bool open_ = true;
};

}  // namespace platform::registry
