#include "InstallCore/src/UIProxy/ScriptCommandPayload.h"

#include "Integration/core_log.h"
#include "platform/text/Utf8Codec.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <cwchar>

namespace InstallCore {
namespace {

constexpr wchar_t kFunction[] = L"function";
constexpr wchar_t kParams[] = L"params";

// The pieces of the compact form around the strings.
constexpr std::string_view kOpening = "{\"function\":";
constexpr std::string_view kParamsOpening = ",\"params\":[";

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The serialiser's escapes below 0x80: 'u' means \u00XX, 0 a character written as it is.
constexpr auto kEscapes = [] {
    std::array<char, 0x80> escapes{};
    for (std::size_t c = 0; c < 0x20; ++c) escapes[c] = 'u';
    escapes['\b'] = 'b';
    escapes['\t'] = 't';
    escapes['\n'] = 'n';
    escapes['\f'] = 'f';
    escapes['\r'] = 'r';
    escapes['"'] = '"';
    escapes['\\'] = '\\';
    return escapes;
}();

constexpr std::size_t kMostBytesPerCharacter = 6;
// Past this, a call is counted before it is written, so no room goes unused.
constexpr std::size_t kSinglePassRoom = 16 * 1024;

// The passes over a call's text: one counts its bytes, one writes them into room made for them.
struct ByteCounter {
    std::size_t size = 0;
    void Put(unsigned char) { ++size; }
    void Put(const char*, std::size_t length) { size += length; }
};

struct ByteWriter {
    unsigned char* at;
    void Put(unsigned char byte) { *at++ = byte; }
    void Put(const char* bytes, std::size_t length) {
        std::memcpy(at, bytes, length);
        at += length;
    }
};

template <typename Out>
void PutAscii(std::string_view text, Out& out) {
    out.Put(text.data(), text.size());
}

// A string as the serialiser escapes it, in UTF-8 as the platform encodes wide text (a surrogate pair held in two
// wide characters is joined; the escapes are all ASCII, so none falls inside a pair).
template <typename Out>
void PutString(const wchar_t* text, Out& out) {
    const std::wstring_view value = text != nullptr ? std::wstring_view(text) : std::wstring_view();
    out.Put('"');
    for (std::size_t pos = 0; pos < value.size();) {
        const auto unit = static_cast<std::uint32_t>(value[pos]);
        if (unit >= 0x80) {
            char encoded[4];
            out.Put(encoded,
                    platform::EncodeUtf8(platform::NextWideCharacter(value.data(), value.size(), pos), encoded));
            continue;
        }
        ++pos;
        const char escape = kEscapes[unit];
        if (escape == 0) {
            out.Put(static_cast<unsigned char>(unit));
            continue;
        }
        out.Put('\\');
        out.Put(static_cast<unsigned char>(escape));
        if (escape == 'u') {
            out.Put('0');
            out.Put('0');
            out.Put(static_cast<unsigned char>(kHexDigits[unit >> 4]));
            out.Put(static_cast<unsigned char>(kHexDigits[unit & 0xF]));
        }
    }
    out.Put('"');
}

template <typename Out>
void PutCall(const wchar_t* function, const wchar_t* const* arguments, unsigned count, Out& out) {
    PutAscii(kOpening, out);
    PutString(function, out);
    if (count == 0 || arguments == nullptr) {
        out.Put('}');
        return;
    }
    for (unsigned i = 0; i < count; ++i) {
        PutAscii(i == 0 ? kParamsOpening : std::string_view(","), out);
        PutString(arguments[i], out);
    }
    PutAscii("]}", out);
}

// The bytes that stand for themselves inside a JSON string, in UTF-8 as in the wide text they decode to.
constexpr auto kPlainBytes = [] {
    std::array<bool, 0x100> plain{};
    for (std::size_t byte = 0x20; byte < 0x80; ++byte) plain[byte] = byte != '"' && byte != '\\';
    return plain;
}();

// Room a string's value starts with: most are shorter, and a longer one grows by doubling.
constexpr std::size_t kFirstRoom = 256;

// Reads the JSON string at text[pos] into value and moves pos past it; false for anything ReadCompact leaves to the
// parser. Characters decode as the message's text does, one after another from the string's start.
bool ReadString(std::string_view text, std::size_t& pos, std::wstring& value) {
    if (pos >= text.size() || text[pos] != '"') return false;
    ++pos;
    const std::size_t end = text.size();
    // Written in place: no string has more characters than the text has bytes left, which bounds the room.
    value.resize(std::min(end - pos, kFirstRoom));
    wchar_t* out = value.data();
    wchar_t* limit = out + value.size();
    for (;;) {
        if (out == limit) {
            const auto used = static_cast<std::size_t>(out - value.data());
            value.resize(std::min(used + (end - pos), 2 * used));
            out = value.data() + used;
            limit = value.data() + value.size();
        }
        while (pos < end && out < limit && kPlainBytes[static_cast<unsigned char>(text[pos])]) {
            *out++ = static_cast<wchar_t>(text[pos++]);
        }
        if (pos == end) return false;
        if (out == limit) continue;
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x80) {
            *out++ = static_cast<wchar_t>(platform::DecodeUtf8(text.data(), end, pos));
            continue;
        }
        ++pos;
        if (byte == '"') {
            value.resize(static_cast<std::size_t>(out - value.data()));
            // A text of many short strings must not hold the first room of each.
            if (value.capacity() > 2 * value.size() + 64) value.shrink_to_fit();
            return true;
        }
        // The parser refuses control characters in strings.
        if (byte != '\\' || pos == end) return false;
        wchar_t escaped = 0;
        switch (text[pos++]) {
            case '"': escaped = L'"'; break;
            case '\\': escaped = L'\\'; break;
            case '/': escaped = L'/'; break;
            case 'b': escaped = L'\b'; break;
            case 'f': escaped = L'\f'; break;
            case 'n': escaped = L'\n'; break;
            case 'r': escaped = L'\r'; break;
            case 't': escaped = L'\t'; break;
            case 'u': break;
            default: return false;
        }
        if (escaped != 0) {
            *out++ = escaped;
            continue;
        }
        if (end - pos < 4) return false;
        std::uint32_t code = 0;
        for (int i = 0; i < 4; ++i, ++pos) {
            const char digit = text[pos];
            std::uint32_t nibble = 0;
            if (digit >= '0' && digit <= '9') {
                nibble = static_cast<std::uint32_t>(digit - '0');
            } else if (digit >= 'a' && digit <= 'f') {
                nibble = static_cast<std::uint32_t>(digit - 'a' + 10);
            } else if (digit >= 'A' && digit <= 'F') {
                nibble = static_cast<std::uint32_t>(digit - 'A' + 10);
            } else {
                return false;
            }
            code = (code << 4) | nibble;
        }
        // A NUL cuts the string short and surrogates pair up across escapes: both are the parser's.
        if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return false;
        *out++ = static_cast<wchar_t>(code);
    }
}

bool Consume(std::string_view text, std::size_t& pos, std::string_view expected) {
    if (text.substr(pos, expected.size()) != expected) return false;
    pos += expected.size();
    return true;
}

}  // namespace

