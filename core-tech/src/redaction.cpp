#include "core_tech/redaction.h"

#include "platform/text/AsciiText.h"

namespace core_tech::v1 {
namespace {

// Case-insensitive search for an ASCII lower-case needle.
bool contains_lowered(std::wstring_view text, std::wstring_view needle) noexcept {
    if (needle.size() > text.size()) return false;
    for (std::size_t start = 0; start + needle.size() <= text.size(); ++start) {
        std::size_t i = 0;
        while (i < needle.size() && platform::FoldAscii(text[start + i]) == needle[i]) {
            ++i;
        }
        if (i == needle.size()) return true;
    }
    return false;
}

}  // namespace

bool is_sensitive_name(std::wstring_view name) noexcept {
    return contains_lowered(name, L"cloudcfg.cache:") || contains_lowered(name, L"oobe");
}

std::wstring_view loggable_value(std::wstring_view name, std::wstring_view value) noexcept {
    return is_sensitive_name(name) ? redacted_text : value;
}

}  // namespace core_tech::v1
