/*
 * Connects this process's trace providers to the sessions that enable them. A rescan reads the
 * session folder, connects a socket to the sessions it finds, works out under mutex_ what changed
 * for the registrations, and runs their callbacks after letting that lock go. Send then takes the
 * targets the last rescan stored and sends the event to them as a datagram. A watcher thread turns
 * changes in the folder into further rescans, while registering a provider or a change made by
 * this process asks for one directly. rescanMutex_ keeps rescans one at a time; mutex_ guards the
 * registrations and the session list.
 */
#include "ProviderRegistry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "SessionStore.h"
#include "TraceClock.h"
#include "../process/ServiceThreads.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/core/Thread.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/ProcessInfo.h"
#include "platform/trace/TraceRecord.h"

namespace platform::trace::detail {
namespace {

// The upper half of a handle is its tag, the lower half the registration's id: id 5 has the
// registration handle 0x5152475200000005 and the logger handle 0x514C4F4700000005.
constexpr TRACEHANDLE kTagMask = 0xFFFFFFFF00000000ull;
constexpr TRACEHANDLE kRegistrationTag = 0x5152475200000000ull;  // "RGRQ"
constexpr TRACEHANDLE kLoggerTag = 0x514C4F4700000000ull;        // "GOLQ"
constexpr int kSendWaitMs = 2000;           // how long one event may wait for a busy writer
// Bounds the array that Send copies its targets into; sessions after the sixteenth in a
// registration's list are not sent the event.
constexpr std::size_t kMaxTargetsPerEvent = 16;

// Lets NotifySessionsChanged and StopFollowing reach a registry that exists without creating one,
// as Instance() would.
std::atomic<ProviderRegistry*> g_instance{nullptr};
std::atomic<bool> g_destroyed{false};  // calls made during exit, after the registry went away, find nothing
std::atomic<bool> g_rescanAgain{false};
std::atomic<bool> g_following{true};  // cleared for good by StopFollowing
// Set while this thread runs a rescan and so holds rescanMutex_. Code that a callback can reach
// tests it before locking that mutex or waiting for the watcher.
thread_local bool t_inRescan = false;

// The tag must match, so a registration handle is refused where a logger handle is expected; id 0
// is refused as well.
bool DecodeHandle(TRACEHANDLE handle, TRACEHANDLE tag, std::uint32_t& id) noexcept {
    if ((handle & kTagMask) != tag) return false;
    id = static_cast<std::uint32_t>(handle & ~kTagMask);
    return id != 0;
}

bool EndsWith(const std::string& text, std::string_view suffix) noexcept {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Shared by sessions_, the registrations' targets and the copies a running Send holds: the socket
// closes when the last of them lets go, not when a rescan drops the session.
struct ProviderRegistry::SessionLink {
    std::string id;
    TRACEHANDLE handle = 0;
    UniqueFd socket;
    std::vector<TraceProviderEnable> providers;
    std::atomic<bool> stalled{false};  // the writer did not drain in time: later events do not wait again
};

// A provider known either by `callback` or by `listener`. Rescan fills targets, enabled, level and
// flags for the first kind and `seen` for the second, so a listening registration has no targets
// for Send.
struct ProviderRegistry::Registration {
    struct SeenSession {
        std::string id;
        TRACEHANDLE handle = 0;
        TraceProviderEnable enable;
    };

    std::uint32_t id = 0;
    GUID control;
    WMIDPREQUEST callback = nullptr;
    PENABLECALLBACK listener = nullptr;  // set for listening registrations, which are told per session
    void* context = nullptr;
    std::vector<SeenSession> seen;       // listening registrations: the sessions last reported as enabling
    // Guarded by mutex_.
    std::vector<std::shared_ptr<SessionLink>> targets;
    bool enabled = false;
    std::uint8_t level = 0;
    std::uint32_t flags = 0;
    // Set under mutex_ by Unregister, and checked by Deliver before it calls back: notices
    // gathered earlier are then skipped.
    bool removed = false;
    bool inCallback = false;
    std::thread::id callbackThread;
};

// The registry is built on the first call. Callers must handle null, which they get once its
// destruction has begun.
ProviderRegistry* ProviderRegistry::Instance() {
    if (g_destroyed.load(std::memory_order_acquire)) return nullptr;
    static ProviderRegistry registry;
    return &registry;
}

ProviderRegistry::ProviderRegistry() { g_instance.store(this, std::memory_order_release); }

void ProviderRegistry::NotifySessionsChanged() {
    if (ProviderRegistry* registry = g_instance.load(std::memory_order_acquire)) registry->Rescan();
}

void ProviderRegistry::StopFollowing() {
    // Cleared before the marks are removed: a rescan that still saw true has set its marks by the
    // time rescanMutex_ is ours, and a later one sets none.
    g_following.store(false);
    ProviderRegistry* registry = g_instance.load(std::memory_order_acquire);
    if (registry == nullptr) return;
    // A rescan of this thread (a callback, or the watcher itself) holds rescanMutex_, and the watcher may wait
    // for it: the thread then stays, without marks, until the registry goes.
    if (!t_inRescan) {
        std::scoped_lock lock(registry->watcherMutex_);
        if (registry->watcher_.joinable()) registry->EndWatcherThread();
    }
    // Inside a rescan this thread holds the mutex already, and that outer lock covers
    // RemoveWatches.
    std::unique_lock rescanLock(registry->rescanMutex_, std::defer_lock);
    if (!t_inRescan) rescanLock.lock();
    // Only the marks go now. The kernel reaps them a while later; closing the descriptor at exit then no longer
    // waits for that.
    registry->RemoveWatches();
}

ProviderRegistry::~ProviderRegistry() {
    g_destroyed.store(true, std::memory_order_release);
    g_instance.store(nullptr, std::memory_order_release);
    StopWatcher(true);
}

// The caller holds mutex_, shared or exclusive. The returned pointer keeps the registration alive
// even if it is unregistered later.
std::shared_ptr<ProviderRegistry::Registration> ProviderRegistry::FindLocked(std::uint32_t id) const {
    for (const auto& registration : registrations_) {
        if (registration->id == id) return registration;
    }
    return nullptr;
}

DWORD ProviderRegistry::Register(WMIDPREQUEST callback, void* context, const GUID& controlGuid,
                                 TRACEHANDLE& handle) {
    auto registration = std::make_shared<Registration>();
    registration->control = controlGuid;
    registration->callback = callback;
    registration->context = context;
    return Add(std::move(registration), handle);
}

DWORD ProviderRegistry::RegisterListener(PENABLECALLBACK callback, void* context, const GUID& providerGuid,
                                         TRACEHANDLE& handle) {
    auto registration = std::make_shared<Registration>();
    registration->control = providerGuid;
    registration->listener = callback;
    registration->context = context;
    return Add(std::move(registration), handle);
}

// The registration is listed and its handle written before Rescan, because the provider may be
// called back before this returns. Called from within a callback, the notice waits for the running
// rescan's next round.
DWORD ProviderRegistry::Add(std::shared_ptr<Registration> registration, TRACEHANDLE& handle) {
    {
        std::unique_lock lock(mutex_);
        registration->id = nextId_++;
        // After the highest id the count goes on at 1, since DecodeHandle refuses 0.
        if (nextId_ == 0) nextId_ = 1;
        registrations_.push_back(registration);
    }
    handle = kRegistrationTag | registration->id;
    // Comes before Rescan: the watcher starts without marks, and it is the rescan that sets them.
    StartWatcher();
    Rescan();  // a session that already enables the provider tells it now
    return ERROR_SUCCESS;
}

// Fails with ERROR_INVALID_HANDLE for a handle that was unregistered before. When the last
// registration goes, the watcher ends with it.
DWORD ProviderRegistry::Unregister(TRACEHANDLE handle) {
    std::uint32_t id = 0;
    if (!DecodeHandle(handle, kRegistrationTag, id)) return ERROR_INVALID_HANDLE;
    bool last = false;
    {
        std::unique_lock lock(mutex_);
        std::shared_ptr<Registration> registration = FindLocked(id);
        if (!registration) return ERROR_INVALID_HANDLE;
        // Marked and taken off the list under one lock: no new callback can start, so one already
        // running is all that is left to wait for.
        registration->removed = true;
        std::erase(registrations_, registration);
        // The provider may be freed once this returns: wait for its running callback, unless that is us.
        callbackDone_.wait(lock, [&] {
            return !registration->inCallback || registration->callbackThread == std::this_thread::get_id();
        });
        // Read after the wait, which releases mutex_ and lets other threads register or unregister
        // meanwhile.
        last = registrations_.empty();
    }
    // Inside a rescan of this thread the watcher may be waiting for that rescan: it stays until the next time.
    if (last && !t_inRescan) StopWatcher(false);
    return ERROR_SUCCESS;
}

// Gives what the last rescan worked out. A registered provider that no session enables gets true
// with level 0 and flags 0; on false the outputs are left alone.
bool ProviderRegistry::EnableState(TRACEHANDLE logger, std::uint8_t& level, std::uint32_t& flags) {
    std::uint32_t id = 0;
    if (!DecodeHandle(logger, kLoggerTag, id)) return false;
    std::shared_lock lock(mutex_);
    std::shared_ptr<Registration> registration = FindLocked(id);
    if (!registration) return false;
    level = registration->level;
    flags = registration->flags;
    return true;
}

// The datagram is gathered from the payload header, the field table and the fields in the caller's
// own memory. A failure at one target does not keep the event from the next; the first failure is
// returned, and an event without targets succeeds.
DWORD ProviderRegistry::Send(TRACEHANDLE logger, const EVENT_TRACE_HEADER& header) {
    std::uint32_t id = 0;
    if (!DecodeHandle(logger, kLoggerTag, id)) return ERROR_INVALID_HANDLE;
    // Must come before the subtraction below, which would wrap for a smaller size.
    if (header.Size < sizeof(EVENT_TRACE_HEADER)) return ERROR_INVALID_PARAMETER;

    TraceEventPayloadHeader payload{};
    TraceFieldEntry entries[MAX_MOF_FIELDS];
    iovec parts[2 + MAX_MOF_FIELDS];
    std::uint32_t fieldCount = 0;
    std::uint64_t total = 0;
    const std::uint32_t extra = header.Size - sizeof(EVENT_TRACE_HEADER);
    // With this flag the header is followed by MOF_FIELD descriptors pointing at the data. If a
    // descriptor takes 16 bytes, 48 extra bytes are three fields, while 40 are refused.
    if ((header.Flags & WNODE_FLAG_USE_MOF_PTR) != 0) {
        if (extra % sizeof(MOF_FIELD) != 0 || extra / sizeof(MOF_FIELD) > MAX_MOF_FIELDS) {
            return ERROR_INVALID_PARAMETER;
        }
        fieldCount = extra / sizeof(MOF_FIELD);
        const auto* fields = reinterpret_cast<const MOF_FIELD*>(&header + 1);
        for (std::uint32_t i = 0; i < fieldCount; ++i) {
            // A null pointer is accepted for an empty field, which still gets its entry in the
            // table.
            if (fields[i].Length != 0 && fields[i].DataPtr == 0) return ERROR_INVALID_PARAMETER;
            entries[i] = TraceFieldEntry{fields[i].Length, fields[i].DataType};
            parts[2 + i] = iovec{reinterpret_cast<void*>(static_cast<std::uintptr_t>(fields[i].DataPtr)),
                                 fields[i].Length};
            total += fields[i].Length;
        }
    } else if (extra != 0) {
        // Without the flag the bytes after the header are the data itself, sent as one field of
        // type 0.
        fieldCount = 1;
        entries[0] = TraceFieldEntry{extra, 0};
        parts[2] = iovec{const_cast<EVENT_TRACE_HEADER*>(&header) + 1, extra};
        total = extra;
    }
    total += sizeof(payload) + fieldCount * sizeof(TraceFieldEntry);
    // The limit applies to the whole datagram, table included, and is checked before any session
    // gets the event.
    if (total > kMaxTraceEventBytes) return ERROR_INVALID_PARAMETER;

    payload.magic = kTraceEventMagic;
    payload.version = kTraceEventVersion;
    payload.headerSize = sizeof(payload);
    payload.processId = CurrentProcessId();
    payload.threadId = CurrentThreadId();
    payload.timeStamp = SystemTimeAsFileTime();
    payload.guid = header.Guid;
    payload.type = header.Class.Type;
    payload.level = header.Class.Level;
    payload.classVersion = header.Class.Version;
    payload.flags = header.Flags;
    payload.fieldCount = fieldCount;
    parts[0] = iovec{&payload, sizeof(payload)};
    parts[1] = iovec{entries, fieldCount * sizeof(TraceFieldEntry)};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2 + fieldCount;

    // Copied under the lock and used without it, so waiting for a busy writer holds up neither a
    // rescan nor Unregister.
    std::shared_ptr<SessionLink> targets[kMaxTargetsPerEvent];
    std::size_t targetCount = 0;
    {
        std::shared_lock lock(mutex_);
        std::shared_ptr<Registration> registration = FindLocked(id);
        if (!registration) return ERROR_INVALID_HANDLE;
        for (const auto& target : registration->targets) {
            if (targetCount == kMaxTargetsPerEvent) break;
            targets[targetCount++] = target;
        }
    }

    DWORD result = ERROR_SUCCESS;
    for (std::size_t i = 0; i < targetCount; ++i) {
        SessionLink& link = *targets[i];
        // The time runs per target: three writers that stop draining together can hold one event
        // for about six seconds. After that their links are stalled and later events fail at once,
        // until a send succeeds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendWaitMs);
        for (;;) {
            if (::sendmsg(link.socket.Get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
                link.stalled.store(false, std::memory_order_relaxed);
                break;
            }
            const int error = errno;
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // `left` is cut to whole milliseconds, so less than one counts as none. The result
                // of the poll below is not needed: the next sendmsg shows whether there is room.
                if (link.stalled.load(std::memory_order_relaxed) || left.count() <= 0) {
                    link.stalled.store(true, std::memory_order_relaxed);
                    if (result == ERROR_SUCCESS) result = ERROR_NOT_ENOUGH_MEMORY;
                    break;
                }
                pollfd writable{link.socket.Get(), POLLOUT, 0};
                ::poll(&writable, 1, static_cast<int>(left.count()));
                continue;
            }
            // A session whose writer is gone takes nothing; the event has nowhere to go there.
            if (error != ECONNREFUSED && error != ENOTCONN && error != ECONNRESET && error != EPIPE &&
                result == ERROR_SUCCESS) {
                result = Win32ErrorFromErrno(error, {errno_meaning::kValueOutOfRange, errno_meaning::kPlantedLink});
            }
            break;
        }
    }
    return result;
}

// Builds the new list without storing it; Rescan does that under mutex_. An empty list, also
// returned when the folder cannot be opened, makes Rescan report the enabled providers as
// disabled.
std::vector<std::shared_ptr<ProviderRegistry::SessionLink>> ProviderRegistry::ReadSessions(
    const std::filesystem::path& folder) {
    std::vector<std::shared_ptr<SessionLink>> previous;
    {
        std::shared_lock lock(mutex_);
        previous = sessions_;
    }
    std::vector<std::shared_ptr<SessionLink>> links;
    // The folder is checked once and read through its descriptor: a folder swapped for a link never leads our
    // events into somebody else's socket.
    SessionFolder checked;
    if (OpenSessionFolder(false, checked) != ERROR_SUCCESS || checked.path != folder) return links;
    for (const std::string& name : FolderEntries(checked)) {
        if (!EndsWith(name, kDescriptionSuffix)) continue;
        const std::string id = name.substr(0, name.size() - std::strlen(kDescriptionSuffix));
        std::optional<TraceSessionInfo> info = ReadDescription(checked.fd.Get(), name);
        // The name inside the description must lead back to the file's own id, so a description
        // filed under another session's id is ignored.
        if (!info || SessionId(info->name) != id) continue;

        std::shared_ptr<SessionLink> link;
        // The same id and handle mean the same session: its link is kept, with the open socket and
        // the stalled mark. A new handle under the old id gets a fresh connection.
        for (const auto& old : previous) {
            if (old->id == id && old->handle == info->handle) link = old;
        }
        if (!link) {
            link = std::make_shared<SessionLink>();
            link->id = id;
            link->handle = info->handle;
            sockaddr_un address{};
            if (!SocketAddressIn(checked.fd.Get(), FilesFor(id).socket, address)) continue;
            link->socket.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            // A session whose socket does not answer has no writer: it enables nothing.
            if (!link->socket || ::connect(link->socket.Get(), reinterpret_cast<const sockaddr*>(&address),
                                           sizeof(address)) != 0) {
                continue;
            }
        }
        // Also done for a kept link, whose session may have changed what it enables.
        link->providers = std::move(info->providers);
        links.push_back(std::move(link));
    }
    return links;
}

// Brings the registrations in line with the session folder and tells the providers. A call from
// inside a callback returns before its change is applied.
void ProviderRegistry::Rescan() {
    if (t_inRescan) {
        // Asked from inside a callback: the running rescan goes round once more.
        g_rescanAgain.store(true);
        return;
    }
    std::unique_lock rescanLock(rescanMutex_);
    // Declared after the lock, so the flag is cleared before the mutex is released, also when an
    // exception leaves the rescan.
    struct InRescan {
        InRescan() { t_inRescan = true; }
        ~InRescan() { t_inRescan = false; }
    } inRescan;
    do {
        // Cleared before the folder is read, so a request made by a callback in this round brings
        // another.
        g_rescanAgain.store(false);
        const std::filesystem::path folder = MachinePath(MachinePlace::Runtime) / kSessionFolderName;
        // The marks are set before the reading: a change made in between wakes the watcher instead
        // of being missed.
        UpdateWatches(folder);
        std::vector<std::shared_ptr<SessionLink>> links = ReadSessions(folder);

        std::vector<Notice> notices;
        {
            std::unique_lock lock(mutex_);
            sessions_ = links;
            for (const auto& registration : registrations_) {
                if (registration->listener != nullptr) {
                    DiffListener(registration, links, notices);
                    continue;
                }
                std::vector<std::shared_ptr<SessionLink>> targets;
                std::uint8_t level = 0;
                std::uint32_t flags = 0;
                // Adds up what the sessions ask for: level 2 with flags 0x1 and level 5 with flags
                // 0x4 give level 5 and flags 0x5. The first matching entry of a session counts, so
                // it is a target once.
                for (const auto& link : links) {
                    for (const TraceProviderEnable& provider : link->providers) {
                        if (provider.provider != registration->control) continue;
                        targets.push_back(link);
                        level = std::max(level, provider.level);
                        flags |= static_cast<std::uint32_t>(provider.matchAnyKeyword);
                        break;
                    }
                }
                const bool enabled = !targets.empty();
                // A provider already enabled is told again when the combined level or flags
                // change; a further session that changes neither just becomes a target.
                if (enabled && (!registration->enabled || level != registration->level ||
                                flags != registration->flags)) {
                    notices.push_back({registration, WMI_ENABLE_EVENTS});
                } else if (!enabled && registration->enabled) {
                    notices.push_back({registration, WMI_DISABLE_EVENTS});
                }
                // Stored before Deliver runs, so a callback that calls EnableState or Send meets
                // the new state.
                registration->targets = std::move(targets);
                registration->enabled = enabled;
                registration->level = enabled ? level : 0;
                registration->flags = enabled ? flags : 0;
            }
        }
        Deliver(notices);
    } while (g_rescanAgain.load());
}

// Called under mutex_, so it collects notices and calls nobody. If session A was seen with handle
// 7 and now has handle 9, the listener gets a disable and then an enable.
void ProviderRegistry::DiffListener(const std::shared_ptr<Registration>& registration,
                                    const std::vector<std::shared_ptr<SessionLink>>& links,
                                    std::vector<Notice>& notices) {
    std::vector<Registration::SeenSession> now;
    for (const auto& link : links) {
        for (const TraceProviderEnable& provider : link->providers) {
            if (provider.provider != registration->control) continue;
            now.push_back({link->id, link->handle, provider});
            break;
        }
    }
    const auto same = [](const Registration::SeenSession& a, const Registration::SeenSession& b) {
        return a.id == b.id && a.handle == b.handle;
    };
    // Sessions that went away first, so a restarted session reads as "disabled, then enabled".
    for (const auto& old : registration->seen) {
        if (std::none_of(now.begin(), now.end(), [&](const auto& session) { return same(old, session); })) {
            notices.push_back({registration, EVENT_CONTROL_CODE_DISABLE_PROVIDER});
        }
    }
    for (const auto& session : now) {
        const auto old = std::find_if(registration->seen.begin(), registration->seen.end(),
                                      [&](const auto& seen) { return same(seen, session); });
        // Changed settings of a running session give a second enable with no disable before it.
        if (old == registration->seen.end() || old->enable != session.enable) {
            notices.push_back({registration, EVENT_CONTROL_CODE_ENABLE_PROVIDER, session.enable.level,
                               session.enable.matchAnyKeyword, session.enable.matchAllKeyword});
        }
    }
    // Updated before the notices go out: a callback that throws is not told the same thing again.
    registration->seen = std::move(now);
}

// Runs the callbacks in order on the rescanning thread, without mutex_, so that they may call back
// into the registry.
void ProviderRegistry::Deliver(const std::vector<Notice>& notices) {
    for (const Notice& notice : notices) {
        Registration& registration = *notice.registration;
        {
            // Checking `removed` and setting inCallback under one lock leaves Unregister two
            // cases: it sees the callback and waits, or the callback never starts.
            std::unique_lock lock(mutex_);
            if (registration.removed) continue;
            registration.inCallback = true;
            registration.callbackThread = std::this_thread::get_id();
        }
        // Hands the provider its logger handle, the one Send and EnableState accept. The buffer
        // lives for the length of the call.
        EnableRequestBuffer request{sizeof(EnableRequestBuffer), kEnableRequestMagic, kLoggerTag | registration.id};
        std::uint32_t size = sizeof(request);
        try {
            if (registration.listener != nullptr) {
                registration.listener(nullptr, notice.code, notice.level, notice.matchAnyKeyword,
                                      notice.matchAllKeyword, nullptr, registration.context);
            } else if (registration.callback != nullptr) {
                registration.callback(notice.code, registration.context, &size, &request);
            }
        } catch (...) {
            // A callback's failure is its own; the other providers still get their notices.
        }
        {
            // Changed under mutex_, so Unregister cannot miss it between testing its condition and
            // going to sleep.
            std::unique_lock lock(mutex_);
            registration.inCallback = false;
        }
        callbackDone_.notify_all();
    }
}

void ProviderRegistry::UpdateWatches(const std::filesystem::path& folder) {
    // Called under rescanMutex_.
    if (!inotify_ || !g_following.load()) return;
    if (folder != watchedFolder_) {
        RemoveWatches();
        watchedFolder_ = folder;
    }
    // Adding an existing watch again returns it; a folder that came back gets a new one. The parent tells when
    // the session folder appears.
    folderWatch_ = ::inotify_add_watch(inotify_.Get(), folder.c_str(),
                                       IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE |
                                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    // Either mark is -1 when its folder cannot be watched, and RemoveWatches passes over it.
    parentWatch_ = ::inotify_add_watch(inotify_.Get(), folder.parent_path().c_str(),
                                       IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
}

// Removing a mark makes the kernel queue IN_IGNORED, which a running WatchLoop answers with one
// more rescan.
void ProviderRegistry::RemoveWatches() {
    // Called under rescanMutex_.
    if (folderWatch_ >= 0) ::inotify_rm_watch(inotify_.Get(), folderWatch_);
    if (parentWatch_ >= 0) ::inotify_rm_watch(inotify_.Get(), parentWatch_);
    folderWatch_ = parentWatch_ = -1;
    watchedFolder_.clear();
}

// Does nothing while a watcher exists, so Add can call it for each new registration.
void ProviderRegistry::StartWatcher() {
    std::scoped_lock lock(watcherMutex_);
    if (watcher_.joinable() || !g_following.load()) return;
    UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    UniqueFd stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!inotify || !stop) return;  // providers still hear of changes made by this process
    {
        // Rescans on other threads use these members under rescanMutex_. The old watch numbers
        // belonged to the previous descriptor and mean nothing to the new one.
        std::scoped_lock rescanLock(rescanMutex_);
        inotify_ = std::move(inotify);
        stopEvent_ = std::move(stop);
        watchedFolder_.clear();
        folderWatch_ = parentWatch_ = -1;
    }
    // Started after both descriptors are in place, because WatchLoop reads them without a lock.
    watcher_ = std::thread([this] { WatchLoop(); });
    platform::detail::OnServiceThreadsEnd([]() noexcept {
        try {
            StopFollowing();
        } catch (...) {
            // A lock that cannot be taken: the watcher is then joined when the registry goes, as before.
        }
    });
}

// `always` is for the destructor, which ends the watcher even if providers are still registered.
void ProviderRegistry::StopWatcher(bool always) {
    std::scoped_lock lock(watcherMutex_);
    if (!watcher_.joinable()) return;
    // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
    // process, hence the detach.
    if (watcher_.get_id() == std::this_thread::get_id()) {
        // From a callback on the watcher: it stays, unless the registry itself goes away.
        if (always) watcher_.detach();
        return;
    }
    if (!always) {
        std::shared_lock registrations(mutex_);
        if (!registrations_.empty()) return;  // registered again meanwhile
    }
    // Joined before the descriptors it polls are closed, and before rescanMutex_ is taken: the
    // watcher may need that mutex to finish its last rescan.
    EndWatcherThread();
    std::scoped_lock rescanLock(rescanMutex_);
    inotify_.Reset();
    stopEvent_.Reset();
    watchedFolder_.clear();
    folderWatch_ = parentWatch_ = -1;
}

// The eventfd stays readable once written, so a watcher busy with a rescan finds the request at
// its next poll. The join lasts until that rescan and its callbacks are done.
void ProviderRegistry::EndWatcherThread() {
    // Called under watcherMutex_, from another thread than the watcher.
    const std::uint64_t one = 1;
    (void)!::write(stopEvent_.Get(), &one, sizeof(one));
    watcher_.join();
}

// Sleeps until the folder changes or a stop is asked for. Its rescans run providers' callbacks on
// this thread.
void ProviderRegistry::WatchLoop() {
    SetCurrentThreadDescription(L"trace: sessions");
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{inotify_.Get(), POLLIN, 0}, {stopEvent_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked first, so a stop does not wait for the queued events to be handled.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        bool changed = false;
        // Reads until the non-blocking descriptor is empty, so a burst of changes ends in one
        // rescan.
        for (;;) {
            const ssize_t got = ::read(inotify_.Get(), buffer, sizeof(buffer));
            if (got <= 0) break;
            for (ssize_t offset = 0; offset < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                const std::string name = event->len > 0 ? std::string(event->name) : std::string();
                // Descriptions, the session folder itself, and lost watches; not the temporary files.
                if (EndsWith(name, kDescriptionSuffix) || name == kSessionFolderName ||
                    (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) != 0) {
                    changed = true;
                }
                // Records vary in length: the 16-byte header is followed by `len` bytes of name
                // with its zero padding, so a record with a `len` of 32 moves the offset by 48.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (changed) Rescan();
    }
}

}  // namespace platform::trace::detail
