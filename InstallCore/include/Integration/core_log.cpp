#include "Integration/core_log.h"

#include <algorithm>
#include <cstdarg>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "InstallCore/src/Utility/Process/CurrentProcess.h"
#include "core_tech/fail_fast.h"
#include "core_tech/format.h"
#include "core_tech/hybrid_buffer.h"
#include "core_tech/redaction.h"
#include "etw-logging/etw-provider/etw_provider.h"

std::atomic<std::uint8_t> log_threshold{3};
std::atomic<std::int32_t> log_sink_threshold{3};

namespace {

constexpr std::size_t inline_characters = 4096;

// A file name has at most 255 bytes here, so at most 255 characters. Plain storage: ready for log calls made by
// static initialisers and still there for those made by static destructors.
constexpr std::size_t max_process_file_name = 255;
constinit wchar_t g_process_file_name[max_process_file_name + 1] = {};
constinit std::size_t g_process_file_name_length = 0;
constinit std::once_flag g_process_file_name_once;
// Reading the name may log; such a nested call must not wait for the initialisation it is part of.
constinit thread_local bool t_reading_process_file_name = false;

std::wstring_view process_file_name() {
    if (t_reading_process_file_name) return {};
    try {
        std::call_once(g_process_file_name_once, [] {
            struct reading {
                reading() { t_reading_process_file_name = true; }
                ~reading() { t_reading_process_file_name = false; }
            } scope;
            std::wstring name;
            get_process_file_name(name);
            g_process_file_name_length = std::min(name.size(), max_process_file_name);
            name.copy(g_process_file_name, g_process_file_name_length);
        });
    } catch (const std::system_error&) {
        core_tech::v1::fail_fast();
    }
    return {g_process_file_name, g_process_file_name_length};
}

}  // namespace

void log_enable_verbose() noexcept {
    log_threshold.exchange(1);
    log_sink_threshold.exchange(1);
}

void core_log(const log_site* site, unsigned level_value, ...) noexcept {
    const auto level = static_cast<log_level>(level_value);
    if (level != log_level_always && static_cast<int>(level) < log_sink_threshold.load(std::memory_order_relaxed)) {
        return;
    }
    if (site == nullptr || site->format == nullptr) return;
    try {
        const etw_logging::v1::provider_lease provider = etw_logging::v1::get_provider();
        if (!provider || !etw_logging::v1::has_listener(*provider.get())) return;

        core_tech::v1::hybrid_buffer<inline_characters> buffer;
        const wchar_t* text = L"";
        std::size_t length = 0;
        va_list arguments;
        va_start(arguments, level_value);
        va_list again;
        va_copy(again, arguments);
        const int written = core_tech::v1::vformat_wide_counted(buffer.data(), inline_characters, site->format,
                                                                 arguments);
        if (written >= 0 && static_cast<std::size_t>(written) < inline_characters) {
            text = buffer.data();
            length = static_cast<std::size_t>(written);
        } else {
            va_list measure;
            va_copy(measure, again);
            const int needed = core_tech::v1::vformat_wide_counted(nullptr, 0, site->format, measure);
            va_end(measure);
            if (needed >= 0) {
                const std::size_t characters = static_cast<std::size_t>(needed) + 1;
                wchar_t* grown = buffer.reserve(characters * sizeof(wchar_t), std::nothrow);
                if (grown != nullptr && buffer.capacity_elements() >= characters) {
                    const int again_written =
                        core_tech::v1::vformat_wide_counted(grown, characters, site->format, again);
                    if (again_written == needed) {
                        text = grown;
                        length = static_cast<std::size_t>(needed);
                    }
                }
            }
        }
        va_end(again);
        va_end(arguments);

        // A line may carry text from outside (a script's error, a command line): no URL's user information
        // leaves through any line.
        std::wstring shown;
        if (core_tech::v1::may_hold_user_information({text, length})) {
            shown = core_tech::v1::loggable_text({text, length});
            text = shown.c_str();
            length = shown.size();
        }

        const std::wstring_view name = process_file_name();
        etw_logging::v1::pooled_write(*provider.get(), site, level, name.data(), name.size(), text, length);
    } catch (...) {
        // The log call never fails toward its caller; this message is lost.
    }
}
