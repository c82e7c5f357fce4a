/*
 * Maps exceptions, exception pointers and plain codes to an std::error_code and passes them to
 * report_error with a descriptive text. The public functions collect their arguments into an
 * error_report_source and meet in make_error_report, which formats the message and picks the path
 * by mode. A std::system_error keeps its own code, std::bad_alloc becomes 12, and other exceptions
 * become 4, both in the generic category. With the silent flag the texts are left out and just the
 * mapping remains, which is how make_error_from_current_exception works.
 */
#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <typeinfo>

#include "core_tech/error_report.h"
#include "core_tech/format.h"

namespace core_tech::v1 {

namespace {

constexpr int generic_not_enough_memory = 12;
constexpr int generic_interrupted = 4;
constexpr int unknown_exception_type_names = 8;

// __cxa_demangle returns memory from malloc, so it has to go back through free and not delete.
struct free_deleter {
    void operator()(char* text) const noexcept { std::free(text); }
};

// The readable name of a type; the empty text when the runtime cannot tell.
std::string undecorated_name(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, free_deleter> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status));
    if (status != 0 || !name) return {};
    return name.get();
}

// Accepts null as empty text. Blanking works per byte, so a two-byte UTF-8 character leaves two
// spaces.
std::string ascii_only(const char* text) {
    std::string result = text != nullptr ? text : "";
    for (char& c : result) {
        if (static_cast<unsigned char>(c) >= 0x80) c = ' ';
    }
    return result;
}

std::error_code report_exception(const std::exception& e, const error_location& location,
                                 const error_context_interface* context, const std::wstring& message) noexcept {
    const bool silent = location.has_flag(error_flag_silent);
    std::error_code code;
    std::wstring text;
    // The casts look at the dynamic type, so an exception caught as std::exception& is still
    // recognised by what was thrown. Classes derived from system_error or bad_alloc take the same
    // branches.
    if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
        code = system->code();
        if (!silent) text = format_wide_flagged(L"<<system_error>> %hs: '%ls'", ascii_only(e.what()).c_str(),
                                                message.c_str());
    } else if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
        code = {generic_not_enough_memory, std::generic_category()};
        if (!silent) text = message;
    } else {
        code = {generic_interrupted, std::generic_category()};
        if (!silent) {
            std::string name;
            try {
                // typeid on a reference to a polymorphic class gives the thrown type, so a
                // std::runtime_error is named as such and not as std::exception. Building the name
                // can run out of memory, which costs the name alone.
                name = undecorated_name(typeid(e));
            } catch (...) {
                // The report goes on without the type's name; the exception itself is reported below.
            }
            text = format_wide_flagged(L"<<exception>> (%hs) '%hs': %ls", name.c_str(), ascii_only(e.what()).c_str(),
                                       message.c_str());
        }
    }
    return report_error(location, text, context, code.value(), code.category());
}

// Called inside a catch-all handler: what the runtime records about an object that is no std::exception. The
// runtime names one type (mangled) and neither the module nor the object, so those print as null.
std::error_code report_unknown_exception(const error_location& location, const error_context_interface* context,
                                         const std::wstring& message) noexcept {
    const std::error_code code{generic_interrupted, std::generic_category()};
    // Skips the formatting, since report_error returns the code at once for a silent location.
    if (location.has_flag(error_flag_silent)) return report_error(location, {}, context, code.value(), code.category());
    // The format below has one "%hs" for each of these entries, so the array size and the format
    // must change together. Just the first entry can be filled; the rest stay null.
    const char* names[unknown_exception_type_names] = {};
    // The runtime answers for the exception now being handled, so this works only while the catch
    // handler of the caller is active.
    if (const std::type_info* type = abi::__cxa_current_exception_type()) names[0] = type->name();
    const std::wstring text = format_wide_flagged(
        L"<<unknown exception>> @ module = 0x%p object = 0x%p: [%hs][%hs][%hs][%hs][%hs][%hs][%hs][%hs] (%ls)",
        static_cast<const void*>(nullptr), static_cast<const void*>(nullptr), names[0], names[1], names[2], names[3],
        names[4], names[5], names[6], names[7], message.c_str());
    return report_error(location, text, context, code.value(), code.category());
}

