#pragma once

#include "RegistryTypes.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::registry {

// Where the last enumeration through a handle stopped: asking for the same index again, or the next one, seeks onto
// or past the entry returned last instead of stepping over every entry before it. A position holds as long as no
// commit since it was taken (from any process) may have moved the key's entries before it: commits to other keys,
// ones that set a value of the key again, and ones that add entries leave it valid (a subkey whose name sorts before
// it moves it on by one); one that removes entries of the key (or deletes the key) makes the next call count from the
// start once more, so every index answers exactly what counting would. The read that finds an entry also reads a
// bounded number of the entries after it; those answer the next calls without a read while the hive's shared log
// index shows no commit, and after one that did not touch the key or only added entries after them (after a value
// set again, the next call reads from the position).
class EnumerationCursor {
public:
    // The state of a hive as one connection saw it in a read.
    struct Snapshot {
        std::uint64_t connection = 0;   // 0: no database
        std::uint32_t dataVersion = 0;
        bool volatileVisible = true;
        bool operator==(const Snapshot&) const = default;
    };

    struct Position {
        Snapshot snapshot;
        KeyId key = 0;
        std::uint32_t index = 0;
        std::int64_t rowId = 0;   // values: the entry's row
        std::string folded;       // subkeys: the entry's folded name
        std::int64_t journal = 0; // the newest change-journal entry the position is known to hold after
    };

    // The entries after the position that the read which found it read as well: they answer the next indexes
    // for as long as the hive's commit stamp, taken before that read, stays the same.
    struct Ahead {
        CommitStamp stamp;
        std::vector<SubkeyEntry> subkeys;
        std::vector<std::string> folded;
        std::vector<NamedValue> values;
        std::vector<std::int64_t> rows;
        std::size_t next = 0;
        bool complete = false;   // nothing follows the last of them
    };

    // Entries added to the key since the position, none removed.
    struct Added {
        bool any = false;
        std::optional<std::string> firstSubkey;   // the least folded name of the subkeys among them
    };

    EnumerationCursor() = default;
    // A handle's copy starts without a position.
    EnumerationCursor(const EnumerationCursor&) noexcept {}
    EnumerationCursor& operator=(const EnumerationCursor&) = delete;

    // The position to go on from for `index` of `key`: it holds that entry or the one before it.
    std::optional<Position> Resume(KeyId key, std::uint32_t index) const;
    void Remember(Position position, std::optional<Ahead> ahead = std::nullopt);
    void Forget() noexcept;
    // The answer for `index` from the entries read ahead, when `index` follows the position and `stamp` is the
    // one they were read under: true with the entry (none: past the last one), and the position moves onto it.
    // False when they cannot answer.
    bool TakeSubkey(KeyId key, std::uint32_t index, const CommitStamp& stamp, std::optional<SubkeyEntry>& entry);
    // A value is copied into `value`, whose buffers a caller that keeps it from call to call reuses; `found` false
    // past the last one.
    bool TakeValue(KeyId key, std::uint32_t index, const CommitStamp& stamp, NamedValue& value, bool& found);
    // The values read ahead before, for the next read to fill again without allocating anew; they answer no more.
    std::vector<NamedValue> RecycledValues();

    // Entries read ahead under an older stamp still hold under `stamp` (nothing committed since touched the key but
    // the entries `added` after them, as the journal up to `journal`, read in `snapshot`, shows): they answer `index`
    // under it from now on. False when the position moved on, an addition falls among them, or none are left.
    bool Restamp(KeyId key, std::uint32_t index, const CommitStamp& stamp, const Snapshot& snapshot,
                 std::int64_t journal, const Added& added);

    // How many entries the next read should fetch: twice as many when all that was read ahead got used, about twice
    // what got used when a change of the key cut it short.
    std::uint32_t ReadAheadSize();

private:
    static constexpr std::uint32_t kMinReadAhead = 1;
    static constexpr std::uint32_t kMaxReadAhead = 1024;

    // Whether the entries read ahead answer `index`; `left` whether one is left for it.
    bool CanTake(KeyId key, std::uint32_t index, const CommitStamp& stamp, std::size_t count, bool& left) const;

    mutable std::mutex mutex_;
    std::optional<Position> position_;
    std::optional<Ahead> ahead_;
    std::uint32_t readAhead_ = 16;
};

}  // namespace platform::registry
