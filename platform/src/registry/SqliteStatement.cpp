#include "SqliteStatement.h"

#include "SqliteConnection.h"

#include <sqlite3.h>

#include <atomic>

namespace platform::registry {
namespace {

std::atomic<SqliteStatement::Observer> g_observer{nullptr};

}  // namespace

void SqliteStatement::SetObserver(Observer observer) noexcept { g_observer.store(observer); }

void SqliteStatement::Report(std::uint64_t steps) noexcept {
    if (const Observer observer = g_observer.load(std::memory_order_relaxed)) observer(steps);
}

SqliteStatement::~SqliteStatement() {
    if (ran_) {
        // Read and cleared on every run, so that a report holds this run's steps only.
        const int steps = sqlite3_stmt_status(statement_, SQLITE_STMTSTATUS_VM_STEP, 1);
        Report(static_cast<std::uint64_t>(steps));
    }
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

void SqliteStatement::Check(int rc) {
    if (rc != SQLITE_OK) connection_.Fail(rc);
}

SqliteStatement& SqliteStatement::Bind(int index, std::int64_t value) {
    Check(sqlite3_bind_int64(statement_, index, value));
    return *this;
}

SqliteStatement& SqliteStatement::BindText(int index, std::string_view text) {
    Check(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

SqliteStatement& SqliteStatement::BindBlob(int index, std::span<const std::uint8_t> data) {
    // An empty value is an empty blob, never NULL: a value of zero bytes is still a value.
    if (data.empty()) {
        Check(sqlite3_bind_zeroblob(statement_, index, 0));
    } else {
        Check(sqlite3_bind_blob64(statement_, index, data.data(), data.size(), SQLITE_TRANSIENT));
    }
    return *this;
}

SqliteStatement& SqliteStatement::BindTextInPlace(int index, std::string_view text) {
    Check(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
    return *this;
}

SqliteStatement& SqliteStatement::BindBlobInPlace(int index, std::span<const std::uint8_t> data) {
    if (data.empty()) return BindBlob(index, data);
    Check(sqlite3_bind_blob64(statement_, index, data.data(), data.size(), SQLITE_STATIC));
    return *this;
}

SqliteStatement& SqliteStatement::BindNull(int index) {
    Check(sqlite3_bind_null(statement_, index));
    return *this;
}

bool SqliteStatement::Step() {
    ran_ = true;
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    connection_.Fail(rc);
}

void SqliteStatement::Run() {
    while (Step()) {
    }
}

std::int64_t SqliteStatement::Int(int column) const { return sqlite3_column_int64(statement_, column); }

std::string SqliteStatement::Text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (text == nullptr) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::vector<std::uint8_t> SqliteStatement::Blob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
    if (data == nullptr || size == 0) return {};
    return std::vector<std::uint8_t>(data, data + size);
}

void SqliteStatement::TextInto(int column, std::string& text) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (data == nullptr) {
        text.clear();
        return;
    }
    text.assign(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

void SqliteStatement::BlobInto(int column, std::vector<std::uint8_t>& data) const {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
    if (bytes == nullptr || size == 0) {
        data.clear();
        return;
    }
    data.assign(bytes, bytes + size);
}

std::size_t SqliteStatement::ColumnBytes(int column) const {
    return static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
}

bool SqliteStatement::IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

}  // namespace platform::registry
