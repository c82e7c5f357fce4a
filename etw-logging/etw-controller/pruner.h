#pragma once

#include <cstdint>
#include <string_view>

// Keeps the log folder within its limits: by total size for the rolling files of the new-file layout, by count
// for the backups of the single-file layout.
namespace etw_logging::v1::detail {

// Other values are accepted by migrate (nothing happens) and answered 4 by request_prune.
enum class prune_mode : std::uint8_t { by_count = 0, by_size = 1 };

// request_prune's answers.
inline constexpr std::uint32_t prune_scheduled = 0;
inline constexpr std::uint32_t prune_too_soon = 1;
inline constexpr std::uint32_t prune_still_running = 2;
inline constexpr std::uint32_t prune_done_elsewhere = 3;
inline constexpr std::uint32_t prune_bad_mode = 4;

class pruner {
public:
    virtual ~pruner() = default;
    // Blocks until the running prune and compression tasks have finished.
    virtual void wait_pending() = 0;
    // Asks both tasks to stop, then waits for them.
    virtual void stop() = 0;
    // Converts the folder to the mode's layout; `path` is the session's log file name (the name template for
    // by_size). Synchronous.
    virtual void migrate(prune_mode mode, std::wstring_view path) = 0;
    // Starts the background compression and schedules a prune; does no file work itself.
    virtual std::uint32_t request_prune(prune_mode mode) = 0;
};

}  // namespace etw_logging::v1::detail
