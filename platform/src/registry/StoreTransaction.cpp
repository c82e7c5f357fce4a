#include "StoreTransaction.h"

#include "SqliteConnection.h"

namespace platform::registry {

StoreTransaction::StoreTransaction(SqliteConnection& connection, Kind kind) : connection_(connection) {
    if (kind == Kind::Write) {
        connection_.Statement("BEGIN IMMEDIATE").Run();
    } else {
        connection_.Statement("BEGIN").Run();
    }
}

StoreTransaction::~StoreTransaction() {
    if (!open_) return;
    try {
        connection_.Statement("ROLLBACK").Run();
    } catch (...) {
        // SQLite has already rolled back when a statement failed hard; nothing is left to undo.
    }
}

void StoreTransaction::Commit() {
    connection_.Statement("COMMIT").Run();
    open_ = false;
}

}  // namespace platform::registry
