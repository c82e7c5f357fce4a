/*
 * Makes the controller and turns a throwing constructor into a null pointer. The two public
 * functions pass the identity of the running process to the one maker that takes an identity,
 * which copies the settings, builds the object and, on an exception, hands out the error code and
 * logs the failure.
 */
#include <exception>
#include <new>
#include <system_error>

#include "etw-logging/detail/self_log.h"
#include "etw-logging/etw-controller/etw_controller.h"
#include "etw-logging/etw-controller/etw_controller_impl.h"

namespace etw_logging::v1 {

namespace detail {
namespace {

// Only a std::system_error carries a code: a refused log folder comes out as its errno, a
// bad_alloc as an empty code.
std::error_code error_code_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        return error.code();
    } catch (...) {
        return {};
    }
}

}  // namespace

std::unique_ptr<etw_controller> make_etw_controller(const session_settings* settings,
                                                    const controller_identity& identity, std::error_code* refusal) {
    if (refusal != nullptr) refusal->clear();
    try {
        // Kept inside the try, because copying the strings or building the defaults can throw as
        // well.
        const session_settings chosen = settings != nullptr ? *settings : default_session_settings();
        return std::make_unique<etw_controller_impl>(chosen, identity);
    } catch (...) {
        if (refusal != nullptr) *refusal = error_code_of(std::current_exception());
        self_log_exception(std::current_exception(), ETW_SELF_LOG_SITE(__LINE__, L"[etw] failed to create instance"));
        return nullptr;
    }
}

}  // namespace detail

std::unique_ptr<etw_controller> make_etw_controller(const session_settings* settings) {
    return detail::make_etw_controller(settings, detail::current_identity());
}

std::unique_ptr<etw_controller> make_etw_controller(const session_settings* settings, std::error_code& refusal) {
    return detail::make_etw_controller(settings, detail::current_identity(), &refusal);
}

}  // namespace etw_logging::v1
