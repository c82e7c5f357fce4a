#pragma once

#include "KeyName.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

class HiveStore;

using KeyId = std::int64_t;
inline constexpr KeyId kRootKeyId = 1;

// A key as a handle knows it: its hive, its id there, and its path from the hive root (for view redirection), and
// that path's folded names joined with '\' as the change journal names the key.
struct KeyRef {
    std::shared_ptr<HiveStore> hive;
    KeyId id = kRootKeyId;
    std::vector<KeyName> path;
    std::string folded;
};

// Names a key by a path relative to a known one. `view32`: the path is seen through the 32-bit view.
// `createMissing`: a write through the locator creates the keys of the path that do not exist (for the
// predefined keys that stand for a path of another hive).
struct KeyLocator {
    KeyRef base;
    std::vector<KeyName> relative;
    bool view32 = false;
    bool createMissing = false;
};

struct CreateRequest {
    bool isVolatile = false;
    bool mayCreate = true;                       // false: the parent handle lacks the right to create subkeys
    std::optional<std::string> className;        // UTF-8
    std::vector<std::uint8_t> security;          // self-relative descriptor for new keys; empty: inherited
};

struct StoredValue {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

struct NamedValue {
    std::string name;   // UTF-8
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

struct SubkeyEntry {
    std::string name;       // UTF-8
    std::string className;  // UTF-8
    std::int64_t lastWrite = 0;
};

// What a hive's shared log index says of its newest commit: equal stamps of one connection, no commit in between.
struct CommitStamp {
    std::uint64_t connection = 0;
    bool volatileVisible = true;   // a read-only store hides a previous boot's volatile keys without a commit
    std::array<std::uint8_t, 48> header{};
    bool operator==(const CommitStamp&) const = default;
};

// One committed change, as the change journal of a hive keeps it.
inline constexpr std::uint32_t kChangeKeyDeleted = 0x100;
// Every volatile key of the hive was dropped (a restart); watchers are not told, enumeration cursors start again.
inline constexpr std::uint32_t kChangeVolatileKeysDropped = 0x200;
// Beside REG_NOTIFY_CHANGE_LAST_SET: a value that was there was set again, no value was added or removed. The key's
// values keep their rows and order, so an enumeration's position holds; what it read ahead of their data does not.
inline constexpr std::uint32_t kChangeValueRewritten = 0x400;
// Beside REG_NOTIFY_CHANGE_LAST_SET: a value was added in a row after every other value of the key, none was removed.
// The values before it keep their places, so an enumeration's position holds.
inline constexpr std::uint32_t kChangeValueAdded = 0x800;
// Beside REG_NOTIFY_CHANGE_NAME, on the path of a key just made rather than its parent's: the change is its
// parent's, and the new name tells an enumeration of the parent whether its position moved.
inline constexpr std::uint32_t kChangeKeyAdded = 0x1000;
struct JournalEntry {
    std::int64_t sequence = 0;
    std::string path;        // folded names joined with '\'
    std::uint32_t kind = 0;  // REG_NOTIFY_CHANGE_* bit (with the bits above) or kChangeKeyDeleted
};

// The key whose change an entry records: its path, or for an added key the path of its parent.
inline std::string_view ChangedKeyPath(const JournalEntry& entry) {
    const std::string_view path = entry.path;
    if ((entry.kind & kChangeKeyAdded) == 0) return path;
    const std::size_t separator = path.rfind('\\');
    return separator == std::string_view::npos ? std::string_view() : path.substr(0, separator);
}

// The folded name of the key an entry with kChangeKeyAdded made.
inline std::string_view AddedKeyName(const JournalEntry& entry) {
    const std::string_view path = entry.path;
    const std::size_t separator = path.rfind('\\');
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

// The folded names of a path joined with '\'.
inline std::string FoldedPath(const std::vector<KeyName>& names) {
    std::string path;
    for (const KeyName& name : names) {
        if (!path.empty()) path.push_back('\\');
        path += name.folded;
    }
    return path;
}

struct KeyInfo {
    std::uint32_t subkeys = 0;
    std::uint32_t maxSubkeyNameLength = 0;   // UTF-16 units
    std::uint32_t values = 0;
    std::uint32_t maxValueNameLength = 0;    // UTF-16 units
    std::uint32_t maxValueDataSize = 0;      // bytes
    std::int64_t lastWrite = 0;
};

}  // namespace platform::registry
