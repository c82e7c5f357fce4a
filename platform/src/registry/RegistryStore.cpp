#include "RegistryStore.h"

#include "HiveSession.h"
#include "RegistryChangeHub.h"
#include "RegistryClock.h"
#include "Wow64Redirection.h"

#include "platform/registry/RegistryChange.h"

#include <algorithm>
#include <atomic>

namespace platform::registry {
namespace {

using KeyRecord = HiveSession::KeyRecord;

// Where a walk starts and which names it follows. A path of the machine hive seen through the 32-bit view is
// walked from the root along its redirected form.
struct Walk {
    KeyId from;
    std::vector<KeyName> fromPath;
    std::vector<KeyName> names;
};

Walk PlanWalk(const KeyLocator& locator) {
    if (locator.view32 && locator.base.hive->Kind() == HiveKind::Machine) {
        std::vector<KeyName> full = locator.base.path;
        full.insert(full.end(), locator.relative.begin(), locator.relative.end());
        if (auto redirected = RedirectTo32BitView(full)) return Walk{kRootKeyId, {}, std::move(*redirected)};
    }
    return Walk{locator.base.id, locator.base.path, locator.relative};
}

// Finds the start of a walk; the base key must still exist (KeyDeleted otherwise).
RegistryStatus Start(HiveSession& session, const KeyLocator& locator, const Walk& walk, KeyRecord& start) {
    const auto base = session.Key(locator.base.id);
    if (!base) return RegistryStatus::KeyDeleted;
    if (walk.from == locator.base.id) {
        start = *base;
        return RegistryStatus::Success;
    }
    const auto from = session.Key(walk.from);
    if (!from) return RegistryStatus::Corrupt;
    start = *from;
    return RegistryStatus::Success;
}

RegistryStatus Locate(HiveSession& session, const KeyLocator& locator, KeyRecord& found,
                      std::vector<KeyName>* path = nullptr) {
    const Walk walk = PlanWalk(locator);
    KeyRecord current;
    std::size_t next = 0;
    if (walk.from == locator.base.id && !walk.names.empty()) {
        // The base key and the first name below it in one lookup.
        auto first = session.KeyAndChild(walk.from, walk.names.front().folded);
        if (!first.parentFound) return RegistryStatus::KeyDeleted;
        if (!first.child) return RegistryStatus::NotFound;
        current = std::move(*first.child);
        next = 1;
    } else if (const auto status = Start(session, locator, walk, current); status != RegistryStatus::Success) {
        return status;
    }
    if (path != nullptr) {
        *path = walk.fromPath;
        if (next != 0) path->push_back(KeyName{current.name, walk.names.front().folded});
    }
    for (; next < walk.names.size(); ++next) {
        const KeyName& name = walk.names[next];
        auto child = session.Child(current.id, name.folded);
        if (!child) return RegistryStatus::NotFound;
        if (path != nullptr) path->push_back(KeyName{child->name, name.folded});
        current = std::move(*child);
    }
    found = std::move(current);
    return RegistryStatus::Success;
}

// Like Locate, making the keys that are missing.
RegistryStatus Reach(HiveSession& session, const KeyLocator& locator, const CreateRequest& request, KeyRecord& found,
                     std::vector<KeyName>* path, bool& created) {
    const Walk walk = PlanWalk(locator);
    KeyRecord current;
    if (const auto status = Start(session, locator, walk, current); status != RegistryStatus::Success) return status;
    std::vector<KeyName> walked = walk.fromPath;
    const std::int64_t now = CurrentFileTime();
    created = false;
    for (std::size_t i = 0; i < walk.names.size(); ++i) {
        const KeyName& name = walk.names[i];
        const bool last = i + 1 == walk.names.size();
        if (auto child = session.Child(current.id, name.folded)) {
            walked.push_back(KeyName{child->name, name.folded});
            current = std::move(*child);
            continue;
        }
        if (!request.mayCreate) return RegistryStatus::AccessDenied;
        // Only the key asked for takes the volatile option: a missing parent made volatile on the way (SOFTWARE
        // in a fresh hive) would refuse every persistent key below it and vanish at the next restart.
        const bool makeVolatile = last ? request.isVolatile : current.isVolatile;
        if (current.isVolatile && !makeVolatile) return RegistryStatus::ChildMustBeVolatile;
        const KeyId id = session.CreateChild(current.id, name, makeVolatile, last ? request.className : std::nullopt,
                                             request.security, now);
        session.Touch(current.id, now);
        walked.push_back(name);
        session.RecordChange(FoldedPath(walked), REG_NOTIFY_CHANGE_NAME | kChangeKeyAdded);
        current = KeyRecord{id, current.id, name.text, makeVolatile};
        created = last;
    }
    if (path != nullptr) *path = std::move(walked);
    found = std::move(current);
    return RegistryStatus::Success;
}

bool NamesFit(const std::vector<KeyName>& names) {
    for (const KeyName& name : names) {
        if (Utf16Units(name.text) > kMaxKeyNameLength) return false;
    }
    return true;
}

// Finds the key a write goes to: predefined keys that stand for a path create it on their first write.
RegistryStatus LocateForWrite(HiveSession& session, const KeyLocator& locator, KeyRecord& found,
                              std::vector<KeyName>& path) {
    if (!locator.createMissing) return Locate(session, locator, found, &path);
    bool created = false;
    return Reach(session, locator, CreateRequest{}, found, &path, created);
}

// A locator that names its base key as it is, with no walk: the base key's id answers for it.
bool NamesBaseKey(const KeyLocator& locator) {
    if (!locator.relative.empty() || locator.createMissing) return false;
    return !locator.view32 || locator.base.hive->Kind() != HiveKind::Machine ||
           !RedirectTo32BitView(locator.base.path);
}

KeyRef Opened(const KeyLocator& locator, KeyId id, std::vector<KeyName> path) {
    std::string folded = FoldedPath(path);
    return KeyRef{locator.base.hive, id, std::move(path), std::move(folded)};
}

// What the changes recorded in the journal since a cursor's position did to the entries of its key.
struct KeyChanges {
    bool order = false;       // entries may have been removed or moved (or the journal cannot tell): count again
    bool rewritten = false;   // values set again: they keep their places, what was read ahead of their data does not
    bool valuesAdded = false;          // after every value there was
    std::vector<std::string> subkeys;  // folded names of the subkeys added

