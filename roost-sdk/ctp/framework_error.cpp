/*
 * Gives the client's result codes their texts and translates errors of other categories into those
 * codes. to_framework_error tests for success first, then picks a table by the category of the
 * error, and whatever finds no match there is reported and becomes unknown. The category has to be
 * settled before the number is read, because the same number can mean different things in two
 * categories.
 */
#include "roost-sdk/ctp/framework_error.h"

#include "core_tech/error_category.h"
#include "core_tech/error_report.h"

namespace ctp {

const char* framework_err_category::name() const noexcept { return "ctpframework"; }

std::string framework_err_category::message(int code) const {
    // The failure codes are negative as int, so the cast is what makes the labels match:
    // invalid_argument arrives as -2147483645 and becomes 0x80000003.
    switch (static_cast<std::uint32_t>(code)) {
        case 0x00000000u: return "success";
        case 0x80000000u: return "failed with an exception";
        case 0x80000001u: return "failed with an unknown exception";
        case 0x80000002u: return "the number of supplied arguments is invalid";
        case 0x80000003u: return "one or more of the supplied arguments is invalid";
        case 0x80000004u: return "function is not implemented";
        case 0x80000005u: return "the module is not ready to service the request";
        case 0x80000006u: return "the requested object was not found";
        case 0x80000007u: return "a data value is invalid";
        case 0x80000008u: return "out of range exception";
        case 0x80000009u: return "the requested component is not available";
        case 0x8000000Au: return "access denied/needs admin rights";
        case 0x8000000Bu: return "version mismatch";
        case 0x8000000Cu: return "external function failed";
        case 0x8000000Du: return "out of memory";
        case 0x8000000Eu: return "operation timed out";
        case 0x8000000Fu: return "symlink detected where it is not allowed";
        case 0x7FFFFFFFu: return "unknown error code";
        default: return "(unrecognized error)";
    }
}

const std::error_category& framework_category() noexcept {
    // Error categories compare by address, so the check in to_framework_error works only while all
    // codes share this one instance. The static is built on first use, which the language makes
    // thread-safe.
    static const framework_err_category instance;
    return instance;
}

namespace detail {

std::int32_t to_framework_error(std::error_code error) noexcept {
    const int value = error.value();
    // Zero counts as success in any category, so this comes before the category is looked at.
    if (value == 0) return framework_error::success;
    if (error.category() == framework_category()) {
        // The client's own codes pass through unchanged, even ones without a text. Only unknown
        // falls through, so that it is reported below before it is returned again.
        if (value != framework_error::unknown) return value;
    } else if (error.category() == std::generic_category()) {
        if (value == static_cast<int>(std::errc::not_enough_memory)) return framework_error::out_of_memory;
        if (value == static_cast<int>(std::errc::invalid_argument)) return framework_error::invalid_argument;
        if (value == static_cast<int>(std::errc::timed_out)) return framework_error::timed_out;
    } else if (error.category() == core_tech::v1::win32_category()) {
        // The labels are full HRESULT values, so 0x80070005 becomes access_denied, while a bare 5
        // matches nothing and ends as unknown. 0x8000000B is out_of_range here, although the same
        // number is version_mismatch in the client's own category.
        switch (static_cast<std::uint32_t>(value)) {
            case 0x8000000Bu: return framework_error::out_of_range;
            case 0x80004001u: return framework_error::not_implemented;
            case 0x80004005u: return framework_error::exception;
            case 0x8000FFFFu: return framework_error::unknown_exception;
            case 0x80070001u: return framework_error::not_found;
            case 0x80070005u: return framework_error::access_denied;
            case 0x8007000Eu: return framework_error::out_of_memory;
            case 0x80070015u: return framework_error::not_ready;
            case 0x80070057u: return framework_error::invalid_argument;
            case 0x800705B4u: return framework_error::timed_out;
            default: break;
        }
    }
    core_tech::v1::make_error(error, CORE_ERROR_LOCATION(L"framework", 3, 6),
                              L"mapping non-framework error to framework_error::unknown");
    return framework_error::unknown;
}

}  // namespace detail
}  // namespace ctp
