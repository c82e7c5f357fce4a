#pragma once

#include "RegistryTypes.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace platform::registry {

// Where the last enumeration through a handle stopped: asking for the same index again, or the next one, seeks onto
// or past the entry returned last instead of stepping over every entry before it. A position holds as long as no
// commit since it was taken (from any process) may have moved the key's entries: commits to other keys leave it
// valid, one that adds or removes entries of the key (or deletes the key) makes the next call count from the start
// once more, so every index answers exactly what counting would.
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

    EnumerationCursor() = default;
    // A handle's copy starts without a position.
    EnumerationCursor(const EnumerationCursor&) noexcept {}
    EnumerationCursor& operator=(const EnumerationCursor&) = delete;

    // The position to go on from for `index` of `key`: it holds that entry or the one before it.
    std::optional<Position> Resume(KeyId key, std::uint32_t index) const;
    void Remember(Position position);
    void Forget() noexcept;

private:
    mutable std::mutex mutex_;
    std::optional<Position> position_;
};

}  // namespace platform::registry