std::error_code report_exception_pointer(std::exception_ptr pointer, const error_location& location,
                                         const error_context_interface* context,
                                         const std::wstring& message) noexcept {
    // A thrown exception pointer is unwrapped to the exception it holds, as often as it nests.
    for (;;) {
        // A null pointer, whether passed in or found nested, is reported as std::bad_exception and
        // so gives code 4. Rethrowing a null pointer is not allowed, hence the test on every pass.
        if (!pointer) return report_exception(std::bad_exception(), location, context, message);
        try {
            std::rethrow_exception(pointer);
        } catch (const std::exception& e) {
            return report_exception(e, location, context, message);
        } catch (const std::exception_ptr& inner) {
            // The outer exception stays alive until this handler ends, so inner is still valid
            // while it is copied. A pointer holding a pointer to a runtime_error takes two passes:
            // the first unwraps, the second reports.
            pointer = inner;
        } catch (...) {
            return report_unknown_exception(location, context, message);
        }
    }
}

}  // namespace

std::error_code make_error_report(error_report_mode mode, const error_report_source& source,
                                  const error_location& location, const error_context_interface* context,
                                  const wchar_t* format, va_list args) noexcept {
    std::wstring message;
    // A silent location or a null format leaves the message empty and args unread. Otherwise args
    // is consumed here, so the caller may only end it afterwards.
    if (!location.has_flag(error_flag_silent) && format != nullptr) message = vformat_wide(format, args);
    switch (mode) {
        case error_report_mode::exception:
            // A missing exception is still reported, as std::bad_exception, so the caller gets a
            // non-zero code.
            if (source.exception != nullptr) return report_exception(*source.exception, location, context, message);
            return report_exception(std::bad_exception(), location, context, message);
        case error_report_mode::exception_pointer:
            return report_exception_pointer(source.pointer, location, context, message);
        case error_report_mode::error_code:
        // Unknown modes are handled as plain codes.
        default:
            return report_error(location, message, context, source.code.value(), source.code.category());
    }
}

std::error_code make_error(std::error_code code, const error_location& location, const wchar_t* format,
                           ...) noexcept {
    va_list args;
    va_start(args, format);
    error_report_source source;
    source.code = code;
    // The result is kept in a local so that va_end runs before the return; every va_start needs
    // its va_end in the same function.
    const std::error_code result =
        make_error_report(error_report_mode::error_code, source, location, nullptr, format, args);
    va_end(args);
    return result;
}

std::error_code make_errc_error(int errc, const error_location& location, const wchar_t* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    error_report_source source;
    source.code = {errc, std::generic_category()};
    const std::error_code result =
        make_error_report(error_report_mode::error_code, source, location, nullptr, format, args);
    va_end(args);
    return result;
}

// Takes a started va_list, which the caller must also end, and passes on a context where the
// variadic functions here pass null.
std::error_code wrap_error_code(std::error_code code, const error_context_interface* context,
                                const error_location& location, const wchar_t* format, va_list args) noexcept {
    error_report_source source;
    source.code = code;
    return make_error_report(error_report_mode::error_code, source, location, context, format, args);
}

std::error_code make_error_from_exception(std::exception_ptr exception, const error_location& location,
                                          const wchar_t* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    error_report_source source;
    source.pointer = std::move(exception);
    const std::error_code result =
        make_error_report(error_report_mode::exception_pointer, source, location, nullptr, format, args);
    va_end(args);
    return result;
}

// Gives the code of the exception being handled without logging it or calling the sink. Inside a
// handler for std::bad_alloc the result is 12; outside any handler the pointer is null and the
// result is 4.
std::error_code make_error_from_current_exception() noexcept {
    static constexpr error_location silent{"report_error", 0, nullptr, error_flag_silent, error_level_default};
    return make_error_from_exception(std::current_exception(), silent, L"");
}

}  // namespace core_tech::v1
