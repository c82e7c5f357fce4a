#pragma once

// Watches, for the session controller, two things and reports them to sinks: enable and disable notices for a list
// of trace providers (so the controller learns when another session enables or disables one of them), and files
// added to or removed from the log folder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core_tech/outcome.h"
#include "platform/com/Guid.h"

namespace etw_logging::v1 {

class monitor_sink {
public:
    virtual ~monitor_sink() = default;
    // Called for every per-session notice about a watched provider (is_enabled: 1 enable, 0 disable).
    virtual void on_provider_event(const platform::GUID& provider, std::uint32_t is_enabled, std::uint8_t level,
                                   std::uint64_t match_any_keyword, std::uint64_t match_all_keyword) = 0;
    // directory: the watched folder in the directory monitor's form (ends in a separator); file_name: relative to
    // it, not NUL-terminated; created: true for a file that appeared, false for one that disappeared.
    virtual void on_file_event(std::wstring_view directory, std::wstring_view file_name, bool created) = 0;
};

inline constexpr int monitor_watch_providers = 0x1;
inline constexpr int monitor_watch_folder = 0x2;

class monitor {
public:
    virtual ~monitor() = default;
    // flags: monitor_watch_providers and/or monitor_watch_folder (other bits ignored); enable starts the selected
    // watches (a running one is left running), false stops them. Returns the state flags that hold afterwards.
    virtual int start(int flags, bool enable) noexcept = 0;
    // add: appends the sink unless present; false: removes it when present, keeping the others' order.
    // Sinks are called with the monitor's state lock shared: they must not call start or add_sink.
    virtual void add_sink(monitor_sink* sink, bool add) noexcept = 0;
};

struct monitor_creation_record {
    const platform::GUID* providers = nullptr;   // owned by the caller; must outlive the monitor
    std::size_t provider_count = 0;
    std::wstring log_folder;
};

// Both watches off, no sinks. An exception of the creation comes back as the error.
core_tech::v1::outcome<std::unique_ptr<monitor>> make_monitor(monitor_creation_record record) noexcept;

}  // namespace etw_logging::v1
