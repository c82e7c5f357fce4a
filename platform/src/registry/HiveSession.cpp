/*
 * Turns registry operations on one hive into SQL over three tables: keys (a tree linked by parent
 * id), vals (rows owned by a key) and changes (the numbered journal). Callers resolve a key by id
 * or by parent and folded name, then pass its id to the value, enumeration and security methods.
 * Whether volatile keys show is decided in the key lookups and listings, while methods that take
 * an id for its values trust that the key was resolved first. Reads without a connection answer as
 * an empty hive; CreateChild, PutValue and SetSecurity need one. Apart from DeleteVolatileKeys, a
 * method that changes keys or values writes no journal entry itself: that takes a separate
 * RecordChange.
 */
#include "HiveSession.h"

#include "SqliteConnection.h"

#include <algorithm>

namespace platform::registry {

// A key that is gone and a volatile key that is hidden give the same answer, no record, so callers
// cannot tell them apart.
std::optional<HiveSession::KeyRecord> HiveSession::Key(KeyId id) {
    if (db_ == nullptr) {
        // The defaults of KeyRecord already describe the root: its id, no parent and an empty
        // name.
        if (id == kRootKeyId) return KeyRecord{};
        return std::nullopt;
    }
    // The flag is stored as 0 or 1, so one comparison serves both modes: a limit of 1 lets both
    // kinds through, a limit of 0 only the lasting keys.
    auto query = db_->Statement("SELECT parent, name, volatile FROM keys WHERE id = ?1 AND volatile <= ?2");
    query.Bind(1, id).Bind(2, VolatileLimit());
    if (!query.Step()) return std::nullopt;
    KeyRecord record{id, std::nullopt, query.Text(1), query.Int(2) != 0};
    if (!query.IsNull(0)) record.parent = query.Int(0);
    return record;
}

std::optional<HiveSession::KeyRecord> HiveSession::Child(KeyId parent, const std::string& folded) {
    if (db_ == nullptr) return std::nullopt;
    auto query = db_->Statement(
        "SELECT id, name, volatile FROM keys WHERE parent = ?1 AND folded = ?2 AND volatile <= ?3");
    query.Bind(1, parent).BindText(2, folded).Bind(3, VolatileLimit());
    if (!query.Step()) return std::nullopt;
    return KeyRecord{query.Int(0), parent, query.Text(1), query.Int(2) != 0};
}

HiveSession::ChildLookup HiveSession::KeyAndChild(KeyId parent, const std::string& folded) {
    ChildLookup found;
    if (db_ == nullptr) {
        found.parentFound = parent == kRootKeyId;
        return found;
    }
    // The conditions on the child stand in the ON clause because the left join must still give a
    // row when no child matches. In the WHERE clause they would drop that row, and a missing child
    // would look like a missing parent.
    auto query = db_->Statement(
        "SELECT c.id, c.name, c.volatile FROM keys p LEFT JOIN keys c "
        "ON c.parent = p.id AND c.folded = ?2 AND c.volatile <= ?3 WHERE p.id = ?1 AND p.volatile <= ?3");
    query.Bind(1, parent).BindText(2, folded).Bind(3, VolatileLimit());
    if (!query.Step()) return found;
    found.parentFound = true;
    // A NULL child id means that the parent is there and the child is not.
    if (!query.IsNull(0)) found.child = KeyRecord{query.Int(0), parent, query.Text(1), query.Int(2) != 0};
    return found;
}

// Adds the row as given: neither the parent's existence nor its volatility is checked here, and a
// connection is required.
KeyId HiveSession::CreateChild(KeyId parent, const KeyName& name, bool isVolatile,
                               const std::optional<std::string>& className, std::span<const std::uint8_t> security,
                               std::int64_t now) {
    auto insert = db_->Statement(
        "INSERT INTO keys(parent, name, folded, volatile, class, last_write, security) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.Bind(1, parent).BindText(2, name.text).BindText(3, name.folded).Bind(4, isVolatile ? 1 : 0).Bind(6, now);
    if (className) {
        insert.BindText(5, *className);
    } else {
        insert.BindNull(5);
    }
    // NULL marks a key without a descriptor of its own, which makes EffectiveSecurity go on to the
    // parent. An empty blob is not NULL and would end that walk here with no bytes.
    if (security.empty()) {
        insert.BindNull(7);
    } else {
        insert.BindBlob(7, security);
    }
    insert.Run();
    // The id has to be taken before another insert on this connection, such as the one in
    // RecordChange, replaces it.
    return db_->LastInsertId();
}

// Hidden volatile subkeys do not count, so a key can report no children while DeleteSubtree would
// still find some.
bool HiveSession::HasChildren(KeyId id) {
    if (db_ == nullptr) return false;
    auto query = db_->Statement("SELECT 1 FROM keys WHERE parent = ?1 AND volatile <= ?2 LIMIT 1");
    query.Bind(1, id).Bind(2, VolatileLimit());
    return query.Step();
}

void HiveSession::DeleteSubtree(KeyId id, bool keepKey) {
    if (db_ == nullptr) return;
    // Walked here rather than with a recursive query: SQLite sets up a temporary table for that, which costs far
    // more than the few indexed lookups of a usual tree.
    std::vector<KeyId> tree{id};
    // The list grows while it is walked, hence the index: a push may move the vector's storage and
    // would invalidate iterators. If key 5 has children 7 and 8, and 7 has child 9, the list
    // becomes 5, 7, 8, 9 and the loop ends once 9 yields nothing.
    for (std::size_t next = 0; next < tree.size(); ++next) {
        // There is no volatile filter here on purpose of completeness: a hidden subkey left behind
        // would point to a parent that no longer exists.
        auto children = db_->Statement("SELECT id FROM keys WHERE parent = ?1");
        children.Bind(1, tree[next]);
        while (children.Step()) tree.push_back(children.Int(0));
    }
    for (KeyId key : tree) {
        db_->Statement("DELETE FROM vals WHERE key = ?1").Bind(1, key).Run();
        if (key != id || !keepKey) db_->Statement("DELETE FROM keys WHERE id = ?1").Bind(1, key).Run();
    }
}

// A key that is gone matches no row and goes unnoticed; TouchExisting is the variant that reports
// it.
void HiveSession::Touch(KeyId id, std::int64_t now) {
    if (db_ == nullptr) return;
    db_->Statement("UPDATE keys SET last_write = ?2 WHERE id = ?1").Bind(1, id).Bind(2, now).Run();
}

bool HiveSession::TouchExisting(KeyId id, std::int64_t now) {
    // Only the root exists without a file, and there is no row to hold its time, so success here
    // writes nothing.
    if (db_ == nullptr) return id == kRootKeyId;
    db_->Statement("UPDATE keys SET last_write = ?2 WHERE id = ?1 AND volatile <= ?3")
        .Bind(1, id)
        .Bind(2, now)
        .Bind(3, VolatileLimit())
        .Run();
    // SQLite counts every row the UPDATE matched, even if the time stored is the same as before,
    // so zero means that the key is gone or hidden.
    return db_->Changes() > 0;
}

HiveSession::ValueLookup HiveSession::KeyAndValue(KeyId key, const std::string& folded) {
    ValueLookup found;
    if (db_ == nullptr) {
        found.keyFound = key == kRootKeyId;
        return found;
    }
    // With every key visible, a value that is there proves its key is (a key goes with its values): the key is
    // looked up only when the value is missing. Either part gives a row, never both.
    auto query = volatileVisible_
                     ? db_->Statement("SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2 "
                                      "UNION ALL SELECT NULL, NULL WHERE EXISTS (SELECT 1 FROM keys WHERE id = ?1) "
                                      "AND NOT EXISTS (SELECT 1 FROM vals WHERE key = ?1 AND folded = ?2) LIMIT 1")
                     : db_->Statement("SELECT v.type, v.data FROM keys k LEFT JOIN vals v ON v.key = k.id "
                                      "AND v.folded = ?2 WHERE k.id = ?1 AND k.volatile = 0");
    // Both statements use the same parameters and column order, so binding and reading are shared.
    // No row means no key, a row with a NULL type means a key without that value, and any other
    // row carries the value.
    query.Bind(1, key).BindText(2, folded);
    if (!query.Step()) return found;
    found.keyFound = true;
    if (!query.IsNull(0)) found.value = StoredValue{static_cast<std::uint32_t>(query.Int(0)), query.Blob(1)};
    return found;
}

// Does not look at the key itself: a missing key and a missing value both give nothing, and a
// hidden key's value is still returned. KeyAndValue makes that distinction.
std::optional<StoredValue> HiveSession::Value(KeyId key, const std::string& folded) {
    if (db_ == nullptr) return std::nullopt;
    auto query = db_->Statement("SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2");
    query.Bind(1, key).BindText(2, folded);
    if (!query.Step()) return std::nullopt;
    return StoredValue{static_cast<std::uint32_t>(query.Int(0)), query.Blob(1)};
}

HiveSession::ValuePut HiveSession::PutValue(KeyId key, const KeyName& name, std::uint32_t type,
                                            std::span<const std::uint8_t> data) {
    // An existing value keeps its row, so its place in the enumeration order, and the spelling it was created with.
    // Only the insert gives a row id: one left at 0 tells an update.
    db_->ClearLastInsertId();
    // The conflict clause relies on a unique index over key and folded name; SQLite rejects the
    // statement without one.
    db_->Statement(
           "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
           "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data")
        .Bind(1, key)
        .BindTextInPlace(2, name.text)
        .BindTextInPlace(3, name.folded)
        .Bind(4, type)
        .BindBlobInPlace(5, data)
        .Run();
    const std::int64_t row = db_->LastInsertId();
    if (row == 0) return ValuePut::Rewritten;
    // A new row follows every other one unless the highest row number is taken; then SQLite picks a free one.
    auto later = db_->Statement("SELECT 1 FROM vals WHERE key = ?1 AND id > ?2 LIMIT 1");
    // Values are enumerated by row id, so a later row means that the new one landed inside the
    // list. With rows 3 and 7 present, a new row 8 is Appended, while a new row 5 is Added because
    // 7 follows it.
    later.Bind(1, key).Bind(2, row);
    return later.Step() ? ValuePut::Added : ValuePut::Appended;
}

bool HiveSession::RemoveValue(KeyId key, const std::string& folded) {
    if (db_ == nullptr) return false;
    db_->Statement("DELETE FROM vals WHERE key = ?1 AND folded = ?2").Bind(1, key).BindText(2, folded).Run();
    return db_->Changes() > 0;
}

namespace {

// Columns: name, class, last_write, folded, journal head. Fewer rows than the query's limit `count`: the end.
// Reading stops early once the rows hold kReadAheadBytes.
HiveSession::SubkeyRows ReadSubkeys(SqliteStatement& query, std::uint32_t count) {
    HiveSession::SubkeyRows read;
    read.entries.reserve(count);
    read.folded.reserve(count);
    std::size_t bytes = 0;
    for (;;) {
        if (!query.Step()) {
            // A full batch is not taken for the end, even if nothing follows: with a limit of 10
            // and exactly 10 rows this stays false, and a further read from there finds 0 rows and
            // reports the end.
            read.complete = read.entries.size() < count;
            break;
        }
        read.entries.push_back(SubkeyEntry{query.Text(0), query.Text(1), query.Int(2)});
        read.folded.push_back(query.Text(3));
        read.journal = query.Int(4);
        bytes += read.entries.back().name.size() + read.entries.back().className.size() + read.folded.back().size();
        // Tested after the entry is stored, so one entry larger than the budget is still returned
        // and a reader always advances. Entries of 30000 bytes stop the read at the third, as
        // 90000 is the first total to reach 65536.
        if (bytes >= HiveSession::kReadAheadBytes) break;
    }
    return read;
}

// Columns: name, type, data, id, journal head (the same in every row). The entries of `reuse` are filled in place.
HiveSession::ValueRows ReadValues(SqliteStatement& query, std::uint32_t count, std::vector<NamedValue> reuse) {
    HiveSession::ValueRows read;
    read.entries = std::move(reuse);
    read.entries.reserve(count);
    read.rows.reserve(count);
    std::size_t used = 0;
    std::size_t bytes = 0;
    for (;;) {
        if (!query.Step()) {
            // Counts the rows read, not the size of the vector, which may still hold entries of
            // the earlier read.
            read.complete = used < count;
            break;
        }
        if (used == read.entries.size()) read.entries.emplace_back();
        NamedValue& entry = read.entries[used++];
        query.TextInto(0, entry.name);
        entry.type = static_cast<std::uint32_t>(query.Int(1));
        query.BlobInto(2, entry.data);
        read.rows.push_back(query.Int(3));
        if (used == 1) read.journal = query.Int(4);
        bytes += entry.data.size() + entry.name.size();
        if (bytes >= HiveSession::kReadAheadBytes) break;
    }
    // Drops what is left of the earlier read: 8 reused entries and 3 rows leave 3, so that entries
    // and rows match index by index.
    read.entries.resize(used);
    return read;
}

}  // namespace

// Each enumeration query also reads the newest journal entry: in the same statement, and so in the same read.
HiveSession::SubkeyRows HiveSession::SubkeysAt(KeyId key, std::uint32_t index, std::uint32_t count) {
    // Marked complete so that the caller takes the empty list as final.
    if (db_ == nullptr) return SubkeyRows{{}, {}, 0, true};
    // SQLite still steps over the rows that OFFSET skips, so the cost grows with the index;
    // SubkeysFrom continues from a name instead.
    auto query = db_->Statement(
        "SELECT name, class, last_write, folded, (SELECT max(seq) FROM changes) FROM keys "
        "WHERE parent = ?1 AND volatile <= ?3 ORDER BY folded LIMIT ?4 OFFSET ?2");
    query.Bind(1, key).Bind(2, index).Bind(3, VolatileLimit()).Bind(4, count);
    return ReadSubkeys(query, count);
}

// The position is a name rather than a row, so it holds even if that subkey has been deleted: both
// comparisons then start at the next name in order.
HiveSession::SubkeyRows HiveSession::SubkeysFrom(KeyId key, const std::string& after, bool same,
                                                 std::uint32_t count) {
    if (db_ == nullptr) return SubkeyRows{{}, {}, 0, true};
    // The same order as by offset: the folded names, compared as the index on them compares.
    auto query = same ? db_->Statement("SELECT name, class, last_write, folded, (SELECT max(seq) FROM changes) "
                                       "FROM keys WHERE parent = ?1 AND folded >= ?2 AND volatile <= ?3 "
                                       "ORDER BY folded LIMIT ?4")
                      : db_->Statement("SELECT name, class, last_write, folded, (SELECT max(seq) FROM changes) "
                                       "FROM keys WHERE parent = ?1 AND folded > ?2 AND volatile <= ?3 "
                                       "ORDER BY folded LIMIT ?4");
    query.Bind(1, key).BindText(2, after).Bind(3, VolatileLimit()).Bind(4, count);
    return ReadSubkeys(query, count);
}

HiveSession::SubkeyRows HiveSession::SubkeysBefore(KeyId key, const std::string& at, std::uint32_t back,
                                                   std::uint32_t count) {
    if (db_ == nullptr) return SubkeyRows{{}, {}, 0, true};
    // Stepping back from the position costs the entries stepped over, not the ones before them.
    auto query = db_->Statement(
        "SELECT name, class, last_write, folded, (SELECT max(seq) FROM changes) FROM keys "
        "WHERE parent = ?1 AND volatile <= ?3 AND folded >= (SELECT folded FROM keys WHERE parent = ?1 "
        "AND folded < ?2 AND volatile <= ?3 ORDER BY folded DESC LIMIT 1 OFFSET ?5) ORDER BY folded LIMIT ?4");
    // The inner query walks down from the position. With names A, B, C, D, a position at D and
    // back of 2, it skips C and picks B, and the outer query reads upwards from B. With too few
    // names it yields NULL, which no comparison satisfies, so no rows come back. A back of 0 would
    // wrap around to 4294967295.
    query.Bind(1, key).BindText(2, at).Bind(3, VolatileLimit()).Bind(4, count).Bind(5, back - 1);
    return ReadSubkeys(query, count);
}

HiveSession::ValueRows HiveSession::ValuesAt(KeyId key, std::uint32_t index, std::uint32_t count,
                                             std::vector<NamedValue> reuse) {
    if (db_ == nullptr) return ValueRows{{}, {}, 0, true};
    // Value rows carry no volatile flag, so the key's visibility must have been settled before
    // this call.
    auto query = db_->Statement("SELECT name, type, data, id, (SELECT max(seq) FROM changes) FROM vals "
                                "WHERE key = ?1 ORDER BY id LIMIT ?3 OFFSET ?2");
    query.Bind(1, key).Bind(2, index).Bind(3, count);
    return ReadValues(query, count, std::move(reuse));
}

// A rewritten value keeps its row id, so a position survives changes to the value's type and data.
HiveSession::ValueRows HiveSession::ValuesFrom(KeyId key, std::int64_t after, bool same, std::uint32_t count,
                                               std::vector<NamedValue> reuse) {
    if (db_ == nullptr) return ValueRows{{}, {}, 0, true};
    auto query = same ? db_->Statement("SELECT name, type, data, id, (SELECT max(seq) FROM changes) FROM vals "
                                       "WHERE key = ?1 AND id >= ?2 ORDER BY id LIMIT ?3")
                      : db_->Statement("SELECT name, type, data, id, (SELECT max(seq) FROM changes) FROM vals "
                                       "WHERE key = ?1 AND id > ?2 ORDER BY id LIMIT ?3");
    query.Bind(1, key).Bind(2, after).Bind(3, count);
    return ReadValues(query, count, std::move(reuse));
}

bool HiveSession::ReadCommitStamp(CommitStamp& stamp) {
    if (db_ == nullptr || !db_->ReadCommitStamp(stamp)) return false;
    // Two sessions at the same commit can still list different subkeys, so the stamp has to carry
    // the visibility too.
    stamp.volatileVisible = volatileVisible_;
    return true;
}

EnumerationCursor::Snapshot HiveSession::Snapshot() const {
    if (db_ == nullptr) return EnumerationCursor::Snapshot{0, 0, volatileVisible_};
    return EnumerationCursor::Snapshot{db_->Serial(), db_->DataVersion(), volatileVisible_};
}

KeyInfo HiveSession::Info(KeyId key) {
    KeyInfo info;
    if (db_ == nullptr) return info;
    auto subkeys = db_->Statement("SELECT name FROM keys WHERE parent = ?1 AND volatile <= ?2");
    subkeys.Bind(1, key).Bind(2, VolatileLimit());
    // The names are measured here because SQL length() counts characters, not UTF-16 units: a
    // character above U+FFFF is one for the former and two for the latter.
    while (subkeys.Step()) {
        ++info.subkeys;
        info.maxSubkeyNameLength =
            std::max(info.maxSubkeyNameLength, static_cast<std::uint32_t>(Utf16Units(subkeys.Text(0))));
    }
    // For a blob length() is the size in bytes, so the data need not be read out to find the
    // largest value.
    auto values = db_->Statement("SELECT name, length(data) FROM vals WHERE key = ?1");
    values.Bind(1, key);
    while (values.Step()) {
        ++info.values;
        info.maxValueNameLength =
            std::max(info.maxValueNameLength, static_cast<std::uint32_t>(Utf16Units(values.Text(0))));
        info.maxValueDataSize = std::max(info.maxValueDataSize, static_cast<std::uint32_t>(values.Int(1)));
    }
    auto time = db_->Statement("SELECT last_write FROM keys WHERE id = ?1");
    time.Bind(1, key);
    if (time.Step()) info.lastWrite = time.Int(0);
    return info;
}

// Climbs by parent id until a row holds a descriptor. Nothing is returned if a row on the way is
// missing or if the climb passes a key without a parent, and volatile keys take part whether
// visible or not.
std::optional<std::vector<std::uint8_t>> HiveSession::EffectiveSecurity(KeyId key) {
    if (db_ == nullptr) return std::nullopt;
    std::optional<KeyId> current = key;
    while (current) {
        auto query = db_->Statement("SELECT parent, security FROM keys WHERE id = ?1");
        query.Bind(1, *current);
        if (!query.Step()) return std::nullopt;
        if (!query.IsNull(1)) return query.Blob(1);
        current = query.IsNull(0) ? std::nullopt : std::optional<KeyId>(query.Int(0));
    }
    return std::nullopt;
}

// Changes neither the key's last write time nor the journal, and a key that is gone is not
// reported.
void HiveSession::SetSecurity(KeyId key, std::span<const std::uint8_t> descriptor) {
    db_->Statement("UPDATE keys SET security = ?2 WHERE id = ?1").Bind(1, key).BindBlob(2, descriptor).Run();
}

void HiveSession::DeleteVolatileKeys() {
    if (db_ == nullptr) return;
    // Values go first, since they are found through the flag on their key; with the keys deleted
    // first, this would match nothing and leave the values without an owner.
    db_->Execute("DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE volatile <> 0)");
    // Must stay the last statement before the test below, because SQLite's change count covers
    // only the latest one.
    db_->Execute("DELETE FROM keys WHERE volatile <> 0");
    // Enumerations that went on from a position would miss that entries of their key are gone.
    if (db_->Changes() > 0) RecordChange(std::string(), kChangeVolatileKeysDropped);
}

void HiveSession::RecordChange(const std::string& path, std::uint32_t kind) {
    if (db_ == nullptr) return;
    db_->Statement("INSERT INTO changes(path, kind) VALUES(?1, ?2)").BindTextInPlace(1, path).Bind(2, kind).Run();
    const KeyId sequence = db_->LastInsertId();
    // Readers that fall further behind than this see a gap and treat it as a change.
    if (sequence % kJournalTrimEvery == 0) {
        // At entry 4352, a multiple of 256, everything up to 256 goes and 257 to 4352 stay, which
        // is 4096 entries. Until the next trim the journal can grow to 4351.
        db_->Statement("DELETE FROM changes WHERE seq <= ?1").Bind(1, sequence - kJournalKept).Run();
    }
}

std::int64_t HiveSession::LastChange() {
    if (db_ == nullptr) return 0;
    // max() gives one row even for an empty table, holding NULL, so the NULL test is what detects
    // an empty journal.
    auto query = db_->Statement("SELECT max(seq) FROM changes");
    if (!query.Step() || query.IsNull(0)) return 0;
    return query.Int(0);
}

std::vector<JournalEntry> HiveSession::ChangesAfter(std::int64_t after, std::int64_t& oldest) {
    std::vector<JournalEntry> entries;
    oldest = 0;
    if (db_ == nullptr) return entries;
    // The oldest number comes from the same statement as the entries, so the two agree. A caller
    // at 100 that gets 257 as the oldest knows that 101 to 256 were trimmed unseen.
    auto query = db_->Statement(
        "SELECT seq, path, kind, (SELECT min(seq) FROM changes) FROM changes WHERE seq > ?1 ORDER BY seq");
    query.Bind(1, after);
    while (query.Step()) {
        oldest = query.Int(3);
        entries.push_back(JournalEntry{query.Int(0), query.Text(1), static_cast<std::uint32_t>(query.Int(2))});
    }
    return entries;
}

std::vector<std::string> HiveSession::ChildNames(KeyId id) {
    std::vector<std::string> names;
    if (db_ == nullptr) return names;
    // No order is asked for, so callers must not rely on one.
    auto query = db_->Statement("SELECT folded FROM keys WHERE parent = ?1 AND volatile <= ?2");
    query.Bind(1, id).Bind(2, VolatileLimit());
    while (query.Step()) names.push_back(query.Text(0));
    return names;
}

}  // namespace platform::registry
