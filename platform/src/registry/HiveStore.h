#pragma once

#include "HiveKind.h"
#include "HiveLocation.h"
#include "HiveSession.h"
#include "RegistryStatus.h"
#include "SqliteConnection.h"
#include "StoreFailure.h"
#include "StoreTransaction.h"

#include "platform/core/UniqueFd.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

namespace platform::registry {

// One hive's database file: one connection per process, guarded by a mutex; every call of the registry runs as
// one transaction here. The file and its folders are made on the first write; until then the hive reads as empty.
// The hive's folder is checked on the way from its base and kept open for the connection's life: SQLite opens
// the database and its side files inside that folder, never again by path. A folder chain that is not trusted
// (a link on the way, a folder of another user or one that others may change) makes the hive inaccessible.
class HiveStore {
public:
    // How long a call waits for another process's write transaction before it gives up.
    static constexpr std::chrono::milliseconds kBusyTimeout{10'000};

    enum class WriteMode {
        CreateHive,     // make the database when it does not exist yet
        ExistingHive,   // a missing database is an empty hive: nothing to change (deletions)
    };

    HiveStore(HiveKind kind, HiveLocation location);
    ~HiveStore();
    HiveStore(const HiveStore&) = delete;
    HiveStore& operator=(const HiveStore&) = delete;

    HiveKind Kind() const noexcept { return kind_; }
    const std::filesystem::path& File() const noexcept { return file_; }

    // True when the file this store has open was removed or replaced since.
    bool IsStale();
    // Whether this process may change the hive (the file's own permissions decide).
    bool CanWrite();

    // Runs `body(HiveSession&)` in a read transaction; its status is returned.
    template <class Body>
    RegistryStatus Read(Body&& body) {
        return Guard([&] {
            SqliteConnection* db = OpenExisting();
            if (db == nullptr) {
                HiveSession session(nullptr, true);
                return body(session);
            }
            StoreTransaction transaction(*db, StoreTransaction::Kind::Read);
            HiveSession session(db, volatileVisible_);
            const RegistryStatus status = body(session);
            transaction.Commit();
            return status;
        });
    }

    // Runs `body(HiveSession&)` outside a transaction: for a body of one statement, which SQLite runs as a
    // transaction of its own.
    template <class Body>
    RegistryStatus ReadStatement(Body&& body) {
        return Guard([&] {
            SqliteConnection* db = OpenExisting();
            HiveSession session(db, db == nullptr || volatileVisible_);
            return body(session);
        });
    }

    // Runs `body(HiveSession&)` in a write transaction, committed only when it returns Success.
    template <class Body>
    RegistryStatus Write(WriteMode mode, Body&& body) {
        return Guard([&] {
            if (!WritableLocked()) return RegistryStatus::AccessDenied;
            SqliteConnection* db = mode == WriteMode::CreateHive ? OpenForWriting() : OpenExisting();
            if (db == nullptr) {
                HiveSession session(nullptr, true);
                return body(session);
            }
            if (db->IsReadOnly()) return RegistryStatus::AccessDenied;
            StoreTransaction transaction(*db, StoreTransaction::Kind::Write);
            HiveSession session(db, true);
            const RegistryStatus status = body(session);
            if (status == RegistryStatus::Success) {
                RunBeforeCommitHook();
                transaction.Commit();
                AnnounceChange();
            }
            return status;
        });
    }

    // The hive's newest commit as its shared log index tells it, without a read; none when no connection is open
    // or the index cannot tell. It does not wait for a call in progress on the hive (a commit of another thread):
    // enumerations answer from what they read ahead while others write.
    std::optional<CommitStamp> LatestCommit();

    // Holds this hive's watch mark while the descriptor is open: writers then announce their commits. Invalid when
    // the hive's folder or mark file is missing.
    UniqueFd TakeWatchMark();

    // Makes every committed change durable: after it returns, a power loss keeps them.
    RegistryStatus Flush();
    // Drops every volatile key: what a restart of the machine does.
    RegistryStatus DiscardVolatileKeys();

    // Test seam: called in every write transaction just before it commits.
    static void SetBeforeCommitHook(std::function<void()> hook);
    // Test seam: called when the hive's folder was checked and opened, before any file in it is opened.
    static void SetFolderCheckedHook(std::function<void()> hook);

private:
    template <class Body>
    RegistryStatus Guard(Body&& body) {
        std::scoped_lock lock(mutex_);
        try {
            return body();
        } catch (const StoreFailure& failure) {
            return failure.Status();
        } catch (const std::bad_alloc&) {
            return RegistryStatus::OutOfMemory;
        }
    }

    bool WritableLocked();
    SqliteConnection* OpenExisting();
    SqliteConnection* OpenForWriting();
    UniqueFd OpenFolder(bool create);
    // madeEmpty: the file was made empty by this store just now.
    void Connect(UniqueFd folder, bool readOnly, bool madeEmpty = false);
    void Disconnect() noexcept;
    void PrepareSchema();
    void CheckBootId();
    void ForgetAfterFork();
    static void RunBeforeCommitHook();
    static void RunFolderCheckedHook();
    void AnnounceChange() const noexcept;

    const HiveKind kind_;
    const HiveLocation location_;
    const std::filesystem::path file_;
    std::mutex mutex_;
    // Held, besides mutex_, while the connection is made or dropped: LatestCommit reads its log index under it alone.
    std::mutex connectionMutex_;
    UniqueFd folder_;   // the checked hive folder the connection's files are named through; outlives the connection
    UniqueFd stamped_;  // the hive file itself, whose time a writer sets after a commit that someone waits for
    UniqueFd watchMark_;   // the mark waiting processes hold (see hive_watch_mark); invalid: stamp every commit
    // Until when commits go unstamped: the mark was found free before that, less kUnheldTrusted.
    mutable std::chrono::steady_clock::time_point unheldUntil_{};
    std::unique_ptr<SqliteConnection> connection_;
    unsigned forkGeneration_ = 0;   // fork() count of the process that opened the connection
    dev_t device_ = 0;          // identity of the opened file
    ino_t inode_ = 0;
    std::atomic<bool> volatileVisible_{true};   // false: a read-only store saw a previous boot's volatile keys
};

}  // namespace platform::registry
