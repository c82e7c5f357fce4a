/*
 * Starts, controls and stops event tracing sessions and switches their providers on or off.
 * start_trace checks the settings, builds the property block, starts the session and then applies
 * the provider list; if a session of that name already runs, it attaches to it instead. After
 * either path the settings own the session's properties, and each provider entry holds its own
 * result. Sessions are addressed by handle or by name, and the public functions that return an
 * outcome turn exceptions into error codes.
 */
#include "core_tech/etw_session.h"

#include "core_tech/dynamic_api.h"
#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "platform/text/TextEncoding.h"

#include <cstring>
#include <string>

namespace core_tech::v1 {
namespace {

using platform::trace::EVENT_TRACE_PROPERTIES_V2;

constexpr std::uint32_t control_wnode_flags = 0x00800000;
constexpr std::uint32_t increment_request_flags = 0x00020000;
constexpr std::uint32_t mode_circular = 0x02;
constexpr std::uint32_t mode_new_file = 0x08;
constexpr std::uint32_t mode_preallocate = 0x20;

using nt_trace_control_fn = platform::NTSTATUS (*)(std::uint32_t function_code, void* in_buffer,
                                                   std::uint32_t in_length, void* out_buffer,
                                                   std::uint32_t out_length, std::uint32_t* return_length);

// Checks run in order and the first failure decides the code. The name limits and the file size
// limit are exclusive, while a buffer size equal to its limit passes. An empty log file name is
// accepted here.
std::error_code validate(const trace_settings& settings) noexcept {
    if (settings.session_name.empty()) return make_generic_error(22);
    if (settings.session_name.size() >= trace_name_limit || settings.log_file_name.size() >= trace_name_limit) {
        return make_generic_error(38);
    }
    if (settings.buffer_size_kb > trace_buffer_size_limit_kb) return make_generic_error(22);
    if (settings.maximum_file_size_mb >= trace_file_size_limit_mb) return make_generic_error(27);
    // These three modes need a file size. Together they form the mask 0x2A, so a mode of 0x02 with
    // size 0 gives 129, while a mode with none of these bits may leave the size at 0.
    if (settings.maximum_file_size_mb == 0 &&
        (settings.log_file_mode & (mode_circular | mode_new_file | mode_preallocate)) != 0) {
        return make_generic_error(129);
    }
    return success_code();
}

// A session that already runs: take its properties and enable the providers on it (disabled entries skipped).
outcome<std::uint64_t> attach(trace_settings& settings, std::unique_ptr<trace_properties> queried) {
    // Ownership moves first; the handle must then be read through settings, because queried is
    // empty after the move.
    settings.properties = std::move(queried);
    const std::uint64_t handle = settings.properties->session_handle();
    enable_trace_providers(true, handle, settings.providers, settings.provider_count);
    return handle;
}

}  // namespace

outcome<std::uint64_t> start_trace(trace_settings& settings) noexcept {
    try {
        if (std::error_code invalid = validate(settings)) return invalid;
        // A folder that cannot be made does not stop the start; its error is dropped.
        if (settings.create_log_folder) (void)create_trace_log_folder(settings.log_file_name);

        const trace_session_id by_name = trace_session_id::from_name(settings.session_name);
        // With a before_start callback, a running session must be found before the callback runs.
        // The session is attached to, so properties and providers are updated, yet the caller gets
        // ERROR_ALREADY_EXISTS and the callback is not called. Without a callback, the same
        // situation ends in success further down.
        if (settings.before_start) {
            outcome<std::unique_ptr<trace_properties>> running = query_trace_properties(by_name);
            if (running) {
                (void)attach(settings, std::move(running).value());
                return make_win32_error(platform::ERROR_ALREADY_EXISTS);
            }
        }

        outcome<std::unique_ptr<trace_properties>> built = make_trace_properties(settings);
        // The block is built before the callback, so a failure here returns without having run it.
        if (!built) return std::move(built).error_record();
        if (settings.before_start) settings.before_start();

        const std::wstring name(settings.session_name);
        platform::trace::TRACEHANDLE handle = 0;
        const platform::DWORD result = platform::trace::StartTraceW(&handle, name.c_str(), built.value()->properties());
        if (result == platform::ERROR_SUCCESS) {
            settings.properties = std::move(built).value();
            // Passing false sends an explicit disable for entries that are not enabled, whereas
            // attach leaves those alone. The handle is read from the block, where StartTraceW
            // stored it.
            enable_trace_providers(false, settings.properties->session_handle(), settings.providers,
                                   settings.provider_count);
            return handle;
        }
        if (result == platform::ERROR_ALREADY_EXISTS) {
            // The session may have stopped between the two calls, in which case the error of the
            // query is returned.
            outcome<std::unique_ptr<trace_properties>> running = query_trace_properties(by_name);
            if (!running) return std::move(running).error_record();
            return attach(settings, std::move(running).value());
        }
        return make_win32_error(result);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<std::uint64_t> control_trace(const trace_session_id& id, std::uint32_t control_code) noexcept {
    try {
        // Incrementing the file goes through a different system call, which makes its own check
        // for an empty id.
        if (control_code == trace_control_increment_file) return increment_trace_file(id);
        if (id.kind == trace_session_id::kind_type::none) return make_generic_error(22);
        // This block has no room behind it for the session and file names. ControlTraceW may
        // therefore answer ERROR_MORE_DATA, which is accepted below because just the handle is
        // wanted.
        EVENT_TRACE_PROPERTIES_V2 block{};
        block.Wnode.BufferSize = sizeof(block);
        block.Wnode.Flags = control_wnode_flags;
        block.V2Control = 2;
        platform::DWORD result;
        if (id.kind == trace_session_id::kind_type::handle) {
            result = platform::trace::ControlTraceW(id.handle, nullptr, &block, control_code);
        } else {
            const std::wstring name(id.name);
            result = platform::trace::ControlTraceW(0, name.c_str(), &block, control_code);
        }
        if (result == platform::ERROR_SUCCESS || result == platform::ERROR_MORE_DATA) {
            return std::uint64_t{block.Wnode.HistoricalContext};
        }
        return make_win32_error(result);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

std::error_code stop_trace(const trace_session_id& id) noexcept {
    return control_trace(id, trace_control_stop).error();
}

outcome<std::uint64_t> increment_trace_file(const trace_session_id& id) noexcept {
    try {
        const auto control = reinterpret_cast<nt_trace_control_fn>(
            detail::dynamic_api_table.entries[detail::api_index(detail::api_id::NtTraceControl)].function);
        // The function is looked up at run time; a null entry gives 40 before the id is even
        // examined.
        if (control == nullptr) return make_generic_error(40);
        if (id.kind == trace_session_id::kind_type::none) return make_generic_error(22);
        platform::trace::TRACE_INCREMENT_FILE_REQUEST request{};
        request.Size = sizeof(request);
        request.Flags = increment_request_flags;
        // Declared outside the branch because the request keeps a bare pointer into it until the
        // control call returns.
        std::u16string name;
        if (id.kind == trace_session_id::kind_type::handle) {
            request.SessionHandle = id.handle;
        } else {
            if (id.name.size() >= trace_increment_name_limit) return make_generic_error(132);
            name = platform::WideToUtf16(id.name);
            // Characters above U+FFFF take two units; the counted length must still fit 16 bits.
            if (name.size() * 2 > 0xFFFF) return make_generic_error(132);
            request.NameLength = request.NameMaximumLength = static_cast<std::uint16_t>(name.size() * 2);
            request.NameBuffer = reinterpret_cast<std::uintptr_t>(name.data());
        }
        std::uint32_t returned = 0;
        const platform::NTSTATUS status =
            control(platform::trace::kTraceControlIncrementFile, &request, sizeof(request), &request,
                    sizeof(request), &returned);
        // Negative statuses are warnings and errors; success and informational ones are zero or
        // above.
        if (status < 0) return make_ntstatus_error(status);
        return std::uint64_t{request.SessionHandle};
    } catch (...) {
        return make_error_from_current_exception();
    }
}

// Works through the whole list even when an entry fails, and returns how many entries ended with
// result 0. Skipped entries count as well: with one enabled, one skipped and one failing, the
// result is 2.
std::size_t enable_trace_providers(bool skip_disabled, std::uint64_t session_handle, trace_provider* entries,
                                   std::size_t count) noexcept {
    std::size_t succeeded = 0;
    for (std::size_t i = 0; i < count; ++i) {
        trace_provider& entry = entries[i];
        if (!entry.enable && skip_disabled) {
            entry.result = success_code();
        } else if (session_handle == 0) {
            // Without a session, each entry that is not skipped gets 22 and no system call is
            // made.
            entry.result = make_generic_error(22);
        } else {
            const platform::DWORD status = platform::trace::EnableTraceEx2(
                session_handle, &entry.provider,
                entry.enable ? platform::trace::EVENT_CONTROL_CODE_ENABLE : platform::trace::EVENT_CONTROL_CODE_DISABLE,
                entry.level, entry.match_any_keyword, entry.match_all_keyword, entry.timeout, nullptr);
            entry.result = make_win32_error(status);
        }
        if (entry.result.value() == 0) ++succeeded;
    }
    return succeeded;
}

}  // namespace core_tech::v1
