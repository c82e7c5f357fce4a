#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core_tech/outcome.h"
#include "platform/com/Guid.h"
#include "platform/trace/TraceSession.h"

// The session controller: owns the product's trace session on behalf of one process. It starts the session (or
// attaches to the one another process runs), restarts it when it is stopped behind its back, rolls it over, flushes,
// stops and re-levels it, and keeps the log folder pruned. The session outlives the controller and the process.
namespace etw_logging::v1 {

class global_settings;
class monitor;
class monitor_sink;

inline constexpr std::uint8_t legacy_mode_decide = 0;
inline constexpr std::uint8_t legacy_mode_legacy = 1;
inline constexpr std::uint8_t legacy_mode_not_legacy = 2;

struct session_settings {
    std::wstring session_name;
    platform::GUID session_guid{};
    std::vector<platform::GUID> providers;
    std::uint32_t maximum_file_size_mb = 0;
    std::uint32_t buffer_size_kb = 0;
    std::uint32_t log_file_mode = 0;
    std::wstring log_folder;
    std::wstring log_file_name;
    std::uint8_t provider_level = 0;
    std::uint32_t backup_count_limit = 0;
    std::uint64_t total_size_limit = 0;  // bytes
    std::uint32_t prune_interval_s = 0;
    bool watch_log_folder = false;
    bool watch_providers = false;
    bool fixed_settings = false;
    bool prune_without_elevation = false;
    std::uint8_t legacy_mode = legacy_mode_decide;
    const global_settings* settings = nullptr;  // not owned; null: the controller makes its own
    monitor* session_monitor = nullptr;         // not owned; null: the controller decides
    monitor_sink* event_sink = nullptr;         // not owned; receives a copy of every monitor event
};

// The library defaults, with the process's log folder.
session_settings default_session_settings();

class etw_controller {
public:
    virtual ~etw_controller() = default;
    // True when the session runs, false when it does not exist.
    virtual core_tech::v1::outcome<bool> query() = 0;
    // True when a new session was started (and in legacy mode); false when attached to an unchanged running
    // session, when a stop was requested, and when starting failed (only the diagnostic log says why).
    virtual core_tech::v1::outcome<bool> start() = 0;
    virtual core_tech::v1::outcome<bool> stop() = 0;
    virtual core_tech::v1::outcome<bool> flush_or_increment(bool increment) = 0;
    virtual core_tech::v1::outcome<bool> update(std::uint8_t level) = 0;
    virtual std::uint8_t level() const = 0;
    virtual std::error_code request_prune() = 0;
    virtual bool has_session() const = 0;
    virtual void wait_pending() = 0;
    virtual void drain() = 0;
};

// Null when the controller cannot be made (the diagnostic log says why); null settings: the library defaults.
// A log folder that is a symbolic link or belongs to another user is refused: no controller.
std::unique_ptr<etw_controller> make_etw_controller(const session_settings* settings);
// The same, and for a null answer the cause in `refusal` (the log folder's errno: ELOOP or EPERM for a refused
// folder, ENOSPC for one that could not be made on a full disk); empty when the cause has no error code.
std::unique_ptr<etw_controller> make_etw_controller(const session_settings* settings, std::error_code& refusal);

namespace detail {

// Who the process is, as far as the controller cares.
struct controller_identity {
    bool is_system = false;
    bool is_admin = false;
};
// The identity of the running process: system never (no program of this system runs as a service), admin = root.
controller_identity current_identity() noexcept;

// For tests: a controller that takes the given identity instead of the process's.
std::unique_ptr<etw_controller> make_etw_controller(const session_settings* settings,
                                                    const controller_identity& identity,
                                                    std::error_code* refusal = nullptr);

// The registry overrides (U = unbounded, S = size limit, F = file size of the global settings).
void apply_registry_overrides(session_settings& settings, std::uint32_t caller_buffer_size_kb,
                              const global_settings& global);

// What the sessions this process starts keep of other users' records: the size limit (raised to 32 MiB as for
// the folder) else 64 MiB, in as many files of the configured file size as that takes, else 4 files; 1,000 records
// a second per user. The unbounded switch lifts none of it: it is for root's own records.
platform::trace::TraceForeignLimits foreign_sender_limits(const global_settings& global);

}  // namespace detail

}  // namespace etw_logging::v1
