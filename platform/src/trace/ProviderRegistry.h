#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/UniqueFd.h"
#include "platform/trace/TraceEventRegistration.h"
#include "platform/trace/TraceProvider.h"
#include "platform/trace/TraceSession.h"

// The process-wide table of registered providers and of the sessions they send to (contract in TraceProvider.h).
namespace platform::trace::detail {

// The request buffer a control callback receives; GetTraceLoggerHandle reads it.
struct EnableRequestBuffer {
    std::uint32_t BufferSize;
    std::uint32_t Magic;
    TRACEHANDLE HistoricalContext;  // the logger handle, where the system's WNODE_HEADER keeps it
};
inline constexpr std::uint32_t kEnableRequestMagic = 0x51524551;  // "QERQ"

class ProviderRegistry {
public:
    // Created on first use and destroyed at exit (the watcher thread is joined then); null from then on.
    static ProviderRegistry* Instance();
    // Rescans at once when this process has a registry: sessions changed by this process reach its providers
    // before the change call returns.
    static void NotifySessionsChanged();
    // Ends the watch of other processes' session changes for the rest of the process (TraceProvider.h).
    static void StopFollowing();

    ~ProviderRegistry();
    ProviderRegistry(const ProviderRegistry&) = delete;
    ProviderRegistry& operator=(const ProviderRegistry&) = delete;

    DWORD Register(WMIDPREQUEST callback, void* context, const GUID& controlGuid, TRACEHANDLE& registration);
    // A listening registration told per session (TraceEventRegistration.h).
    DWORD RegisterListener(PENABLECALLBACK callback, void* context, const GUID& providerGuid,
                           TRACEHANDLE& registration);
    DWORD Unregister(TRACEHANDLE registration);
    bool EnableState(TRACEHANDLE logger, std::uint8_t& level, std::uint32_t& flags);
    DWORD Send(TRACEHANDLE logger, const EVENT_TRACE_HEADER& header);

    // Re-reads the session folder and tells the providers what changed.
    void Rescan();

private:
    struct SessionLink;
    struct Registration;
    struct Notice {
        std::shared_ptr<Registration> registration;
        std::uint32_t code;
        std::uint8_t level = 0;
        std::uint64_t matchAnyKeyword = 0;
        std::uint64_t matchAllKeyword = 0;
    };

    DWORD Add(std::shared_ptr<Registration> registration, TRACEHANDLE& handle);
    // Listener notices for one registration from the sessions now linked; updates what it has seen.
    static void DiffListener(const std::shared_ptr<Registration>& registration,
                             const std::vector<std::shared_ptr<SessionLink>>& links, std::vector<Notice>& notices);

    ProviderRegistry();
    void StartWatcher();
    // Ends the watcher thread when no provider is registered, or always (at exit).
    void StopWatcher(bool always);
    void EndWatcherThread();
    void WatchLoop();
    void UpdateWatches(const std::filesystem::path& folder);
    void RemoveWatches();
    std::vector<std::shared_ptr<SessionLink>> ReadSessions(const std::filesystem::path& folder);
    void Deliver(const std::vector<Notice>& notices);
    std::shared_ptr<Registration> FindLocked(std::uint32_t id) const;

    // Registrations and links: shared for senders and queries, exclusive for changes.
    mutable std::shared_mutex mutex_;
    std::vector<std::shared_ptr<Registration>> registrations_;
    std::vector<std::shared_ptr<SessionLink>> sessions_;
    std::uint32_t nextId_ = 1;

    // One rescan at a time, so notices for a registration arrive in order and never concurrently.
    std::mutex rescanMutex_;
    std::condition_variable_any callbackDone_;

    std::mutex watcherMutex_;
    std::thread watcher_;
    UniqueFd inotify_;
    UniqueFd stopEvent_;
    std::filesystem::path watchedFolder_;
    int folderWatch_ = -1;
    int parentWatch_ = -1;
};

}  // namespace platform::trace::detail
