#include "InstallCore/src/Utility/FileSystem/TextConversion.h"

#include "platform/text/TextEncoding.h"

namespace InstallCore {
namespace {

constexpr wchar_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::wstring Utf8ToWide(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    char32_t value = 0;
    int needed = 0;
    int seen = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (needed == 0) {
            ++i;
            if (byte < 0x80) {
                out.push_back(static_cast<wchar_t>(byte));
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                needed = 1;
                value = byte & 0x1F;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                // E0 would start an overlong form below A0; ED would start an encoded surrogate from A0.
                if (byte == 0xE0) lower = 0xA0;
                if (byte == 0xED) upper = 0x9F;
                needed = 2;
                value = byte & 0x0F;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                // F0 below 90 is overlong; F4 from 90 lies above U+10FFFF.
                if (byte == 0xF0) lower = 0x90;
                if (byte == 0xF4) upper = 0x8F;
                needed = 3;
                value = byte & 0x07;
            } else {
                out.push_back(kReplacement);
            }
            continue;
        }
        if (byte < lower || byte > upper) {
            // The sequence so far is one ill-formed part; this byte starts afresh.
            out.push_back(kReplacement);
            needed = seen = 0;
            value = 0;
            lower = 0x80;
            upper = 0xBF;
            continue;
        }
        ++i;
        lower = 0x80;
        upper = 0xBF;
        value = (value << 6) | (byte & 0x3F);
        if (++seen == needed) {
            out.push_back(static_cast<wchar_t>(value));
            needed = seen = 0;
            value = 0;
        }
    }
    if (needed != 0) out.push_back(kReplacement);
    return out;
}

std::string WideToUtf8(const std::wstring& text) {
    std::wstring checked;
    checked.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<char32_t>(text[i]);
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(static_cast<char32_t>(text[i + 1]))) {
            checked.push_back(text[i]);
            checked.push_back(text[++i]);
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c) || c > 0x10FFFF) {
            checked.push_back(kReplacement);
        } else {
            checked.push_back(text[i]);
        }
    }
    return platform::WideToUtf8(checked);
}

}  // namespace InstallCore
