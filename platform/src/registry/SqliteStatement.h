#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3_stmt;

namespace platform::registry {

class SqliteConnection;

// One use of a cached prepared statement: bindings are copied into SQLite, and the statement is reset and its
// bindings cleared when this object goes away, so the cache always hands out a clean statement.
class SqliteStatement {
public:
    SqliteStatement(SqliteConnection& connection, sqlite3_stmt* statement) noexcept
        : connection_(connection), statement_(statement) {}
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    SqliteStatement& Bind(int index, std::int64_t value);
    SqliteStatement& BindText(int index, std::string_view text);
    SqliteStatement& BindBlob(int index, std::span<const std::uint8_t> data);
    SqliteStatement& BindNull(int index);
    // Bind without a copy: SQLite reads the bytes where they are, so they must outlive this use of the statement
    // (the statement is run in the same expression, on data its caller holds).
    SqliteStatement& BindTextInPlace(int index, std::string_view text);
    SqliteStatement& BindBlobInPlace(int index, std::span<const std::uint8_t> data);

    // True when a row is ready; false when the statement is done. Throws StoreFailure on an error.
    bool Step();
    // Runs a statement that returns no rows.
    void Run();

    std::int64_t Int(int column) const;
    std::string Text(int column) const;
    std::vector<std::uint8_t> Blob(int column) const;
    // Into an existing string or buffer, keeping its storage.
    void TextInto(int column, std::string& text) const;
    void BlobInto(int column, std::vector<std::uint8_t>& data) const;
    std::size_t ColumnBytes(int column) const;
    bool IsNull(int column) const;

    // Test seam: told of every statement run, when it is reset, with the virtual machine steps it took (the work
    // it did: a statement that skips rows takes steps for each). Null: none.
    using Observer = void (*)(std::uint64_t steps);
    static void SetObserver(Observer observer) noexcept;
    static void Report(std::uint64_t steps) noexcept;

private:
    void Check(int rc);

    SqliteConnection& connection_;
    sqlite3_stmt* statement_;
    bool ran_ = false;
};

}  // namespace platform::registry
