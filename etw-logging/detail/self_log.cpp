#include "etw-logging/detail/self_log.h"
#include "platform/EnvironmentVariables.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core_tech/format.h"
#include "etw-logging/detail/echo_state.h"
#include "platform/DebugOutput.h"
#include "platform/ProcessInfo.h"
#include "platform/TextEncoding.h"

namespace etw_logging::v1 {
namespace {

bool stderr_enabled() noexcept {
    const auto value = platform::ReadEnvironmentVariable(self_log_variable);
    return value && !value->empty() && *value != "0";
}

const char* last_component(const char* path) noexcept {
    if (path == nullptr) return "";
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') name = p + 1;
    }
    return name;
}

}  // namespace

void format_iso8601_utc_into(char (&text)[25], long long time) noexcept {
    long long milliseconds = time / 10000;
    long long days = milliseconds / 86400000;
    long long rest = milliseconds % 86400000;
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    if (year < 0 || year > 9999) {
        std::memcpy(text, "0000-00-00T00:00:00.000Z", 25);
        return;
    }
    std::memcpy(text, "0000-00-00T00:00:00.000Z", 25);
    auto digits = [&text](std::size_t end, long long value) {
        for (std::size_t i = end; value > 0; --i, value /= 10) text[i] = static_cast<char>('0' + value % 10);
    };
    digits(3, year);
    digits(6, month);
    digits(9, day);
    digits(12, rest / 3600000);
    digits(15, rest / 60000 % 60);
    digits(18, rest / 1000 % 60);
    digits(22, rest % 1000);
}

void self_log(const std::error_code& error, const log_site* site, ...) noexcept {
    const bool to_stderr = stderr_enabled();
    const bool to_debugger = echo_enabled_for_message();
    if ((!to_stderr && !to_debugger) || site == nullptr || site->format == nullptr) return;
    try {
        std::wstring message;
        va_list arguments;
        va_start(arguments, site);
        core_tech::v1::vformat_wide_into(message, site->format, arguments);
        va_end(arguments);

        char time[25];
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        format_iso8601_utc_into(time, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100);
        const std::wstring image = platform::Utf8ToWide(platform::CurrentExecutablePath().native());

        std::wstring line;
        line.reserve(2048);
        core_tech::v1::append_format_wide_flagged(line, L"[%hs]['%ls'(0x%x)][%x:%x:%x (0x%llx)][%hs:%d]", time,
                                                  image.c_str(), 0u, 0u, platform::CurrentProcessId(),
                                                  platform::CurrentThreadId(), 0ull,
                                                  last_component(site->source_file), site->line);
        if (error.value() != 0) {
            const std::string text = error.message();
            core_tech::v1::append_format_wide_flagged(line, L"[%hs:%x] %ls (%hs)\n", error.category().name(),
                                                      static_cast<unsigned>(error.value()), message.c_str(),
                                                      text.c_str());
        } else {
            core_tech::v1::append_format_wide_flagged(line, L" %ls\n", message.c_str());
        }
        if (to_debugger) platform::OutputDebugStringW(line.c_str());
        if (to_stderr) {
            const std::string utf8 = platform::WideToUtf8(line);
            std::fwrite(utf8.data(), 1, utf8.size(), stderr);
            std::fflush(stderr);
        }
    } catch (...) {
        platform::OutputDebugStringW(L"[etw] exception during log formatting");
    }
}

}  // namespace etw_logging::v1
