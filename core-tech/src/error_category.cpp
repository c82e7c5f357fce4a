/*
 * Turns numeric error codes from several sources into text and supplies the single category object
 * for each source. Categories are compared by address, so the accessors return the same static
 * object on every call. Some categories hand a value on to another: WMI falls back to win32, win32
 * passes wrapped statuses to ntstatus, and ntstatus passes wrapped system codes back to win32.
 * That last step strips the upper 16 bits, so the two cannot call each other endlessly.
 */
#include "core_tech/error_category.h"

#include "message_tables.h"
#include "platform/core/LastError.h"

#include <cerrno>
#include <string>

namespace core_tech::v1 {
namespace {

// Looks the value up as unsigned, since codes with the top bit set arrive as negative ints. The
// fallback is used when the module has no text for the code.
std::string message_or(detail::message_module module, int value, const char* fallback) {
    auto text = detail::format_message(module, static_cast<std::uint32_t>(value));
    return text.has_value() ? std::move(*text) : std::string(fallback);
}

class winhttp_error_category_t final : public error_category {
public:
    constexpr winhttp_error_category_t() noexcept : error_category("winhttp") {}
    std::string message(int value) const override {
        return message_or(detail::message_module::winhttp, value, "unknown");
    }
};

class bin_json_error_category_t final : public error_category {
public:
    constexpr bin_json_error_category_t() noexcept : error_category("bin_json") {}
    std::string message(int value) const override {
        switch (value) {
            case 1: return "invalid type";
            case 2: return "data corrupted";
            case 3: return "not supported";
            default: return "unknown";
        }
    }
};

class time_utils_error_category_t final : public error_category {
public:
    constexpr time_utils_error_category_t() noexcept : error_category("time_utils") {}
    std::string message(int value) const override {
        static constexpr const char* texts[] = {
            "date must include at least 'yyyy-MM-dd'",
            "date part must be in format 'yyyy-MM-dd'",
            "date year is not numeric",
            "date month is not numeric",
            "date day is not numeric",
            "incomplete date, expected 'yyyy-MM-ddTHH:mm:ss'",
            "date must be in format 'yyyy-MM-ddTHH:mm:ss'",
            "time hour is not numeric",
            "time minute is not numeric",
            "time second is not numeric",
            "time millisecond is not numeric",
        };
        // Codes start at 1, so 1 selects the first text and 11 the last; 0, 12 and negative values
        // give "unknown". The order of the texts is therefore part of the code's meaning.
        if (value >= 1 && value <= static_cast<int>(std::size(texts))) return texts[value - 1];
        return "unknown";
    }
};

class reg_error_condition_category_t final : public error_category {
public:
    constexpr reg_error_condition_category_t() noexcept : error_category("registry error") {}
    std::string message(int value) const override {
        switch (value) {
            case 0: return "none";
            case 1: return "not_found";
            case 2: return "deleted";
            default: return "invalid";
        }
    }
    // Called by the standard library when an error_code is compared with a registry condition. A
    // deleted key (0xC000017C) satisfies both not_found and deleted, whereas 0xC0000034 satisfies
    // only not_found, so code that treats the two differently must test for deleted first.
    bool equivalent(const std::error_code& code, int condition) const noexcept override {
        if (code.category() != win32_category() && code.category() != ntstatus_category()) return false;
        const auto value = static_cast<std::uint32_t>(code.value());
        switch (condition) {
            case static_cast<int>(registry_condition::not_found): return value == 0xC0000034u || value == 0xC000017Cu;
            case static_cast<int>(registry_condition::deleted): return value == 0xC000017Cu;
            default: return false;
        }
    }
};

class wbem_error_category_t final : public error_category {
public:
    constexpr wbem_error_category_t() noexcept : error_category("wmi error") {}
    // Values that are not WMI statuses are described as win32 codes, so an unknown one can yield
    // an empty text here.
    std::string message(int value) const override {
        const auto status = static_cast<std::uint32_t>(value);
        if (detail::is_wbem_status(status)) return detail::wbem_message(status);
        return win32_category().message(value);
    }
};

class windows_error_category_t final : public error_category {
public:
    constexpr windows_error_category_t() noexcept : error_category("win32") {}
    std::string message(int value) const override {
        const auto bits = static_cast<std::uint32_t>(value);
        // An NTSTATUS wrapped in an HRESULT.
        if ((bits & 0x10000000u) != 0) return ntstatus_category().message(value);
        const std::uint32_t facility = (bits >> 16) & 0x0FFFu;
        // Separates .NET codes from others that share the facility number. For 0x80131500 the
        // upper half is 0x8013, which gives facility 0x13; bits 27 and 30 are clear, so kind is 0
        // and the .NET table is used. 0xC0131500 has bit 30 set, so kind is 1 and the system table
        // is used. A plain code such as 5 has facility 0 and also goes to the system table.
        const std::uint32_t kind = (bits >> 16) == 0 ? 0u : (bits & 0x08000000u) != 0 ? 1u : (bits >> 30) & 1u;
        if (facility == 0x13 && kind == 0) {
            auto text = detail::dotnet_message(bits);
            return text.has_value() ? std::move(*text) : std::string();
        }
        auto text = detail::format_message(detail::message_module::system, bits);
        // An unknown code yields an empty string, not "unknown"; the ntstatus category relies on
        // this to detect a missing text.
        return text.has_value() ? std::move(*text) : std::string();
    }
};

class nt_error_category_t final : public error_category {
public:
    constexpr nt_error_category_t() noexcept : error_category("ntstatus") {}
    std::string message(int value) const override {
        // A status made from a system error code (facility 7) says what that code says.
        if (const auto bits = static_cast<std::uint32_t>(value); (bits & 0xFFFF0000u) == 0xC0070000u) {
            // 0xC0070005 is looked up as system code 5. Only the low 16 bits are passed, so the
            // win32 category cannot take the value for a wrapped status and send it back here.
            std::string text = win32_category().message(static_cast<int>(bits & 0xFFFFu));
            return text.empty() ? std::string("unknown") : text;
        }
        return message_or(detail::message_module::ntdll, value, "unknown");
    }
};

class cab_error_category_t final : public error_category {
public:
    constexpr cab_error_category_t() noexcept : error_category("cabinet") {}
    std::string message(int value) const override {
        static constexpr const char* texts[] = {
            "FDIERROR_NONE",
            "FDIERROR_CABINET_NOT_FOUND",
            "FDIERROR_NOT_A_CABINET",
            "FDIERROR_UNKNOWN_CABINET_VERSION",
            "FDIERROR_CORRUPT_CABINET",
            "FDIERROR_ALLOC_FAIL",
            "FDIERROR_BAD_COMPR_TYPE",
            "FDIERROR_MDI_FAIL",
            "FDIERROR_TARGET_FILE",
            "FDIERROR_RESERVE_MISMATCH",
            "FDIERROR_WRONG_CABINET",
            "FDIERROR_USER_ABORT",
            "FDIERROR_EOF",
        };
        // Unlike the time texts, these start at 0: 12 gives "FDIERROR_EOF" and 13 gives "unknown".
        if (value >= 0 && value < static_cast<int>(std::size(texts))) return texts[value];
        return "unknown";
    }
};

// Storage that is constant-initialised and never destroyed: a category must stay usable by code that runs during
// exit (log calls from other static destructors).
template <typename T>
union never_destroyed {
    // Being constexpr, it lets the objects below be constinit, so they are usable even by
    // constructors of other static objects.
    constexpr never_destroyed() noexcept : object() {}
    // A union does not destroy its members by itself, so this empty body is what keeps the object
    // alive through exit.
    ~never_destroyed() {}
    T object;
};

// Declared in the order the categories are built in.
constinit never_destroyed<winhttp_error_category_t> winhttp_storage;
constinit never_destroyed<bin_json_error_category_t> bin_json_storage;
constinit never_destroyed<time_utils_error_category_t> time_utils_storage;
constinit never_destroyed<reg_error_condition_category_t> registry_storage;
constinit never_destroyed<wbem_error_category_t> wbem_storage;
constinit never_destroyed<windows_error_category_t> win32_storage;
constinit never_destroyed<nt_error_category_t> nt_storage;
constinit never_destroyed<cab_error_category_t> cabinet_storage;

}  // namespace

// The reference stays valid for the whole run, so error codes may hold on to it.
const std::error_category& winhttp_category() noexcept { return winhttp_storage.object; }
const std::error_category& bin_json_category() noexcept { return bin_json_storage.object; }
const std::error_category& time_utils_category() noexcept { return time_utils_storage.object; }
const std::error_category& registry_error_category() noexcept { return registry_storage.object; }
const std::error_category& wmi_error_category() noexcept { return wbem_storage.object; }
const std::error_category& win32_category() noexcept { return win32_storage.object; }
const std::error_category& ntstatus_category() noexcept { return nt_storage.object; }
const std::error_category& cabinet_category() noexcept { return cabinet_storage.object; }

// Builds the condition in the registry category, so that a comparison with an error_code reaches
// equivalent above.
std::error_condition make_error_condition(registry_condition condition) noexcept {
    return {static_cast<int>(condition), registry_error_category()};
}

// Must be called before anything else can change the thread's last error. The Win32 error wins:
// with error 5 and a nonzero status, the result is win32 code 5. When both are 0 the result is
// still an error, so a failed call is never reported as success.
std::error_code make_error_from_last_error() noexcept {
    if (const platform::DWORD error = platform::GetLastError(); error != 0) return make_win32_error(error);
    if (const platform::NTSTATUS status = platform::GetLastNtStatus(); status != 0) return make_ntstatus_error(status);
    return make_generic_error(101);
}

}  // namespace core_tech::v1
