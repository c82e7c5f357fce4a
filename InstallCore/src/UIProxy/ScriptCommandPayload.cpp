#include "InstallCore/src/UIProxy/ScriptCommandPayload.h"

#include "InstallCore/src/UIProxy/ProxyMessage.h"
#include "Integration/core_log.h"

#include <cstdint>
#include <cwchar>

namespace InstallCore {
namespace {

constexpr wchar_t kFunction[] = L"function";
constexpr wchar_t kParams[] = L"params";

// The pieces of the compact form around the strings.
constexpr std::wstring_view kOpening = L"{\"function\":";
constexpr std::wstring_view kParamsOpening = L",\"params\":[";

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The serialiser's escape for a character, or 0 for one written as it is: 'u' means \u00XX.
char EscapeOf(wchar_t c) {
    const auto unit = static_cast<std::uint32_t>(c);
    if (unit == '"') return '"';
    if (unit == '\\') return '\\';
    if (unit >= 0x20) return 0;
    switch (unit) {
        case '\b': return 'b';
        case '\t': return 't';
        case '\n': return 'n';
        case '\f': return 'f';
        case '\r': return 'r';
        default: return 'u';
    }
}

void AppendAscii(std::string_view text, MoveVector<unsigned char>& bytes) {
    bytes.insert(bytes.end(), text.begin(), text.end());
}

void AppendString(const wchar_t* text, MoveVector<unsigned char>& bytes) {
    const std::wstring_view value = text != nullptr ? std::wstring_view(text) : std::wstring_view();
    bytes.push_back('"');
    std::size_t plain = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char escape = EscapeOf(value[i]);
        if (escape == 0) continue;
        // The escapes are all ASCII, so a surrogate pair is never split by one.
        ProxyMessage::AppendUtf8(value.substr(plain, i - plain), bytes);
        bytes.push_back('\\');
        bytes.push_back(static_cast<unsigned char>(escape));
        if (escape == 'u') {
            const auto unit = static_cast<std::uint32_t>(value[i]);
            AppendAscii("00", bytes);
            bytes.push_back(static_cast<unsigned char>(kHexDigits[unit >> 4]));
            bytes.push_back(static_cast<unsigned char>(kHexDigits[unit & 0xF]));
        }
        plain = i + 1;
    }
    ProxyMessage::AppendUtf8(value.substr(plain), bytes);
    bytes.push_back('"');
}

// Reads a JSON string at text[pos] into value and moves pos past it; false for anything ReadCompact leaves to the
// parser.
bool ReadString(std::wstring_view text, std::size_t& pos, std::wstring& value) {
    if (pos >= text.size() || text[pos] != L'"') return false;
    ++pos;
    value.clear();
    for (;;) {
        std::size_t plain = pos;
        while (plain < text.size() && text[plain] != L'"' && text[plain] != L'\\' &&
               static_cast<std::uint32_t>(text[plain]) >= 0x20) {
            ++plain;
        }
        value.append(text.substr(pos, plain - pos));
        pos = plain;
        if (pos >= text.size() || static_cast<std::uint32_t>(text[pos]) < 0x20) return false;
        if (text[pos] == L'"') {
            ++pos;
            return true;
        }
        if (++pos >= text.size()) return false;
        const wchar_t escaped = text[pos++];
        switch (escaped) {
            case L'"': value.push_back(L'"'); continue;
            case L'\\': value.push_back(L'\\'); continue;
            case L'/': value.push_back(L'/'); continue;
            case L'b': value.push_back(L'\b'); continue;
            case L'f': value.push_back(L'\f'); continue;
            case L'n': value.push_back(L'\n'); continue;
            case L'r': value.push_back(L'\r'); continue;
            case L't': value.push_back(L'\t'); continue;
            case L'u': break;
            default: return false;
        }
        if (text.size() - pos < 4) return false;
        std::uint32_t code = 0;
        for (int i = 0; i < 4; ++i, ++pos) {
            const wchar_t digit = text[pos];
            std::uint32_t nibble = 0;
            if (digit >= L'0' && digit <= L'9') {
                nibble = static_cast<std::uint32_t>(digit - L'0');
            } else if (digit >= L'a' && digit <= L'f') {
                nibble = static_cast<std::uint32_t>(digit - L'a' + 10);
            } else if (digit >= L'A' && digit <= L'F') {
                nibble = static_cast<std::uint32_t>(digit - L'A' + 10);
            } else {
                return false;
            }
            code = (code << 4) | nibble;
        }
        // A NUL cuts the string short and surrogates pair up across escapes: both are the parser's.
        if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return false;
        value.push_back(static_cast<wchar_t>(code));
    }
}

bool Consume(std::wstring_view text, std::size_t& pos, std::wstring_view expected) {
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
    std::size_t size = 32 + (function != nullptr ? std::wcslen(function) : 0);
    for (unsigned i = 0; i < count && arguments != nullptr; ++i) {
        size += 3 + (arguments[i] != nullptr ? std::wcslen(arguments[i]) : 0);
    }
    // Room for the usual case, ASCII with a few escapes, in one allocation.
    bytes.reserve(bytes.size() + size + size / 8);
    AppendAscii("{\"function\":", bytes);
    AppendString(function, bytes);
    for (unsigned i = 0; i < count && arguments != nullptr; ++i) {
        AppendAscii(i == 0 ? ",\"params\":[" : ",", bytes);
        AppendString(arguments[i], bytes);
    }
    AppendAscii(count > 0 && arguments != nullptr ? "]}" : "}", bytes);
}

bool ScriptCommandPayload::ReadCompact(std::wstring_view text, std::wstring& function,
                                       std::vector<std::wstring>& parameters) {
    // The parser reads a wide text up to its first NUL.
    text = text.substr(0, text.find(L'\0'));
    parameters.clear();
    std::size_t pos = 0;
    if (!Consume(text, pos, kOpening) || !ReadString(text, pos, function)) return false;
    // Without "params" the document's reading logs a line.
    if (!Consume(text, pos, kParamsOpening)) return false;
    if (!Consume(text, pos, L"]")) {
        for (;;) {
            std::wstring parameter;
            if (!ReadString(text, pos, parameter)) return false;
            parameters.push_back(std::move(parameter));
            if (Consume(text, pos, L"]")) break;
            if (!Consume(text, pos, L",")) return false;
        }
    }
    return Consume(text, pos, L"}") && pos == text.size();
}

}  // namespace InstallCore