    // How many of the added subkeys sort before `folded`: the entry there moved on by as many.
    std::uint32_t SubkeysBefore(const std::string& folded) const {
        return static_cast<std::uint32_t>(
            std::count_if(subkeys.begin(), subkeys.end(), [&](const std::string& name) { return name < folded; }));
    }
    EnumerationCursor::Added Added() const {
        EnumerationCursor::Added added;
        added.any = valuesAdded || !subkeys.empty();
        if (!subkeys.empty()) added.firstSubkey = *std::min_element(subkeys.begin(), subkeys.end());
        return added;
    }
};

// What the changes recorded in the journal after `after` may have done to the entries of the key at `path`: changes
// of the kind `filter` to the key itself, the deletion of it or of a key above it, dropped volatile keys and a journal
// trimmed past `after` may have moved them; commits to other keys did nothing to them. A subkey or a value added (none
// removed) leaves the entries before it where they were. `newest`: the last entry looked at.
KeyChanges KeyTouchedSince(HiveSession& session, const std::string& path, std::uint32_t filter, std::int64_t after,
                           std::int64_t& newest) {
    std::int64_t oldest = 0;
    const std::vector<JournalEntry> entries = session.ChangesAfter(after, oldest);
    KeyChanges changes;
    newest = after;
    if (!entries.empty() && oldest > after + 1) {
        changes.order = true;
        return changes;
    }
    for (const JournalEntry& entry : entries) {
        newest = entry.sequence;
        if (entry.kind == kChangeVolatileKeysDropped) {
            changes.order = true;
        } else if (!RegistryChangeHub::Matches(path, filter, false, entry)) {
            continue;
        } else if ((entry.kind & kChangeValueRewritten) != 0) {
            changes.rewritten = true;
        } else if ((entry.kind & kChangeValueAdded) != 0) {
            changes.valuesAdded = true;
        } else if ((entry.kind & kChangeKeyAdded) != 0 && session.VolatileVisible()) {
            // (A store that hides volatile keys cannot tell whether the new one is among them.)
            changes.subkeys.emplace_back(AddedKeyName(entry));
        } else {
            changes.order = true;
        }
        if (changes.order) return changes;
    }
    return changes;
}

// Whether what a cursor's query just read, going on from `position`, is what counting would find: nothing committed
// since the position was taken may have moved the entries of its key (the one at `path`) up to the position; the
// query read their contents as they are now. `journal`: the newest journal entry the query saw (when it found an
// entry); it becomes the newest entry the new position is known to hold after.
bool StillHolds(HiveSession& session, const EnumerationCursor::Position& position, const std::string& path,
                std::uint32_t filter, bool found, std::int64_t& journal) {
    const EnumerationCursor::Snapshot now = session.Snapshot();
    if (now.connection != position.snapshot.connection || now.volatileVisible != position.snapshot.volatileVisible) {
        return false;
    }
    if (now.dataVersion == position.snapshot.dataVersion || (found && journal == position.journal)) {
        journal = position.journal;
        return true;
    }
    // Read after the query, so the journal covers at least every commit the query saw.
    const KeyChanges changes = KeyTouchedSince(session, path, filter, position.journal, journal);
    return !changes.order && changes.SubkeysBefore(position.folded) == 0;
}

// How a walk goes on from a cursor's position.
enum class Resumed {
    Ahead,          // the entries it read ahead answer: nothing committed since touched the key, or only added to it
                    // after them
    FromPosition,   // a read from the position (moved on past the subkeys added before it) answers
    Count,          // entries were removed or moved: count from the first one
};

// Brings a cursor's position up to the hive's newest commit, as the journal since it tells, in one statement
// instead of reading the entries again. `stamp`: the hive's commit stamp, taken before the journal is read.
Resumed CatchUp(HiveStore& hive, EnumerationCursor& cursor, EnumerationCursor::Position& position, std::uint32_t index,
                const std::string& path, std::uint32_t filter, CommitStamp& stamp) {
    Resumed resumed = Resumed::FromPosition;
    hive.ReadStatement([&](HiveSession& session) {
        // The stamp first: the journal read after it covers every commit up to it.
        if (!session.ReadCommitStamp(stamp)) return RegistryStatus::Success;
        std::int64_t journal = 0;
        const KeyChanges changes = KeyTouchedSince(session, path, filter, position.journal, journal);
        const EnumerationCursor::Snapshot now = session.Snapshot();
        if (changes.order || now.connection != position.snapshot.connection ||
            now.volatileVisible != position.snapshot.volatileVisible) {
            resumed = Resumed::Count;
            return RegistryStatus::Success;
        }
        const std::uint32_t before = changes.SubkeysBefore(position.folded);
        position.snapshot = now;
        position.journal = journal;
        position.index += before;
        if (before == 0 && !changes.rewritten &&
            cursor.Restamp(position.key, index, stamp, now, journal, changes.Added())) {
            resumed = Resumed::Ahead;
        }
        return RegistryStatus::Success;
    });
    return resumed;
}

// The entries of a read after the first, kept for the next calls; none without a stamp to tell they still hold.
std::optional<EnumerationCursor::Ahead> Ahead(bool stamped, const CommitStamp& stamp, HiveSession::SubkeyRows read) {
    if (!stamped) return std::nullopt;
    EnumerationCursor::Ahead ahead;
    ahead.stamp = stamp;
    ahead.subkeys = std::move(read.entries);
    ahead.folded = std::move(read.folded);
    ahead.next = 1;
    ahead.complete = read.complete;
    return ahead;
}

std::optional<EnumerationCursor::Ahead> Ahead(bool stamped, const CommitStamp& stamp, HiveSession::ValueRows read) {
    if (!stamped) return std::nullopt;
    EnumerationCursor::Ahead ahead;
    ahead.stamp = stamp;
    ahead.values = std::move(read.entries);
    ahead.rows = std::move(read.rows);
    ahead.next = 1;
    ahead.complete = read.complete;
    return ahead;
}

// Into the caller's value, whose buffers are reused; the entry stays with the cursor's read-ahead.
void CopyValue(const NamedValue& from, NamedValue& to) {
    to.name.assign(from.name);
    to.type = from.type;
    to.data.assign(from.data.begin(), from.data.end());
}

// The journal kind of a value set: one that was there already, or a new one after all others, leaves the key's
// values where they were, which a walk of the key going on from its position needs to know.
std::uint32_t ValueSetChange(HiveSession::ValuePut put) {
    switch (put) {
        case HiveSession::ValuePut::Rewritten: return REG_NOTIFY_CHANGE_LAST_SET | kChangeValueRewritten;
        case HiveSession::ValuePut::Appended: return REG_NOTIFY_CHANGE_LAST_SET | kChangeValueAdded;
        case HiveSession::ValuePut::Added: break;
    }
    return REG_NOTIFY_CHANGE_LAST_SET;
}

std::string ParentPath(std::vector<KeyName> path) {
    if (!path.empty()) path.pop_back();
    return FoldedPath(path);
}

}  // namespace

namespace {
// Constant-initialised and trivially destroyed: readable for as long as the process runs.
std::atomic<bool> storeClosed{false};
}  // namespace

RegistryStore::~RegistryStore() { storeClosed.store(true); }

bool RegistryStore::Closed() noexcept { return storeClosed.load(); }

RegistryStore& RegistryStore::Instance() {
    static RegistryStore store;
    return store;
}

KeyRef RegistryStore::HiveRoot(HiveKind kind) { return KeyRef{catalog_.Acquire(kind), kRootKeyId, {}, {}}; }

bool RegistryStore::CanWrite(const KeyRef& key) { return key.hive->CanWrite(); }

RegistryStatus RegistryStore::OpenKey(const KeyLocator& locator, KeyRef& opened) {
    return locator.base.hive->Read([&](HiveSession& session) {
        KeyRecord found;
        std::vector<KeyName> path;
        const RegistryStatus status = Locate(session, locator, found, &path);
        if (status == RegistryStatus::Success) opened = Opened(locator, found.id, std::move(path));
        return status;
    });
}

RegistryStatus RegistryStore::CreateKey(const KeyLocator& locator, const CreateRequest& request, KeyRef& opened,
                                        bool& created) {
    created = false;
    // Most calls find the key already there: a read transaction answers those without taking the write lock.
    const RegistryStatus existing = OpenKey(locator, opened);
    if (existing != RegistryStatus::NotFound) return existing;
    if (!NamesFit(locator.relative)) return RegistryStatus::InvalidParameter;
    return locator.base.hive->Write(HiveStore::WriteMode::CreateHive, [&](HiveSession& session) {
        KeyRecord found;
        std::vector<KeyName> path;
        const RegistryStatus status = Reach(session, locator, request, found, &path, created);
        if (status == RegistryStatus::Success) opened = Opened(locator, found.id, std::move(path));
        return status;
    });
}

RegistryStatus RegistryStore::DeleteKey(const KeyLocator& locator) {
    return locator.base.hive->Write(HiveStore::WriteMode::ExistingHive, [&](HiveSession& session) {
        KeyRecord found;
        std::vector<KeyName> path;
        if (const auto status = Locate(session, locator, found, &path); status != RegistryStatus::Success) {
            return status;
        }
        if (!found.parent) return RegistryStatus::AccessDenied;
        if (session.HasChildren(found.id)) return RegistryStatus::HasSubkeys;
        session.DeleteSubtree(found.id, false);
        session.Touch(*found.parent, CurrentFileTime());
        session.RecordChange(ParentPath(path), REG_NOTIFY_CHANGE_NAME);
        session.RecordChange(FoldedPath(path), kChangeKeyDeleted);
        return RegistryStatus::Success;
    });
}

RegistryStatus RegistryStore::DeleteTree(const KeyLocator& locator, bool keepKey) {
    return locator.base.hive->Write(HiveStore::WriteMode::ExistingHive, [&](HiveSession& session) {
        KeyRecord found;
        std::vector<KeyName> path;
        if (const auto status = Locate(session, locator, found, &path); status != RegistryStatus::Success) {
            return status;
        }
        if (!keepKey && !found.parent) return RegistryStatus::AccessDenied;
        const std::string folded = FoldedPath(path);
        if (keepKey) {
            for (const std::string& child : session.ChildNames(found.id)) {
                session.RecordChange(folded.empty() ? child : folded + "\\" + child, kChangeKeyDeleted);
            }
            session.RecordChange(folded, REG_NOTIFY_CHANGE_NAME);
            session.RecordChange(folded, REG_NOTIFY_CHANGE_LAST_SET);
        } else {
            session.RecordChange(ParentPath(path), REG_NOTIFY_CHANGE_NAME);
            session.RecordChange(folded, kChangeKeyDeleted);
        }
        session.DeleteSubtree(found.id, keepKey);
        session.Touch(keepKey ? found.id : *found.parent, CurrentFileTime());
        return RegistryStatus::Success;
    });
}

RegistryStatus RegistryStore::QueryValue(const KeyLocator& locator, const KeyName& name, StoredValue& value) {
    if (NamesBaseKey(locator)) {
        return locator.base.hive->ReadStatement([&](HiveSession& session) {
            auto found = session.KeyAndValue(locator.base.id, name.folded);
            if (!found.keyFound) return RegistryStatus::KeyDeleted;
            if (!found.value) return RegistryStatus::NotFound;
            value = std::move(*found.value);
            return RegistryStatus::Success;
        });
    }
    return locator.base.hive->Read([&](HiveSession& session) {
        KeyRecord found;
        if (const auto status = Locate(session, locator, found); status != RegistryStatus::Success) return status;
        auto stored = session.Value(found.id, name.folded);
        if (!stored) return RegistryStatus::NotFound;
        value = std::move(*stored);
        return RegistryStatus::Success;
    });
}

RegistryStatus RegistryStore::SetValue(const KeyLocator& locator, const KeyName& name, std::uint32_t type,
                                       std::span<const std::uint8_t> data) {
    if (Utf16Units(name.text) > kMaxValueNameLength) return RegistryStatus::InvalidParameter;
    if (NamesBaseKey(locator)) {
        // Finding the key is setting its last-write time: the value, the time and the journal row, one transaction.
        return locator.base.hive->Write(HiveStore::WriteMode::CreateHive, [&](HiveSession& session) {
            if (!session.TouchExisting(locator.base.id, CurrentFileTime())) return RegistryStatus::KeyDeleted;
            const auto put = session.PutValue(locator.base.id, name, type, data);
            session.RecordChange(locator.base.folded, ValueSetChange(put));
            return RegistryStatus::Success;
        });
    }
    return locator.base.hive->Write(HiveStore::WriteMode::CreateHive, [&](HiveSession& session) {
        KeyRecord found;
        std::vector<KeyName> path;
        if (const auto status = LocateForWrite(session, locator, found, path); status != RegistryStatus::Success) {
            return status;
        }
        const auto put = session.PutValue(found.id, name, type, data);
        session.Touch(found.id, CurrentFileTime());
        session.RecordChange(FoldedPath(path), ValueSetChange(put));
        return RegistryStatus::Success;
    });
}

RegistryStatus RegistryStore::DeleteValue(const KeyLocator& locator, const KeyName& name) {
    if (NamesBaseKey(locator)) {
        // A value that is not there leaves the transaction, and with it the new time, uncommitted.
        return locator.base.hive->Write(HiveStore::WriteMode::ExistingHive, [&](HiveSession& session) {
            if (!session.TouchExisting(locator.base.id, CurrentFileTime())) return RegistryStatus::KeyDeleted;
            if (!session.RemoveValue(locator.base.id, name.folded)) return RegistryStatus::NotFound;
            session.RecordChange(locator.base.folded, REG_NOTIFY_CHANGE_LAST_SET);
            return RegistryStatus::Success;
        });
    }
    return locator.base.hive->Write(HiveStore::WriteMode::ExistingHive, [&](HiveSession& session) {
        KeyRecord found;
        std::vector<KeyName> path;
        if (const auto status = Locate(session, locator, found, &path); status != RegistryStatus::Success) {
            return status;
        }
        if (!session.RemoveValue(found.id, name.folded)) return RegistryStatus::NotFound;
        session.Touch(found.id, CurrentFileTime());
        session.RecordChange(FoldedPath(path), REG_NOTIFY_CHANGE_LAST_SET);
        return RegistryStatus::Success;
    });
}

RegistryStatus RegistryStore::EnumKey(const KeyLocator& locator, std::uint32_t index, SubkeyEntry& entry,
                                      EnumerationCursor* cursor) {
    const bool direct = cursor != nullptr && NamesBaseKey(locator);
    if (direct) {
        if (const auto stamp = locator.base.hive->LatestCommit()) {
            std::optional<SubkeyEntry> ahead;
            if (cursor->TakeSubkey(locator.base.id, index, *stamp, ahead)) {
                if (!ahead) return RegistryStatus::NoMoreItems;
                entry = std::move(*ahead);
                return RegistryStatus::Success;
            }
        }
        auto position = cursor->Resume(locator.base.id, index);
        CommitStamp now;
        const Resumed resumed = position ? CatchUp(*locator.base.hive, *cursor, *position, index, locator.base.folded,
                                                   REG_NOTIFY_CHANGE_NAME, now)
                                         : Resumed::Count;
        std::optional<SubkeyEntry> ahead;
        if (resumed == Resumed::Ahead && cursor->TakeSubkey(locator.base.id, index, now, ahead)) {
            if (!ahead) return RegistryStatus::NoMoreItems;
            entry = std::move(*ahead);
            return RegistryStatus::Success;
        }
        // Subkeys added before the position put it past `index`; stepping back over more of them than `index`
        // costs more than counting.
        const std::uint32_t back = position && position->index >= index ? position->index - index : 0;
        if (resumed != Resumed::Count && back <= index) {
            bool answered = false;
            const RegistryStatus status = locator.base.hive->ReadStatement([&](HiveSession& session) {
                CommitStamp stamp;
                const bool stamped = session.ReadCommitStamp(stamp);
                const std::uint32_t count = cursor->ReadAheadSize();
                auto read = back > 0 ? session.SubkeysBefore(position->key, position->folded, back, count)
                                     : session.SubkeysFrom(position->key, position->folded, index == position->index,
                                                           count);
                if (!StillHolds(session, *position, locator.base.folded, REG_NOTIFY_CHANGE_NAME,
                                !read.entries.empty(), read.journal) ||
                    (back > 0 && read.entries.empty())) {
                    return RegistryStatus::Success;
                }
                answered = true;
                if (read.entries.empty()) {
                    cursor->Forget();
                    return RegistryStatus::NoMoreItems;
                }
                entry = std::move(read.entries.front());
                EnumerationCursor::Position next{session.Snapshot(), position->key, index, 0, read.folded.front(),
                                                 read.journal};
                cursor->Remember(std::move(next), Ahead(stamped, stamp, std::move(read)));
                return RegistryStatus::Success;
            });
            if (answered || status != RegistryStatus::Success) return status;
        }
    }
    return locator.base.hive->Read([&](HiveSession& session) {
        CommitStamp stamp;
        const bool stamped = direct && session.ReadCommitStamp(stamp);
        KeyRecord found;
        if (const auto status = Locate(session, locator, found); status != RegistryStatus::Success) return status;
        auto read = session.SubkeysAt(found.id, index, direct ? cursor->ReadAheadSize() : 1);
        if (read.entries.empty()) {
            if (cursor != nullptr) cursor->Forget();
            return RegistryStatus::NoMoreItems;
        }
        entry = std::move(read.entries.front());
        if (direct) {
            EnumerationCursor::Position next{session.Snapshot(), found.id, index, 0, read.folded.front(),
                                             read.journal};
            cursor->Remember(std::move(next), Ahead(stamped, stamp, std::move(read)));
        } else if (cursor != nullptr) {
            cursor->Forget();
        }
        return RegistryStatus::Success;
    });
}

RegistryStatus RegistryStore::EnumValue(const KeyLocator& locator, std::uint32_t index, NamedValue& value,
                                        EnumerationCursor* cursor) {
    const bool direct = cursor != nullptr && NamesBaseKey(locator);
    if (direct) {
        bool found = false;
        if (const auto stamp = locator.base.hive->LatestCommit()) {
            if (cursor->TakeValue(locator.base.id, index, *stamp, value, found)) {
                return found ? RegistryStatus::Success : RegistryStatus::NoMoreItems;
            }
        }
        auto position = cursor->Resume(locator.base.id, index);
        CommitStamp now;
        const Resumed resumed = position ? CatchUp(*locator.base.hive, *cursor, *position, index, locator.base.folded,
                                                   REG_NOTIFY_CHANGE_LAST_SET, now)
                                         : Resumed::Count;
        if (resumed == Resumed::Ahead && cursor->TakeValue(locator.base.id, index, now, value, found)) {
            return found ? RegistryStatus::Success : RegistryStatus::NoMoreItems;
        }
        // Values are only ever added after the position: it stays at `index` or the one before.
        if (resumed != Resumed::Count) {
            bool answered = false;
            const RegistryStatus status = locator.base.hive->ReadStatement([&](HiveSession& session) {
                CommitStamp stamp;
                const bool stamped = session.ReadCommitStamp(stamp);
                const std::uint32_t count = cursor->ReadAheadSize();
                auto read = session.ValuesFrom(position->key, position->rowId, index == position->index, count,
                                               cursor->RecycledValues());
                if (!StillHolds(session, *position, locator.base.folded, REG_NOTIFY_CHANGE_LAST_SET,
                                !read.entries.empty(), read.journal)) {
                    return RegistryStatus::Success;
                }
                answered = true;
                if (read.entries.empty()) {
                    cursor->Forget();
                    return RegistryStatus::NoMoreItems;
                }
                CopyValue(read.entries.front(), value);
                EnumerationCursor::Position next{session.Snapshot(), position->key, index, read.rows.front(), {},
                                                 read.journal};
                cursor->Remember(std::move(next), Ahead(stamped, stamp, std::move(read)));
                return RegistryStatus::Success;
            });
            if (answered || status != RegistryStatus::Success) return status;
        }
    }
    return locator.base.hive->Read([&](HiveSession& session) {
        CommitStamp stamp;
        const bool stamped = direct && session.ReadCommitStamp(stamp);
        KeyRecord found;
        if (const auto status = Locate(session, locator, found); status != RegistryStatus::Success) return status;
        auto read = session.ValuesAt(found.id, index, direct ? cursor->ReadAheadSize() : 1);
        if (read.entries.empty()) {
            if (cursor != nullptr) cursor->Forget();
            return RegistryStatus::NoMoreItems;
        }
        value = std::move(read.entries.front());
        if (direct) {
            EnumerationCursor::Position next{session.Snapshot(), found.id, index, read.rows.front(), {},
                                             read.journal};
            cursor->Remember(std::move(next), Ahead(stamped, stamp, std::move(read)));
        } else if (cursor != nullptr) {
            cursor->Forget();
        }
        return RegistryStatus::Success;
    });
}

RegistryStatus RegistryStore::QueryInfo(const KeyLocator& locator, KeyInfo& info) {
    return locator.base.hive->Read([&](HiveSession& session) {
        KeyRecord found;
        if (const auto status = Locate(session, locator, found); status != RegistryStatus::Success) return status;
        info = session.Info(found.id);
        return RegistryStatus::Success;
    });
}

RegistryStatus RegistryStore::GetSecurity(const KeyLocator& locator, std::uint32_t information,
                                          std::vector<std::uint8_t>& descriptor) {
    return locator.base.hive->Read([&](HiveSession& session) {
        KeyRecord found;
        if (const auto status = Locate(session, locator, found); status != RegistryStatus::Success) return status;
        SecurityDescriptor effective = SecurityDescriptor::Default();
        if (const auto stored = session.EffectiveSecurity(found.id)) {
            auto parsed = SecurityDescriptor::FromSelfRelative(*stored);
            if (!parsed) return RegistryStatus::Corrupt;
            effective = std::move(*parsed);
        }
        descriptor = effective.ToSelfRelative(information);
        return RegistryStatus::Success;
    });
}

RegistryStatus RegistryStore::SetSecurity(const KeyLocator& locator, const SecurityDescriptor& update,
                                          std::uint32_t information) {
    return locator.base.hive->Write(HiveStore::WriteMode::CreateHive, [&](HiveSession& session) {
        KeyRecord found;
        std::vector<KeyName> path;
        if (const auto status = LocateForWrite(session, locator, found, path); status != RegistryStatus::Success) {
            return status;
        }
        session.RecordChange(FoldedPath(path), REG_NOTIFY_CHANGE_SECURITY);
        SecurityDescriptor merged = SecurityDescriptor::Default();
        if (const auto stored = session.EffectiveSecurity(found.id)) {
            auto parsed = SecurityDescriptor::FromSelfRelative(*stored);
            if (!parsed) return RegistryStatus::Corrupt;
            merged = std::move(*parsed);
        }
        merged.Replace(update, information);
        session.SetSecurity(found.id, merged.ToSelfRelative());
        return RegistryStatus::Success;
    });
}

RegistryStatus RegistryStore::Flush(const KeyLocator& locator) {
    const RegistryStatus status = locator.base.hive->Read([&](HiveSession& session) {
        KeyRecord found;
        return Locate(session, locator, found);
    });
    if (status != RegistryStatus::Success) return status;
    return locator.base.hive->Flush();
}

void RegistryStore::DiscardVolatileKeys() {
    for (HiveKind kind : {HiveKind::Machine, HiveKind::User, HiveKind::Users}) catalog_.Acquire(kind);
    for (const auto& store : catalog_.LiveStores()) store->DiscardVolatileKeys();
}

}  // namespace platform::registry
