#include "core_tech/path_helpers.h"

#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "platform/core/LastError.h"
#include "platform/native/Environment.h"
#include "platform/text/AsciiText.h"

#include <cwchar>

namespace core_tech::v1 {
namespace {

std::uint8_t hex_nibble(wchar_t c) {
    const auto byte = static_cast<unsigned char>(c & 0xFF);
    const char upper = (byte >= 'a' && byte <= 'z') ? static_cast<char>(byte - 'a' + 'A') : static_cast<char>(byte);
    if (upper >= '0' && upper <= '9') return static_cast<std::uint8_t>(upper - '0');
    if (upper >= 'A' && upper <= 'F') return static_cast<std::uint8_t>(upper - 'A' + 10);
    return 0;
}

}  // namespace

outcome<std::wstring> expand_environment_strings(platform::TokenHandle token, const wchar_t* text,
                                                 std::size_t length) noexcept {
    try {
        if (text == nullptr || length == 0) return std::wstring();
        const std::wstring source(text, length);  // terminated
        std::wstring result(length, L'\0');
        while (true) {
            platform::SetLastError(0);
            if (platform::ExpandEnvironmentStringsForUserW(token, source.c_str(), result.data(),
                                                           static_cast<platform::DWORD>(result.size()))) {
                result.resize(std::wcslen(result.c_str()));
                return result;
            }
            const platform::DWORD error = platform::GetLastError();
            if (error != platform::ERROR_INSUFFICIENT_BUFFER) {
                return error == 0 ? make_generic_error(std::errc::io_error) : make_win32_error(error);
            }
            result.assign(static_cast<std::size_t>(grow_by_half(result.size())), L'\0');
        }
    } catch (...) {
        return make_error_from_current_exception();
    }
}

std::uint64_t grow_by_half(std::uint64_t size) noexcept { return size <= 1 ? 2 : size * 3 / 2; }

const wchar_t* copy_ascii_to_wide(wchar_t* destination, std::size_t capacity, const char* source,
                                  std::size_t length) noexcept {
    const std::size_t n = capacity < length ? capacity : length;
    if (n == 0 || destination == nullptr || source == nullptr) return L"";
    for (std::size_t i = 0; i < n; ++i) {
        const auto byte = static_cast<unsigned char>(source[i]);
        destination[i] = byte < 0x80 ? static_cast<wchar_t>(byte) : L' ';
    }
    destination[length < capacity ? length : capacity - 1] = L'\0';
    return destination;
}

std::wstring ascii_to_wstring(const char* source, std::size_t length) {
    // One more unit for the terminator, which the string keeps outside its length.
    std::wstring result(length, L'\0');
    if (length > 0) copy_ascii_to_wide(result.data(), length + 1, source, length);
    return result;
}

bool iequals_ascii(const wchar_t* left, std::size_t left_length, const wchar_t* right,
                   std::size_t right_length) noexcept {
    return platform::EqualsIgnoringAsciiCase(std::wstring_view(left, left_length),
                                             std::wstring_view(right, right_length));
}

std::vector<std::wstring_view> split(std::wstring_view text, std::wstring_view separators) {
    std::vector<std::wstring_view> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find_first_of(separators, start);
        const std::size_t stop = end == std::wstring_view::npos ? text.size() : end;
        if (stop > start) parts.push_back(text.substr(start, stop - start));
        if (end == std::wstring_view::npos) break;
        start = end + 1;
    }
    return parts;
}

std::vector<std::wstring_view> split_on_dots(std::wstring_view text) { return split(text, L"."); }

std::uint8_t hex_digit_value(wchar_t high, wchar_t low) noexcept {
    return static_cast<std::uint8_t>(hex_nibble(high) * 16 + hex_nibble(low));
}

}  // namespace core_tech::v1
