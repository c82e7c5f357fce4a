#pragma once

#include "core_tech/outcome.h"
#include "platform/com/Guid.h"
#include "platform/trace/TraceControl.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

// Trace-session control: start (validate, attach to a running session), query, stop, flush, increment, and
// the enabling of providers on a session. The operations keep no shared state; callers serialise operations on
// one session.
namespace core_tech::v1 {

// Names a session: nothing, a session handle, or a name (a view; need not be zero-terminated).
struct trace_session_id {
    enum class kind_type : std::uint8_t { none = 0, handle = 1, name = 2 };
    kind_type kind = kind_type::none;
    std::uint64_t handle = 0;
    std::wstring_view name;

    static trace_session_id from_handle(std::uint64_t session_handle) noexcept {
        return {kind_type::handle, session_handle, {}};
    }
    static trace_session_id from_name(std::wstring_view session_name) noexcept {
        return {kind_type::name, 0, session_name};
    }
};

// Control codes of control_trace.
inline constexpr std::uint32_t trace_control_query = 0;
inline constexpr std::uint32_t trace_control_stop = 1;
inline constexpr std::uint32_t trace_control_update = 2;
inline constexpr std::uint32_t trace_control_flush = 3;
inline constexpr std::uint32_t trace_control_increment_file = 4;

// One provider to enable (or disable) on a session; enable_trace_providers writes `result`.
struct trace_provider {
    platform::GUID provider{};
    std::uint8_t level = 0;
    std::uint64_t match_any_keyword = 0;
    std::uint64_t match_all_keyword = 0;
    std::uint32_t timeout = 0;
    bool enable = true;
    std::error_code result;
};

// Owner of one properties block (platform::trace::EVENT_TRACE_PROPERTIES_V2 followed by its name areas).
class trace_properties {
public:
    virtual ~trace_properties() = default;
    virtual platform::trace::EVENT_TRACE_PROPERTIES_V2* properties() noexcept = 0;
    virtual std::uint64_t session_handle() const noexcept = 0;
    virtual const platform::GUID* guid() const noexcept = 0;
    virtual std::uint32_t log_file_mode() const noexcept = 0;
    virtual std::uint32_t enable_flags() const noexcept = 0;
    // Views into the block (UTF-16, up to the terminating zero); empty when the block has no such name.
    virtual std::u16string_view log_file_name() const noexcept = 0;
    virtual std::u16string_view session_name() const noexcept = 0;
};

// What a session is started from. start_trace replaces `properties` with the started or attached session's.
struct trace_settings {
    platform::GUID session_guid{};
    std::wstring_view session_name;
    std::wstring_view log_file_name;
    std::uint32_t buffer_size_kb = 0;
    std::uint32_t maximum_file_size_mb = 0;
    std::uint32_t log_file_mode = 0;
    std::uint32_t enable_flags = 0;
    trace_provider* providers = nullptr;
    std::size_t provider_count = 0;
    bool create_log_folder = false;
    // Called after the properties are built and before the session is started; when set, a session that already
    // runs is attached to and reported as error 183.
    std::function<void()> before_start;
    std::unique_ptr<trace_properties> properties;
};

// Limits checked before a start.
inline constexpr std::size_t trace_name_limit = 1024;              // characters; names must be shorter
inline constexpr std::uint32_t trace_buffer_size_limit_kb = 16384;  // inclusive
inline constexpr std::uint32_t trace_file_size_limit_mb = 1048576;  // exclusive
inline constexpr std::size_t trace_query_initial_size = 4232;
inline constexpr std::size_t trace_query_size_limit = 32768;
inline constexpr std::uint32_t trace_query_name_area = 2048;          // bytes, each of the two name areas
inline constexpr std::uint32_t trace_query_logger_name_offset = 2184;
inline constexpr std::size_t trace_increment_name_limit = 32768;      // characters; names must be shorter

outcome<std::uint64_t> start_trace(trace_settings& settings) noexcept;
outcome<std::uint64_t> control_trace(const trace_session_id& id, std::uint32_t control_code) noexcept;
std::error_code stop_trace(const trace_session_id& id) noexcept;
outcome<std::unique_ptr<trace_properties>> query_trace_properties(const trace_session_id& id) noexcept;
// Writes each entry's result; returns how many entries succeeded.
std::size_t enable_trace_providers(bool skip_disabled, std::uint64_t session_handle, trace_provider* entries,
                                   std::size_t count) noexcept;

// Building blocks of the operations above.
outcome<std::unique_ptr<trace_properties>> make_trace_properties(const trace_settings& settings) noexcept;
// The block of a successful growing query (sizes 4232, 6348, ... up to 32768; errc 119 beyond).
outcome<std::unique_ptr<trace_properties>> query_trace_buffer(const trace_session_id& id) noexcept;
outcome<std::uint64_t> increment_trace_file(const trace_session_id& id) noexcept;
std::error_code create_trace_log_folder(std::wstring_view log_file_name) noexcept;
// The final path of the longest existing ancestor, followed by the components that do not exist yet.
std::wstring resolve_final_path(std::wstring_view path);
std::wstring strip_long_path_prefix(std::wstring_view path);

}  // namespace core_tech::v1
