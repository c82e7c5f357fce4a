/*
 * Turns one type text and one data text into calls on registered code. process_message holds the
 * inbound lock and passes both to route, which chooses a branch by the prefix of the type and runs
 * it inside guarded, so an exception reaching that point becomes invalid_argument. Published
 * messages stay text, while the other kinds are unpacked by response_payload and then read as
 * pairs or as named values. The watched names and the system handler come from state shared with
 * the registering calls, read under registry_mutex_.
 */
#include "roost-sdk/ctp/external_client_impl.h"
#include "roost-sdk/ctp/message_format.h"

#include "Integration/core_log.h"
#include "core_tech/error_report.h"
#include "core_tech/redaction.h"

#include <algorithm>
#include <mutex>

// Routing of the messages the service sends: published messages to topic subscribers (later, as tasks), signals
// and setting changes to event listeners (at once, on the calling thread), system events to the handler.
namespace ctp {
namespace {

constexpr const char* source = "framework_external_client_impl";
constexpr std::wstring_view response_prefix = L"framework.response.";
constexpr std::wstring_view invoke_name = L"framework.response.invoke";
constexpr std::wstring_view signal_name = L"framework.response.signal";
constexpr std::wstring_view setting_change_name = L"framework.response.setting_change";
constexpr std::wstring_view system_event_name = L"framework.response.system_event";
// The name under which listeners receive setting changes. It lacks the response prefix because it
// is used inside the client and is not a message type that route compares against.
constexpr std::wstring_view setting_changed_event = L"framework.setting_changed";
// A payload this long cannot be a list of counted texts the service meant; it is reported, then handled as usual.
constexpr std::size_t large_payload_units = 65535;

bool starts_with(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

std::error_code invalid() { return std::make_error_code(std::errc::invalid_argument); }

// The data text's bytes checked as a response: header, size, then the payload.
std::vector<std::uint8_t> response_payload(std::wstring_view data) {
    std::vector<std::uint8_t> bytes;
    // Throwing is the way out for malformed data in these helpers; guarded turns it into the
    // returned error code.
    if (!detail::bstr_bytes(data, bytes)) throw std::system_error(invalid());
    const detail::message_header header = detail::check_header(bytes);
    const auto payload = detail::check_size(header, bytes);
    // Copies the payload out, so the result does not depend on the local byte buffer.
    return {payload.begin(), payload.end()};
}

std::vector<v1::data_element> elements_of(const std::vector<detail::text_pair>& pairs) {
    std::vector<v1::data_element> elements;
    elements.reserve(pairs.size());
    for (const auto& [name, value] : pairs) elements.push_back({name, value});
    return elements;
}

// The first entry with the key wins if there are duplicates. A missing key raises invalid_data,
// but the caller of route sees invalid_argument, because guarded replaces whatever was thrown.
std::uint32_t system_event_value(const std::vector<std::pair<std::wstring, std::uint32_t>>& values,
                                 std::wstring_view key) {
    for (const auto& [name, value] : values) {
        if (name == key) return value;
    }
    core_tech::v1::throw_error(core_tech::v1::error_location(source, 1427, L"framework", 3, 4),
                               L"system event does not contain " + std::wstring(key),
                               to_error_code(framework_error::invalid_data));
}

void report_large(std::wstring_view data, const wchar_t* text) {
    // The limit itself already counts as large: 65535 units are reported, 65534 are not.
    if (data.size() >= large_payload_units) {
        core_tech::v1::make_errc_error(static_cast<int>(std::errc::file_too_large),
                                       core_tech::v1::error_location(source, 0, L"framework", 3, 4), L"%ls", text);
    }
}

// An error code returned by the body passes through unchanged; only exceptions are reported and
// replaced. The report has to be made inside the catch block, where std::current_exception still
// refers to the exception.
std::error_code guarded(const wchar_t* text, std::uint32_t flags, const std::function<std::error_code()>& body) {
    try {
        return body();
    } catch (...) {
        core_tech::v1::make_error_from_exception(std::current_exception(),
                                                 core_tech::v1::error_location(source, 0, L"framework", flags, 4),
                                                 L"%ls", text);
        return invalid();
    }
}

}  // namespace

std::error_code external_client_impl::process_message(std::wstring_view type_units, std::wstring_view data) {
    // The lock stays held until route returns, so a teardown taking it exclusively waits for
    // running messages, and later ones stop at the flag. Listeners run on this thread, so a
    // callback must not destroy the client: the same thread would then want the mutex exclusively
    // while holding it shared.
    std::shared_lock lock(inbound_mutex_);
    if (inbound_closed_) return invalid();
    return route(type_units, data);
}

std::error_code external_client_impl::route(std::wstring_view type_units, std::wstring_view data) {
    const std::wstring type = detail::from_units(type_units);
    // Without the response prefix, the whole type is the topic and the data is its payload.
    if (!starts_with(type, response_prefix)) {
        return guarded(L"exception processing invoke", 2,
                       [&] { return deliver_to_subscribers(type, detail::from_units(data)); });
    }
    if (starts_with(type, invoke_name)) {
        return guarded(L"exception processing invoke", 2, [&] {
            // The topic starts one character after the 25 of invoke_name, so
            // "framework.response.invoke.abc" gives "abc". The bare name has no separator and is
            // rejected, which also keeps substr from starting past the end.
            if (type.size() < invoke_name.size() + 1) throw std::system_error(invalid());
            return deliver_to_subscribers(std::wstring_view(type).substr(invoke_name.size() + 1),
                                          detail::from_units(data));
        });
    }
    if (starts_with(type, signal_name)) {
        return guarded(L"exception processing signal", 3, [&] {
            report_large(data, L"signal payload is too large");
            const std::wstring name(detail::check_type(type, signal_name));
            const auto pairs = detail::read_pair_list(response_payload(data));
            const auto elements = elements_of(pairs);
            return deliver_to_listeners(name, elements);
        });
    }
    if (starts_with(type, setting_change_name)) {
        return guarded(L"exception processing setting change", 3, [&] { return route_setting_change(type, data); });
    }
    if (starts_with(type, system_event_name)) {
        return guarded(L"exception processing system event", 2, [&] { return route_system_event(type, data); });
    }
    // It carries the response prefix but none of the known names, so it is refused and not treated
    // as a topic.
    return invalid();
}

std::error_code external_client_impl::route_setting_change(std::wstring_view type, std::wstring_view data) {
    report_large(data, L"setting change payload is too large");
    detail::check_type(type, setting_change_name);
    const auto pairs = detail::read_pair_list(response_payload(data));
    bool everything = false;
    std::vector<std::wstring> watched;
    {
        // The names are copied so that the lock is released before any listener runs; otherwise a
        // callback that changes registrations could block on its own thread. With "*" in the list
        // no copy is needed.
        std::shared_lock lock(registry_mutex_);
        everything = std::find(watched_.begin(), watched_.end(), L"*") != watched_.end();
        if (!everything) watched = watched_;
    }
    std::vector<v1::data_element> kept;
    for (const auto& [name, value] : pairs) {
        // With only "a" watched, a message carrying a=1 and b=2 passes on just a=1.
        if (!everything && std::find(watched.begin(), watched.end(), name) == watched.end()) continue;
        kept.push_back({name, value});
        // Some settings hold secrets: their values never reach the log.
        const std::wstring_view shown = core_tech::v1::loggable_value(name, value).substr(0, 64);
        // The log shows at most 64 characters, while the listeners get the value from the message.
        // The lengths are passed because a view need not end in a null character.
        CORE_LOG(6, L"[framework] notifying setting changed '%.*ls' = '%.*ls'", static_cast<int>(name.size()),
                 name.data(), static_cast<int>(shown.size()), shown.data());
    }
    // A message with no watched setting is a success, not an error, and the listeners are not
    // called.
    if (kept.empty()) return {};
    return deliver_to_listeners(setting_changed_event, kept);
}

std::error_code external_client_impl::route_system_event(std::wstring_view type, std::wstring_view data) {
    detail::check_type(type, system_event_name);
    const auto values = detail::read_named_values(response_payload(data));
    for (const auto& [name, value] : values) {
        CORE_LOG(6, L"[framework] notifying system event '%ls' = '%d'", name.c_str(), static_cast<int>(value));
    }
    const std::uint32_t domain = system_event_value(values, L"domain");
    // Held through the handler calls below, so a thread that wants the registry exclusively waits
    // until the handler returns. The handler itself must not make a call that takes this mutex
    // exclusively.
    std::shared_lock lock(registry_mutex_);
    if (domain == 0) {
        // Other control codes in this domain are ignored and still return success. The fields are
        // read before the handler is checked, so a missing one fails the message even when no
        // handler is set.
        if (system_event_value(values, L"ctrl_code") == 14) {
            const auto event_type = static_cast<std::int32_t>(system_event_value(values, L"event_type"));
            // A local record: the handler gets its address and may use it only during the call.
            const v1::session_record session{8, system_event_value(values, L"session_id")};
            if (system_handler_ != nullptr) system_handler_->on_session_change(event_type, &session);
        }
    } else if (domain == 1) {
        if (system_handler_ != nullptr) {
            const std::uint32_t control = system_event_value(values, L"ctrl_code");
            // Only event type 0 is passed on in this domain. Unlike in domain 0, the fields are
            // read only if a handler is set, so without one missing fields go unnoticed.
            if (system_event_value(values, L"event_type") == 0) {
                const std::uint32_t record[4] = {control, control, 0, 0};
                system_handler_->on_domain1_event(record);
            }
        }
    } else if (domain == 3) {
        if (system_handler_ != nullptr) {
            system_handler_->on_domain3_event(static_cast<std::int32_t>(system_event_value(values, L"ctrl_code")),
                                              static_cast<std::int32_t>(system_event_value(values, L"event_type")));
        }
    }
    // Domains other than 0, 1 and 3 also end here, as success without a call.
    return {};
}

}  // namespace ctp
