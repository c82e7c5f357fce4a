/*
 * Turns an error code and a message into a log line and, for real errors, a hand-over to the error
 * sink. report_error does both from one context text and returns the code it was given, so a
 * caller can report and return in one step. Failures on the way, including a throwing sink, are
 * described by describe_current_exception and logged instead of reaching the caller. throw_error
 * reports first and then throws the same code as a std::system_error. The thread's report depth is
 * the shared state that keeps a sink from being entered again by its own reports.
 */
#include "core_tech/error_report.h"

#include <cwchar>
#include <exception>
#include <string>
#include <system_error>

#include "Integration/core_log.h"
#include "core_tech/fail_fast.h"
#include "core_tech/format.h"
#include "core_tech/sinks.h"
#include "platform/text/TextEncoding.h"

namespace core_tech::v1 {

namespace {

constexpr char report_source[] = "report_error";
constexpr assertion_record strict_assertion{"!strict", report_source, "", 154};
constexpr log_site failed_report_site{L"failed to report error '%hs' [0x%x]: '%ls'", report_source, "", 264};

// The choice made here fixes the argument list in report_error: tag if present, then for errors
// the category name, code, message, category text, and an int length with its pointer for "%.*ls".
// Changing a format means changing the matching core_log call.
constexpr const wchar_t* format_for(bool has_error, bool has_tag) noexcept {
    if (!has_error) return has_tag ? L"[%ls] %ls" : L"%ls";
    return has_tag ? L"[%ls][%hs:0x%x] %ls (%hs)%.*ls" : L"[%hs:0x%x] %ls (%hs)%.*ls";
}

// Category texts come from other libraries too: keep them to printable ASCII in the line.
std::string ascii_only(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) c = ' ';
    }
    return text;
}

// Lifts the thread's sink depth for one hand-over, and puts it back even when the sink throws.
class sink_depth_guard {
public:
    // Restores the saved value instead of subtracting one, so the depth ends where it began
    // whatever happened in between. The thread data must outlive the guard.
    explicit sink_depth_guard(thread_local_data* data) noexcept : data_(data), previous_(data->report_depth) {
        data_->report_depth = previous_ + 1;
    }
    ~sink_depth_guard() { data_->report_depth = previous_; }
    sink_depth_guard(const sink_depth_guard&) = delete;
    sink_depth_guard& operator=(const sink_depth_guard&) = delete;

private:
    thread_local_data* data_;
    std::int32_t previous_;
};

// Each wchar_t is judged as a whole code point, so surrogate values are refused even when they
// form a pair. Empty text is valid.
bool is_valid_unicode(const std::wstring& text) noexcept {
    for (const wchar_t c : text) {
        const auto value = static_cast<std::uint32_t>(c);
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    }
    return true;
}

// Text that is not valid Unicode still gives a message: one byte per character, with everything
// beyond ASCII blanked. For example 'a', 0xD800, 'b' becomes "a b".
std::string narrow_message(const std::wstring& message) {
    if (is_valid_unicode(message)) return platform::WideToUtf8(message);
    std::string text;
    text.reserve(message.size());
    for (const wchar_t c : message) text.push_back(static_cast<std::uint32_t>(c) >= 0x80 ? ' ' : static_cast<char>(c));
    return text;
}

}  // namespace

std::error_code report_error(const error_location& location, const std::wstring& message,
                             const error_context_interface* context, int code,
                             const std::error_category& category) noexcept {
    // Silent locations leave before the strict check too, so they produce no log line, no sink
    // call and no assertion.
    if (location.has_flag(error_flag_silent)) return {code, category};
    const bool has_error = code != 0;
    // Under the strict flag, reporting code 0 at level 4 or 5 is a programming error, and
    // assertion_failed ends in a fail-fast.
    if (!has_error && location.has_flag(error_flag_strict) && (location.level == 4 || location.level == 5)) {
        assertion_failed(&strict_assertion, assertion_kind_strict_report);
    }
    const bool to_sink = has_error && !location.has_flag(error_flag_no_sink);
    try {
        const bool to_log = log_level_enabled(location.level);
        // Leaves before the context is formatted when neither output wants it.
        if (!to_sink && !to_log) return {code, category};

        const std::wstring context_text =
            (context != nullptr && !context->entries().empty()) ? format_context_text(context) : std::wstring();

        if (to_log) {
            const log_site site{format_for(has_error, location.tag != nullptr), location.source_file,
                                location.function, location.line};
            if (!has_error) {
                if (location.tag != nullptr) {
                    core_log(&site, location.level, location.tag, message.c_str());
                } else {
                    core_log(&site, location.level, message.c_str());
                }
            } else {
                // These strings are named locals because core_log receives raw pointers into them.
                const std::string name = category.name();
                const std::string text = ascii_only(category.message(code));
                const int context_length = static_cast<int>(context_text.size());
                if (location.tag != nullptr) {
                    core_log(&site, location.level, location.tag, name.c_str(), code, message.c_str(), text.c_str(),
                             context_length, context_text.c_str());
                } else {
                    core_log(&site, location.level, name.c_str(), code, message.c_str(), text.c_str(),
                             context_length, context_text.c_str());
                }
            }
        }

        if (to_sink) {
            thread_local_data* data = get_thread_local_data();
            // A report made from inside the sink on the same thread sees a depth of 1 and is not
            // handed over again, which stops endless recursion. It can still be logged.
            if (data != nullptr && data->report_depth <= 0) {
                const std::wstring sink_text =
                    context_text.empty()
                        ? message
                        : format_wide_flagged(L"%ls%.*ls", message.c_str(), static_cast<int>(context_text.size()),
                                              context_text.c_str());
                sink_depth_guard depth(data);
                core_report_error_ex(std::error_code(code, category), location, sink_text);
            }
        }
    } catch (...) {
        // The function is noexcept, so a failure in formatting, logging or the sink stops here and
        // the caller still gets the original code.
        if (log_level_enabled(log_level_error)) {
            const std::wstring why = describe_current_exception();
            core_log(&failed_report_site, log_level_error, category.name(), code, why.c_str());
        }
    }
    return {code, category};
}

std::wstring describe_current_exception() noexcept {
    try {
        const std::exception_ptr current = std::current_exception();
        if (!current) return L"unknown exception";
        try {
            // Rethrowing lets the handlers sort the exception by type. The system_error handler
            // must precede std::exception, its base, or the code would be lost; code 12 in the
            // generic category prints as [generic:0xc].
            std::rethrow_exception(current);
        } catch (const std::system_error& e) {
            return format_wide(L"'%hs' [%hs:0x%x]", ascii_only(e.what()).c_str(), e.code().category().name(),
                               e.code().value());
        } catch (const std::exception& e) {
            return format_wide(L"'%hs'", ascii_only(e.what()).c_str());
        } catch (...) {
            return L"unknown exception";
        }
    } catch (...) {
        // Building the description failed (no memory): the caller logs an empty description.
        return {};
    }
}

void throw_error(const error_location& location, const std::wstring& message, std::error_code code) {
    // Converted before reporting, so a failed allocation here leaves with nothing reported yet.
    const std::string narrow = narrow_message(message);
    const std::error_code reported = report_error(location, message, nullptr, code.value(), code.category());
    throw std::system_error(reported, narrow);
}

}  // namespace core_tech::v1
