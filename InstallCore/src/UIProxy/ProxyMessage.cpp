/*
 * Builds and reads the byte form of pipe messages. Build and BuildScriptCall write the kind, the
 * text in UTF-8 and a closing NUL into one buffer; DecodeText goes the other way through
 * TextBytes. Whether text belongs to a kind depends on the direction, so both ends must agree on
 * it.
 */
#include "InstallCore/src/UIProxy/ProxyMessage.h"

#include "InstallCore/src/UIProxy/ScriptCommandPayload.h"
#include "Integration/core_log.h"
#include "platform/text/TextEncoding.h"
#include "platform/text/Utf8Codec.h"

#include <cstring>
#include <string_view>

namespace InstallCore {

// The direction is needed because numbers are shared: 2 is a bare exit to the host, but a script
// message with text to the installer.
bool ProxyMessage::CarriesText(std::uint8_t kind, Direction direction) noexcept {
    if (direction == Direction::ToHost) return kind == kInvokeScriptAsync || kind == kEnableClose;
    return kind == kScriptNotify;
}

ProxyMessage ProxyMessage::Build(std::uint8_t kind, std::wstring_view text, Direction direction) {
    ProxyMessage message;
    message.kind = kind;
    if (!CarriesText(kind, direction)) {
        message.bytes.push_back(kind);
        return message;
    }
    // Without a NUL, find gives npos and substr keeps the whole text.
    text = text.substr(0, text.find(L'\0'));
    // Enough for text in ASCII, which page messages are, in one allocation.
    message.bytes.reserve(text.size() + 2);
    // Kind 4 with "true" becomes six bytes: 4, the four letters, 0.
    message.bytes.push_back(kind);
    AppendUtf8(text, message.bytes);
    message.bytes.push_back(0);
    return message;
}

ProxyMessage ProxyMessage::BuildScriptCall(const wchar_t* function, const wchar_t* const* arguments, unsigned count) {
    ProxyMessage message;
    message.kind = kInvokeScriptAsync;
    message.bytes.push_back(kInvokeScriptAsync);
    ScriptCommandPayload::AppendUtf8(function, arguments, count, message.bytes);
    message.bytes.push_back(0);
    return message;
}

std::wstring ProxyMessage::DecodeText(const MoveVector<unsigned char>& bytes) {
    if (bytes.size() <= 1) {
        CORE_LOG(4, L"Invalid payload");
        return {};
    }
    // The bytes 2, 'h', 'i', 0 give "hi". The bytes 2, 0 give empty text without a log line, since
    // they do have a payload.
    std::wstring text = platform::Utf8ToWide(TextBytes(bytes));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

std::string_view ProxyMessage::TextBytes(const MoveVector<unsigned char>& bytes) noexcept {
    if (bytes.size() <= 1) return {};
    // The view points into the message, closing NUL included, and is valid only while those bytes
    // stay unchanged.
    return std::string_view(reinterpret_cast<const char*>(bytes.data()) + 1, bytes.size() - 1);
}

void ProxyMessage::AppendUtf8(std::wstring_view text, MoveVector<unsigned char>& bytes) {
    const std::size_t start = bytes.size();
    // ASCII, which page messages are, is the same characters in either form.
    std::uint32_t high = 0;
    // The OR stays below 0x80 only if every character does: 0x61 with 0xE9 gives 0xE9, which takes
    // the longer way.
    for (const wchar_t c : text) high |= static_cast<std::uint32_t>(c);
    if (high < 0x80) {
        bytes.resize(start + text.size());
        unsigned char* out = bytes.data() + start;
        for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
        return;
    }
    // Otherwise sized first, then written through a pointer: a push per byte costs more than the second pass.
    std::size_t size = 0;
    char encoded[4];
    for (std::size_t pos = 0; pos < text.size();) {
        if (static_cast<std::uint32_t>(text[pos]) < 0x80) {
            ++size;
            ++pos;
        } else {
            // A surrogate pair held in two wide characters is joined, as the platform's conversion does.
            size += platform::EncodeUtf8(platform::NextWideCharacter(text.data(), text.size(), pos), encoded);
        }
    }
    // Both passes must decode alike, or the writes would not fit the size: "aé" counts 1 + 2 = 3
    // bytes, added behind what the buffer already holds.
    bytes.resize(start + size);
    unsigned char* out = bytes.data() + start;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto unit = static_cast<std::uint32_t>(text[pos]);
        if (unit < 0x80) {
            *out++ = static_cast<unsigned char>(unit);
            ++pos;
            continue;
        }
        const std::size_t length =
            platform::EncodeUtf8(platform::NextWideCharacter(text.data(), text.size(), pos), encoded);
        std::memcpy(out, encoded, length);
        out += length;
    }
}

}  // namespace InstallCore
