/*
 * Opens a process by id and hands the descriptor out only after checking that it refers to a
 * process. The object's type name is queried from the open descriptor and looked up in a table of
 * known names. Failures to open, to query or to match come back as error outcomes.
 */
#include "core_tech/process_open.h"

#include "core_tech/error_category.h"
#include "core_tech/fail_fast.h"
#include "core_tech/object_query.h"
#include "platform/core/LastError.h"
#include "platform/native/ProcessQuery.h"

#include <cstring>

namespace core_tech::v1 {
namespace {

struct type_row {
    std::string_view name;
    handle_type type;
};
constexpr type_row type_rows[] = {
    {"File", handle_type::file},         {"Process", handle_type::process},
    {"Thread", handle_type::thread},     {"Key", handle_type::key},
    {"Token", handle_type::token},       {"Event", handle_type::event},
    {"Job", handle_type::job},           {"IoCompletion", handle_type::io_completion},
    {"Directory", handle_type::directory}, {"SymbolicLink", handle_type::symbolic_link},
};

}  // namespace

handle_type handle_type_from_name(std::string_view name) noexcept {
    // The comparison is exact and case-sensitive; a name missing from the table gives unknown.
    for (const type_row& row : type_rows) {
        if (row.name == name) return row.type;
    }
    return handle_type::unknown;
}

namespace detail {

// Takes ownership of the handle and gives it back only on success. On the error paths it is
// destroyed with the parameter.
outcome<platform::UniqueFd> require_process_handle(platform::UniqueFd handle) noexcept {
    const auto type_name = query_object_type_name(handle.Get());
    if (!type_name) {
        outcome_error_type error = type_name.error_record();
        error.add_context("open_process_safe", "unknown handle type");
        return error;
    }
    // strnlen stops at the buffer's end, so a name that fills the buffer without a terminator is
    // not read past it.
    const std::string_view name(type_name->text, ::strnlen(type_name->text, sizeof(type_name->text)));
    if (handle_type_from_name(name) == handle_type::process) return handle;
    outcome_error_type error(make_generic_error(std::errc::illegal_byte_sequence));
    error.add_context("actual type", name);
    return error;
}

}  // namespace detail

outcome<platform::UniqueFd> open_process_safe(std::uint32_t process_id, std::uint32_t process_access_rights,
                                              handle_behaviour behaviour) noexcept {
    // Clears the last error so that a code left by earlier work cannot be reported as the reason
    // for this failure.
    platform::SetLastError(0);
    platform::UniqueFd handle(
        platform::OpenProcess(process_access_rights, behaviour == handle_behaviour::inheritable, process_id));
    if (!handle.IsValid()) return make_win32_error(platform::GetLastError());
    return detail::require_process_handle(std::move(handle));
}

void fail_fast_on_terminate() noexcept { fail_fast(); }

}  // namespace core_tech::v1
