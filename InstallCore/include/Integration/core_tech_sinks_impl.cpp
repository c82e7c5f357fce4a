#include <atomic>
#include <cstdint>
#include <string>

#include "InstallCore/src/Utility/Atomic.h"
#include "Integration/core_log.h"
#include "core_tech/fail_fast.h"
#include "core_tech/sinks.h"
#include "platform/core/Debugger.h"

namespace {

// Set by the first assertion of the process and never cleared: later assertions are not logged.
std::atomic<std::uint8_t> g_assertion_in_progress{0};

const char* text_or_empty(const char* text) noexcept { return text != nullptr ? text : ""; }

constexpr char sinks_source[] = "core_tech_sinks_impl";
constexpr log_site assert_site{L"core_assert_handler: [%d] %hs %hs %d %hs", sinks_source, "", 53};
constexpr log_site report_site{L"core_report_error_ex: %hs - info: %hs %hs %d %hs - %ls", sinks_source, "", 108};
constexpr log_site report_exception_site{L"Exception in core_report_error_ex", sinks_source, "", 112};

}  // namespace

[[noreturn]] void core_assert_handler(const core_tech::v1::assertion_record* record, int kind) {
    if (platform::IsDebuggerPresent()) platform::DebugBreak();
    if (TestAndSetFlag(g_assertion_in_progress) == 0) {
        const core_tech::v1::assertion_record empty{nullptr, nullptr, nullptr, 0};
        const core_tech::v1::assertion_record& failed = record != nullptr ? *record : empty;
        CORE_LOG_AT(&assert_site, log_level_critical, kind, text_or_empty(failed.source_file),
                    text_or_empty(failed.function), failed.line, text_or_empty(failed.expression));
    }
    core_tech::v1::fail_fast();
}

void core_report_error_ex(const std::error_code& error, const core_tech::v1::error_location& location,
                          const std::wstring& message) noexcept {
    if (error.value() == 0) return;
    if (!log_level_enabled(log_level_critical)) return;
    try {
        const std::string text = error.category().message(error.value());
        // The location's format slot is always empty here; it is printed as an empty text.
        core_log(&report_site, log_level_critical, text.c_str(), text_or_empty(location.source_file),
                 text_or_empty(location.function), location.line, "", message.c_str());
    } catch (...) {
        CORE_LOG_AT(&report_exception_site, log_level_error);
    }
}
