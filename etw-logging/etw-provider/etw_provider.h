#pragma once

#include <cstddef>
#include <string>
#include <system_error>

#include "InstallCore/include/Integration/log_site.h"
#include "platform/trace/TraceTypes.h"

// The trace provider: the only place where log messages leave the process. One classic provider per process,
// created by the first log call that passes the thresholds; every message becomes one event of ten fields.
namespace etw_logging::v1 {

class etw_provider;

// What the provider is created from; the same in every program of the system.
struct provider_settings {
    platform::trace::GUID event_class;
    platform::trace::GUID control;
    std::wstring component_name;
};
provider_settings default_provider_settings();

// Keeps the process's provider alive while a message is written. Empty when there is no provider: its creation
// failed (the next lease tries again) or the process is exiting and the provider is gone.
class provider_lease {
public:
    provider_lease() noexcept = default;
    explicit provider_lease(etw_provider* provider) noexcept : provider_(provider) {}
    provider_lease(provider_lease&& other) noexcept : provider_(other.provider_) { other.provider_ = nullptr; }
    provider_lease& operator=(provider_lease&&) = delete;
    provider_lease(const provider_lease&) = delete;
    ~provider_lease();

    etw_provider* get() const noexcept { return provider_; }
    explicit operator bool() const noexcept { return provider_ != nullptr; }

private:
    etw_provider* provider_ = nullptr;
};

// The process's provider, created on first use (a thread-safe one-time construction that a failure leaves
// undone, so a later call tries again).
provider_lease get_provider() noexcept;

// Whether a message written now would go anywhere: a trace session listens or the debugger echo is on. A message
// that would go nowhere need not be formatted.
bool has_listener(const etw_provider& provider) noexcept;

// Writes one message as an event (and as a debugger line when the echo is on). The result is 0 in the system
// category on success; the log call ignores it.
std::error_code pooled_write(etw_provider& provider, const log_site* site, log_level level, const wchar_t* file_name,
                             std::size_t file_name_length, const wchar_t* message,
                             std::size_t message_length) noexcept;

}  // namespace etw_logging::v1
