#pragma once

#include "RegistryTypes.h"

#include "platform/core/UniqueFd.h"
#include "platform/registry/Registry.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::registry {

// The pending change registrations of this process and the thread that serves them: it watches the folders of the
// hives they name (inotify; a folder not made yet through its nearest existing ancestor), reads the hives' change
// journals when a hive file's time stamp moves, and signals and drops each registration a new entry matches.
class RegistryChangeHub {
public:
    static RegistryChangeHub& Instance();
    ~RegistryChangeHub();
    RegistryChangeHub(const RegistryChangeHub&) = delete;
    RegistryChangeHub& operator=(const RegistryChangeHub&) = delete;

    // Throws StoreFailure or std::bad_alloc.
    void Add(HKEY handle, const KeyRef& key, std::uint32_t filter, bool watchTree, UniqueFd event);
    void DropHandle(HKEY handle) noexcept;
    // Drops the handle's registrations, without making the hub when none was ever made.
    static void HandleClosed(HKEY handle) noexcept;
    // Ends and joins the watcher thread for the rest of the process, when a hub was made (later registrations fail).
    static void EndForProcess() noexcept;

    // Test seam: called when the walk to a watched hive's folder found a folder missing.
    static void SetFolderMissingHook(void (*hook)()) noexcept;

    // Whether a journal entry matches a registration for `path` (exposed for the store's tests).
    static bool Matches(const std::string& path, std::uint32_t filter, bool watchTree, const JournalEntry& entry);

private:
    struct Registration {
        HKEY handle;
        std::shared_ptr<HiveStore> hive;
        std::string path;
        std::uint32_t filter;
        bool watchTree;
        UniqueFd event;
        std::int64_t after;
    };

    RegistryChangeHub();
    void End() noexcept;
    void Run();
    void Wake() noexcept;
    // With the mutex held. Each watch is in place before the journal is read again.
    void WatchFolders();
    void HoldMarks();
    // Lets go of the marks of hives no registration names any more.
    void ReleaseMarks() noexcept;
    void Check();
    // With the mutex held: milliseconds until the next recheck is due, -1 when none is.
    int MillisecondsToRecheck() const;

    std::mutex mutex_;
    std::vector<Registration> registrations_;
    // The watch mark held for each hive that registrations name (see HiveStore::TakeWatchMark).
    std::map<const HiveStore*, UniqueFd> marks_;
    // When the journals must be read again without a wake-up: a writer that found no mark a moment before one was
    // taken leaves its commits unstamped for a while (see hive_watch_mark::kUnheldTrusted).
    std::vector<std::chrono::steady_clock::time_point> rechecks_;
    UniqueFd inotify_;
    UniqueFd wake_;
    bool quit_ = false;
    const int owner_;   // the process whose thread this is
    std::thread thread_;
};

}  // namespace platform::registry
