/*
 * Converts text between encodings and into plain values. The two encoding functions report bad
 * arguments inside the returned text, while the two parsers return false and write their output
 * only on success.
 */
#include "XmlUpdater/Engine/Conversions.h"

#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "platform/text/TextEncoding.h"

#include <cerrno>
#include <cwchar>
#include <limits>
#include <string_view>

namespace XMLUpdater::v3 {

std::wstring str_to_wstr(const char* bytes, std::ptrdiff_t count) {
    // The count is tested before the pointer, so a null pointer with count 0 gives empty text, not
    // an error text.
    if (count == 0) return {};
    if (count < 0) return L"[str_to_wstr failed: String too long!]";
    if (bytes == nullptr) return L"[MultiByteToWideChar failed: (87) Invalid parameter]";
    return platform::Utf8ToWide(std::string_view(bytes, static_cast<std::size_t>(count)));
}

std::string wstr_to_str(const wchar_t* text, std::ptrdiff_t count) {
    if (count == 0) return {};
    if (count < 0) return "[wstr_to_str failed: String too long!]";
    if (text == nullptr) return "[WideCharToMultiByte failed: (87) Invalid parameter]";
    return platform::WideToUtf8(std::wstring_view(text, static_cast<std::size_t>(count)));
}

bool TryParseBool(const std::wstring& text, bool& value) {
    if (text == L"TRUE") {
        value = true;
        return true;
    }
    if (text == L"FALSE") {
        value = false;
        return true;
    }
    XMLUPDATER_LOG(1, L"Conversions", L"XMLUpdater::v3::TryParseBool", L"Unable to convert string %s to bool",
                   text.c_str());
    return false;
}

bool TryParseInt(const std::wstring& text, std::int32_t& value) {
    if (text.empty()) return false;
    const wchar_t* begin = text.c_str();
    wchar_t* end = nullptr;
    // wcstoll sets errno on overflow but does not clear it on success; a stale ERANGE would reject
    // a good number.
    errno = 0;
    const long long number = std::wcstoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;
    // Refuses trailing text: "12x" stops after 2 of 3 characters. An embedded null ends the parse
    // early and fails the same way.
    if (static_cast<std::size_t>(end - begin) != text.size()) return false;
    // long long has at least 64 bits, so 2147483648 parses without ERANGE and is refused only
    // here.
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    value = static_cast<std::int32_t>(number);
    return true;
}

}  // namespace XMLUpdater::v3
