#include "RegistryChangeHub.h"

#include "HiveStore.h"
#include "HiveWatchMark.h"

#include "../process/ServiceThreads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace platform::registry {
namespace {

// `inner` lies strictly below `outer`.
bool Below(std::string_view inner, std::string_view outer) {
    if (outer.empty()) return !inner.empty();
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '\\';
}

void Signal(int event) noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(event, &one, sizeof(one));
}

std::atomic<bool> g_hubMade{false};

constexpr std::uint32_t kFolderEvents = IN_ATTRIB | IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

// Folders made one by one during a walk lead to as many walks; a path that keeps changing is left to its next event.
constexpr int kMaxWalks = 16;

std::atomic<void (*)()> g_folderMissingHook{nullptr};

bool Exists(const std::filesystem::path& folder) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(folder, error));
}

}  // namespace

void RegistryChangeHub::SetFolderMissingHook(void (*hook)()) noexcept { g_folderMissingHook.store(hook); }

RegistryChangeHub& RegistryChangeHub::Instance() {
    static RegistryChangeHub hub;
    g_hubMade.store(true);
    return hub;
}

void RegistryChangeHub::HandleClosed(HKEY handle) noexcept {
    if (g_hubMade.load()) Instance().DropHandle(handle);
}

RegistryChangeHub::RegistryChangeHub()
    : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      owner_(::getpid()) {
    if (inotify_.Get() >= 0 && wake_.Get() >= 0) {
        thread_ = std::thread([this] { Run(); });
        platform::detail::OnServiceThreadsEnd(&RegistryChangeHub::EndForProcess);
    }
}

RegistryChangeHub::~RegistryChangeHub() {
    if (::getpid() != owner_) {
        // A forked child that exits normally: the watcher thread was never copied into it.
        if (thread_.joinable()) thread_.detach();
        return;
    }
    End();
}

void RegistryChangeHub::EndForProcess() noexcept {
    if (g_hubMade.load()) Instance().End();
}

void RegistryChangeHub::End() noexcept {
    if (::getpid() != owner_) return;
    {
        std::scoped_lock lock(mutex_);
        quit_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
}

bool RegistryChangeHub::Matches(const std::string& path, std::uint32_t filter, bool watchTree,
                                const JournalEntry& entry) {
    if (entry.kind == kChangeKeyDeleted) return entry.path == path || Below(path, entry.path);
    if (entry.kind == kChangeVolatileKeysDropped || (entry.kind & filter) == 0) return false;
    const std::string_view changed = ChangedKeyPath(entry);
    return changed == path || (watchTree && Below(changed, path));
}

void RegistryChangeHub::Add(HKEY handle, const KeyRef& key, std::uint32_t filter, bool watchTree, UniqueFd event) {
    if (!thread_.joinable()) throw StoreFailure(RegistryStatus::OutOfMemory, "no change watcher");
    std::int64_t after = 0;
    const RegistryStatus read = key.hive->Read([&](HiveSession& session) {
        after = session.LastChange();
        return RegistryStatus::Success;
    });
    if (read != RegistryStatus::Success) throw StoreFailure(read, "change journal");
    {
        std::scoped_lock lock(mutex_);
        if (quit_) throw StoreFailure(RegistryStatus::OutOfMemory, "no change watcher");  // the process is ending
        registrations_.push_back(
            Registration{handle, key.hive, FoldedPath(key.path), filter, watchTree, std::move(event), after});
        WatchFolders();
    }
    // A change committed before the folder was watched is found by the check this wake-up brings.
    Wake();
}

void RegistryChangeHub::DropHandle(HKEY handle) noexcept {
    std::scoped_lock lock(mutex_);
    std::erase_if(registrations_, [&](const Registration& registration) { return registration.handle == handle; });
    ReleaseMarks();
}

void RegistryChangeHub::Wake() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.Get(), &one, sizeof(one));
}