ScriptCommandPayload::ScriptCommandPayload(const std::wstring& function, const wchar_t* const* arguments,
                                           unsigned count) {
    SetString(kFunction, function);
    for (unsigned i = 0; i < count && arguments != nullptr; ++i) {
        AppendToArray(kParams, arguments[i] != nullptr ? arguments[i] : L"", L"");
    }
}

std::wstring ScriptCommandPayload::GetFunctionName() const {
    std::wstring name;
    if (!GetString(kFunction, name)) {
        CORE_LOG(4, L"Failed to get script function name");
        name.clear();
    }
    return name;
}

std::vector<std::wstring> ScriptCommandPayload::GetParameters() const {
    std::vector<std::wstring> parameters;
    if (!GetStringArray(kParams, parameters, L"")) {
        CORE_LOG(4, L"Failed to get script parameters");
        parameters.clear();
    }
    return parameters;
}

void ScriptCommandPayload::AppendUtf8(const wchar_t* function, const wchar_t* const* arguments, unsigned count,
                                      MoveVector<unsigned char>& bytes) {
    const std::size_t start = bytes.size();
    std::size_t characters = function != nullptr ? std::wcslen(function) : 0;
    for (unsigned i = 0; i < count && arguments != nullptr; ++i) {
        characters += arguments[i] != nullptr ? std::wcslen(arguments[i]) : 0;
    }
    // A character takes at most six bytes (\u00XX); around them go the two openings, the name's quotes, "]}", and
    // two quotes and a comma for each argument. When that room is small, which it mostly is, it spares the counting
    // pass.
    const std::size_t most = kMostBytesPerCharacter * characters + kOpening.size() + kParamsOpening.size() + 4 +
                             3 * std::size_t{count};
    if (most <= kSinglePassRoom) {
        bytes.resize(start + most);
        ByteWriter writer{bytes.data() + start};
        PutCall(function, arguments, count, writer);
        bytes.resize(static_cast<std::size_t>(writer.at - bytes.data()));
        return;
    }
    ByteCounter counter;
    PutCall(function, arguments, count, counter);
    bytes.resize(start + counter.size);
    ByteWriter writer{bytes.data() + start};
    PutCall(function, arguments, count, writer);
}

bool ScriptCommandPayload::ReadCompact(std::string_view text, std::wstring& function,
                                       std::vector<std::wstring>& parameters) {
    // The message's text ends at its first NUL: decoding never takes a zero byte into a character, and the parser
    // reads a wide text up to its first NUL.
    text = text.substr(0, text.find('\0'));
    parameters.clear();
    std::size_t pos = 0;
    if (!Consume(text, pos, kOpening) || !ReadString(text, pos, function)) return false;
    // Without "params" the document's reading logs a line.
    if (!Consume(text, pos, kParamsOpening)) return false;
    if (!Consume(text, pos, "]")) {
        for (;;) {
            std::wstring parameter;
            if (!ReadString(text, pos, parameter)) return false;
            parameters.push_back(std::move(parameter));
            if (Consume(text, pos, "]")) break;
            if (!Consume(text, pos, ",")) return false;
        }
    }
    return Consume(text, pos, "}") && pos == text.size();
}

}  // namespace InstallCore
