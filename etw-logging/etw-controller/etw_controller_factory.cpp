#include <exception>
#include <new>

#include "etw-logging/detail/self_log.h"
#include "etw-logging/etw-controller/etw_controller.h"
#include "etw-logging/etw-controller/etw_controller_impl.h"

namespace etw_logging::v1 {

namespace detail {

std::unique_ptr<etw_controller> make_etw_controller(const session_settings* settings,
                                                    const controller_identity& identity) {
    try {
        const session_settings chosen = settings != nullptr ? *settings : default_session_settings();
        return std::make_unique<etw_controller_impl>(chosen, identity);
    } catch (...) {
        self_log_exception(std::current_exception(), ETW_SELF_LOG_SITE(__LINE__, L"[etw] failed to create instance"));
        return nullptr;
    }
}

}  // namespace detail

std::unique_ptr<etw_controller> make_etw_controller(const session_settings* settings) {
    return detail::make_etw_controller(settings, detail::current_identity());
}

}  // namespace etw_logging::v1