void RegistryChangeHub::HoldMarks() {
    std::map<const HiveStore*, UniqueFd> held;
    for (const Registration& registration : registrations_) {
        const HiveStore* hive = registration.hive.get();
        if (held.contains(hive)) continue;
        // Taken again on each wake-up (the mark file may have been made or replaced since); the old one is let go
        // only once the new one is held.
        UniqueFd mark = registration.hive->TakeWatchMark();
        const auto kept = marks_.find(hive);
        if (!mark) {
            if (kept != marks_.end()) mark = std::move(kept->second);
        } else if (kept == marks_.end() || !hive_watch_mark::SameFile(mark.Get(), kept->second.Get())) {
            // Timed from after the mark was taken: later than any "nobody" a writer may still be trusting.
            rechecks_.push_back(std::chrono::steady_clock::now() + hive_watch_mark::kUnheldTrusted);
        }
        held.emplace(hive, std::move(mark));
    }
    marks_ = std::move(held);
}

void RegistryChangeHub::ReleaseMarks() noexcept {
    std::erase_if(marks_, [&](const auto& mark) {
        return std::none_of(registrations_.begin(), registrations_.end(),
                            [&](const Registration& registration) { return registration.hive.get() == mark.first; });
    });
}

void RegistryChangeHub::WatchFolders() {
    HoldMarks();
    std::set<std::filesystem::path> folders;
    for (const Registration& registration : registrations_) folders.insert(registration.hive->File().parent_path());
    for (const std::filesystem::path& target : folders) {
        // A hive not made yet: its nearest existing folder tells when the missing ones appear. Adding a watch
        // twice only updates it. A folder made after it was found missing and before the one above was watched
        // made no event there: once the one above is watched, the walk starts again from the hive's folder until
        // the folder below the watched one is still missing (its making will then be seen).
        for (int walk = 0; walk < kMaxWalks; ++walk) {
            std::filesystem::path folder = target;
            std::filesystem::path below;
            while (::inotify_add_watch(inotify_.Get(), folder.c_str(), kFolderEvents) < 0) {
                if (errno != ENOENT || folder == folder.parent_path() || folder.empty()) {
                    below.clear();
                    break;
                }
                if (void (*hook)() = g_folderMissingHook.load()) hook();
                below = folder;
                folder = folder.parent_path();
            }
            if (below.empty() || !Exists(below)) break;
        }
    }
}

void RegistryChangeHub::Check() {
    for (auto it = registrations_.begin(); it != registrations_.end();) {
        std::int64_t oldest = 0;
        std::vector<JournalEntry> entries;
        const RegistryStatus read = it->hive->Read([&](HiveSession& session) {
            entries = session.ChangesAfter(it->after, oldest);
            return RegistryStatus::Success;
        });
        // An unreadable journal, or one trimmed past what this registration saw, may hide a change: report one.
        bool matched = read != RegistryStatus::Success || (oldest > it->after + 1 && !entries.empty());
        for (const JournalEntry& entry : entries) {
            if (matched) break;
            matched = Matches(it->path, it->filter, it->watchTree, entry);
            it->after = entry.sequence;
        }
        if (matched) {
            Signal(it->event.Get());
            it = registrations_.erase(it);
        } else {
            ++it;
        }
    }
}

int RegistryChangeHub::MillisecondsToRecheck() const {
    if (rechecks_.empty()) return -1;
    const auto due = *std::min_element(rechecks_.begin(), rechecks_.end());
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void RegistryChangeHub::Run() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
        const int timeout = MillisecondsToRecheck();
        lock.unlock();
        pollfd fds[2] = {{inotify_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) return;
        alignas(inotify_event) char drain[4096];
        while (::read(inotify_.Get(), drain, sizeof(drain)) > 0) {
        }
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(wake_.Get(), &count, sizeof(count));
        lock.lock();
        if (quit_) break;
        if (registrations_.empty()) {
            rechecks_.clear();
            continue;
        }
        // The journals are read after this: every recheck due by now is done by this pass.
        const auto passStart = std::chrono::steady_clock::now();
        try {
            WatchFolders();
            Check();
            ReleaseMarks();
        } catch (...) {
            // A failed read is retried at the next change; the registrations stay.
        }
        std::erase_if(rechecks_, [&](const auto due) { return due <= passStart; });
    }
}

}  // namespace platform::registry
