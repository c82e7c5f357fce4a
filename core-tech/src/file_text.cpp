#include "core_tech/file_helpers.h"

#include "core_tech/dynamic_api.h"
#include "core_tech/error_category.h"
#include "core_tech/error_report.h"

#include <cstdio>
#include <cwchar>

namespace core_tech::v1 {

outcome<std::string> to_utf8(std::wstring_view text) noexcept {
    try {
        if (text.empty()) return std::string();
        const auto convert = detail::api_function<detail::api_id::RtlUnicodeToUTF8N>();
        if (convert == nullptr) return make_ntstatus_error(platform::STATUS_NOT_IMPLEMENTED);
        if (text.size() * sizeof(wchar_t) > 0xFFFFFFFFu) return make_generic_error(std::errc::value_too_large);
        const auto source_bytes = static_cast<std::uint32_t>(text.size() * sizeof(wchar_t));
        std::uint32_t size = 0;
        platform::NTSTATUS status = convert(nullptr, 0, &size, text.data(), source_bytes);
        if (status != 0 && size == 0) return make_ntstatus_error(status);
        std::string result(size, '\0');
        std::uint32_t written = 0;
        status = convert(result.data(), size, &written, text.data(), source_bytes);
        if (status != 0 && status != platform::STATUS_SOME_NOT_MAPPED) return make_ntstatus_error(status);
        result.resize(written);
        return result;
    } catch (...) {
        return make_error_from_current_exception();
    }
}

void guid_to_wstring(const platform::GUID& guid, wchar_t (&output)[38]) noexcept {
    wchar_t text[39];
    std::swprintf(text, 39, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    for (std::size_t i = 0; i < 38; ++i) output[i] = text[i];
}

void guid_to_string(const platform::GUID& guid, char (&output)[38]) noexcept {
    wchar_t wide[38];
    guid_to_wstring(guid, wide);
    for (std::size_t i = 0; i < 38; ++i) output[i] = static_cast<char>(wide[i] & 0x7F);
}

outcome<std::uint16_t> parse_u16(std::string_view text) noexcept {
    std::size_t position = 0;
    std::uint32_t value = 0;
    bool overflow = false;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
        if (!overflow) {
            value = value * 10 + static_cast<std::uint32_t>(text[position] - '0');
            overflow = value > 0xFFFF;
        }
        ++position;
    }
    if (position == 0) return make_generic_error(std::errc::invalid_argument);
    if (overflow) return make_generic_error(std::errc::result_out_of_range);
    if (position != text.size()) return make_generic_error(std::errc::bad_message);
    return static_cast<std::uint16_t>(value);
}

}  // namespace core_tech::v1
