#include "etw-logging/detail/self_log.h"
#include "platform/process/EnvironmentVariables.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/format.h"
#include "etw-logging/detail/echo_state.h"
#include "etw-logging/detail/global_settings_impl.h"
#include "etw-logging/detail/log_folder.h"
#include "platform/filesystem/OwnFile.h"
#include "platform/process/ProcessInfo.h"
#include "platform/text/TextEncoding.h"
#include "platform/trace/DebugOutput.h"
#include "platform/volume/DirectoryFiles.h"

namespace etw_logging::v1 {
namespace {

// "etw.log" is only ever appended to by every process of the product; one that has grown this large is set
// aside as "etw.log.old" (replacing the previous one) when a process opens it, so the folder stays bounded.
constexpr std::uint64_t self_log_set_aside_bytes = 64ULL << 20;
constexpr char self_log_old_name[] = "etw.log.old";

// Lines longer than this many UTF-16 units would not fit one 65,535-byte write; they stay out of the file.
constexpr std::size_t max_file_line_units = 32767;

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

// The process's handle of "etw.log". Set to closed just before the handle goes at exit, so lines written later
// during exit still reach the other outputs.
class self_log_file {
public:
    ~self_log_file() {
        closed_.store(true);
        std::scoped_lock lock(mutex_);
        file_.Reset();
    }

    void write(const std::wstring& line) noexcept {
        if (closed_.load()) return;
        try {
            const std::vector<std::uint8_t> bytes = platform::WideToUtf16LeBytes(line);
            if (bytes.size() > 2 * max_file_line_units) return;
            std::scoped_lock lock(mutex_);
            if (!tried_) {
                tried_ = true;
                open();
            }
            int error = 0;
            if (file_.Get() >= 0) (void)platform::WriteAll(file_.Get(), bytes.data(), bytes.size(), error);
        } catch (...) {
            // A line that cannot be converted is dropped from the file.
        }
    }

    void reset() noexcept {
        std::scoped_lock lock(mutex_);
        file_.Reset();
        tried_ = false;
    }

private:
    void open() {
        int error = 0;
        const platform::UniqueFd folder =
            platform::OpenOwnedFolder(platform::WideToUtf8(log_folder().path()), error);
        if (folder.Get() < 0) return;
        platform::EntryFacts facts;
        if (platform::StatAt(folder.Get(), self_log_file_name, facts, error) &&
            facts.type == platform::EntryType::File && facts.size >= self_log_set_aside_bytes) {
            (void)platform::RenameAt(folder.Get(), self_log_file_name, folder.Get(), self_log_old_name, error);
        }
        // Every process of the product appends here: only to a regular file of this user, never waiting on what
        // lies at the name.
        file_ = platform::OpenOwnFileAt(folder.Get(), self_log_file_name, O_WRONLY | O_APPEND, 0644, error);
        if (file_.Get() < 0 && (error == EPERM || error == EINVAL || error == ELOOP)) {
            platform::OutputDebugStringW(L"[etw] etw.log is refused: it is not a regular file of this user\n");
        }
    }

    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    bool tried_ = false;
    platform::UniqueFd file_;
};

self_log_file& the_self_log_file() {
    static self_log_file file;
    return file;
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

void vself_log(const std::error_code& error, const log_site* site, va_list arguments) noexcept {
    const bool to_file = internal_logs_enabled.load();
    const bool to_stdout = stdout_echo_enabled.load();
    const bool to_stderr = stderr_enabled();
    const bool to_debugger = echo_enabled_for_message();
    if ((!to_file && !to_stdout && !to_stderr && !to_debugger) || site == nullptr || site->format == nullptr) return;
    try {
        std::wstring message;
        va_list copy;
        va_copy(copy, arguments);
        core_tech::v1::vformat_wide_into(message, site->format, copy);
        va_end(copy);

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
        if (to_file) the_self_log_file().write(line);
        if (to_stdout || to_stderr) {
            const std::string utf8 = platform::WideToUtf8(line);
            if (to_stdout) {
                std::fwrite(utf8.data(), 1, utf8.size(), stdout);
                std::fflush(stdout);
            }
            if (to_stderr) {
                std::fwrite(utf8.data(), 1, utf8.size(), stderr);
                std::fflush(stderr);
            }
        }
    } catch (...) {
        platform::OutputDebugStringW(L"[etw] exception during log formatting");
    }
}

void self_log(const std::error_code& error, const log_site* site, ...) noexcept {
    va_list arguments;
    va_start(arguments, site);
    vself_log(error, site, arguments);
    va_end(arguments);
}

void self_log_exception(std::exception_ptr exception, const log_site* site, ...) noexcept {
    std::error_code error = core_tech::v1::make_generic_error(std::errc::state_not_recoverable);
    if (exception) {
        try {
            std::rethrow_exception(exception);
        } catch (...) {
            error = core_tech::v1::make_error_from_current_exception();
        }
    }
    va_list arguments;
    va_start(arguments, site);
    vself_log(error, site, arguments);
    va_end(arguments);
}

namespace testing {
void reset_self_log_file() noexcept { the_self_log_file().reset(); }
}  // namespace testing

}  // namespace etw_logging::v1
