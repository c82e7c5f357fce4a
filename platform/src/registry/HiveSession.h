#pragma once

#include "EnumerationCursor.h"
#include "RegistryTypes.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::registry {

class SqliteConnection;

// The key and value operations on one hive, inside a transaction the caller holds. Keys are named by id.
// Without a connection the hive file does not exist yet and reads as an empty hive holding only its root.
class HiveSession {
public:
    struct KeyRecord {
        KeyId id = kRootKeyId;
        std::optional<KeyId> parent;
        std::string name;
        bool isVolatile = false;
    };

    HiveSession(SqliteConnection* connection, bool volatileVisible) noexcept
        : db_(connection), volatileVisible_(volatileVisible) {}

    bool HasDatabase() const noexcept { return db_ != nullptr; }
    // False in a read-only store that hides a previous boot's volatile keys: it hides every volatile key.
    bool VolatileVisible() const noexcept { return volatileVisible_; }

    // A subkey looked up together with its parent: `parentFound` false when the parent itself is gone.
    struct ChildLookup {
        bool parentFound = false;
        std::optional<KeyRecord> child;
    };
    // A value looked up together with its key: `keyFound` false when the key itself is gone.
    struct ValueLookup {
        bool keyFound = false;
        std::optional<StoredValue> value;
    };

    std::optional<KeyRecord> Key(KeyId id);
    std::optional<KeyRecord> Child(KeyId parent, const std::string& folded);
    ChildLookup KeyAndChild(KeyId parent, const std::string& folded);
    KeyId CreateChild(KeyId parent, const KeyName& name, bool isVolatile, const std::optional<std::string>& className,
                      std::span<const std::uint8_t> security, std::int64_t now);
    bool HasChildren(KeyId id);
    // Removes the key, its values and everything below it; with `keepKey` only what is below and its values.
    void DeleteSubtree(KeyId id, bool keepKey);
    void Touch(KeyId id, std::int64_t now);
    // Touch for a key that may be gone: false when it is (nothing is changed then).
    bool TouchExisting(KeyId id, std::int64_t now);

    std::optional<StoredValue> Value(KeyId key, const std::string& folded);
    ValueLookup KeyAndValue(KeyId key, const std::string& folded);
    enum class ValuePut {
        Rewritten,   // a value of that name was there: only its type and data changed, it keeps its row
        Appended,    // a new value, in a row after every other value of the key
        Added,       // a new value whose row is not the key's last (row numbers ran out: SQLite picks free ones)
    };
    ValuePut PutValue(KeyId key, const KeyName& name, std::uint32_t type, std::span<const std::uint8_t> data);
    bool RemoveValue(KeyId key, const std::string& folded);

    // Entries in enumeration order (subkeys by folded name, values by row) with what a cursor keeps of each (the
    // subkey's folded name, the value's row), and the newest change-journal entry, all read in one statement.
    // At most `count` entries, and no more once they hold `kReadAheadBytes` of names and data; `complete` when they
    // reach the end of the list.
    struct SubkeyRows {
        std::vector<SubkeyEntry> entries;
        std::vector<std::string> folded;
        std::int64_t journal = 0;
        bool complete = false;
    };
    struct ValueRows {
        std::vector<NamedValue> entries;
        std::vector<std::int64_t> rows;
        std::int64_t journal = 0;
        bool complete = false;
    };
    static constexpr std::size_t kReadAheadBytes = 64 * 1024;
    // From the entry at `index`.
    SubkeyRows SubkeysAt(KeyId key, std::uint32_t index, std::uint32_t count);
    // `reuse`: entries of an earlier read, filled again in place (their buffers are kept).
    ValueRows ValuesAt(KeyId key, std::uint32_t index, std::uint32_t count, std::vector<NamedValue> reuse = {});
    // From the entry a cursor position names (`same`) or the one after it.
    SubkeyRows SubkeysFrom(KeyId key, const std::string& after, bool same, std::uint32_t count);
    // From the entry `back` (at least 1) entries before the one a cursor position names; none when there are fewer.
    SubkeyRows SubkeysBefore(KeyId key, const std::string& at, std::uint32_t back, std::uint32_t count);
    ValueRows ValuesFrom(KeyId key, std::int64_t after, bool same, std::uint32_t count,
                         std::vector<NamedValue> reuse = {});
    // The hive's newest commit as its shared log index tells it, before a read begins (false: it cannot tell).
    bool ReadCommitStamp(CommitStamp& stamp);
    // The hive's state as this session sees it; taken after a statement of the session has begun its read.
    EnumerationCursor::Snapshot Snapshot() const;
    KeyInfo Info(KeyId key);

    // The descriptor stored on the key or, when it has none, on its nearest ancestor that has one.
    std::optional<std::vector<std::uint8_t>> EffectiveSecurity(KeyId key);
    void SetSecurity(KeyId key, std::span<const std::uint8_t> descriptor);

    // Removes every volatile key (volatile keys only have volatile subkeys).
    void DeleteVolatileKeys();

    // The change journal that change notifications of every process read. `path`: the key's folded names joined
    // with '\' (empty for the hive root); `kind`: a REG_NOTIFY_CHANGE_* bit or kChangeKeyDeleted.
    void RecordChange(const std::string& path, std::uint32_t kind);
    // The newest entry's number (0: none); entries after `after`, oldest first. `oldest` is the first entry kept
    // (known only when there are entries after `after`).
    std::int64_t LastChange();
    std::vector<JournalEntry> ChangesAfter(std::int64_t after, std::int64_t& oldest);
    // Folded names of the key's subkeys.
    std::vector<std::string> ChildNames(KeyId id);

private:
    static constexpr std::int64_t kJournalTrimEvery = 256;
    static constexpr std::int64_t kJournalKept = 4096;

    std::int64_t VolatileLimit() const noexcept { return volatileVisible_ ? 1 : 0; }

    SqliteConnection* db_;
    bool volatileVisible_;
};

}  // namespace platform::registry
