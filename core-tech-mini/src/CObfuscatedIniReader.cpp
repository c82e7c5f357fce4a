#include "core-tech-mini/Ini/CObfuscatedIniReader.h"

#include "core-tech-mini/Ini/IniFileWriter.h"
#include "core-tech-mini/Scrambling/ValueScrambler.h"

#include "platform/text/TextEncoding.h"

#include <cwchar>
#include <cwctype>
#include <vector>

namespace CoreTech_mini {
namespace {

constexpr std::size_t kHeaderTextLength = 74;

int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// count bytes from pairs of hexadecimal digits; false on a bad digit or short text.
bool ParseHex(const std::wstring& text, std::size_t count, std::vector<std::uint8_t>& out) {
    if (text.size() < count * 2) return false;
    out.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        const int high = HexDigit(text[2 * k]);
        const int low = HexDigit(text[2 * k + 1]);
        if (high < 0 || low < 0) return false;
        out[k] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

std::uint32_t Le32(const std::uint8_t* at) {
    return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

std::int32_t ParseInt(const std::wstring& text) {
    std::size_t k = 0;
    while (k < text.size() && std::iswspace(text[k])) ++k;
    bool negative = false;
    if (k < text.size() && (text[k] == L'+' || text[k] == L'-')) negative = text[k++] == L'-';
    std::int64_t value = 0;
    for (; k < text.size() && text[k] >= L'0' && text[k] <= L'9'; ++k) {
        value = value * 10 + (text[k] - L'0');
        if (value > 0x80000000LL) value = 0x80000000LL;
    }
    value = negative ? -value : value;
    if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
    return static_cast<std::int32_t>(value);
}

void SplitDotted(const std::wstring& name, std::wstring& section, std::wstring& key) {
    const std::size_t dot = name.find(L'.');
    if (dot == std::wstring::npos) {
        section.clear();
        key.clear();
        return;
    }
    section = name.substr(0, dot);
    key = name.substr(dot + 1);
}

}  // namespace

bool CObfuscatedIniReader::Load(const std::wstring& path) {
    headers_.clear();
    sections.clear();
    if (!CBaseIniReader::Load(path)) {
        headers_.clear();
        return false;
    }
    UnscramblePending();
    headers_.clear();
    return true;
}

const IniEntry* CObfuscatedIniReader::Find(const std::wstring& dottedName) const {
    std::wstring section, key;
    SplitDotted(dottedName, section, key);
    const auto s = sections.find(section);
    if (s == sections.end()) return nullptr;
    const auto k = s->second.find(key);
    return k == s->second.end() ? nullptr : &k->second;
}

IniEntry* CObfuscatedIniReader::Find(const std::wstring& dottedName) {
    return const_cast<IniEntry*>(static_cast<const CObfuscatedIniReader*>(this)->Find(dottedName));
}

bool CObfuscatedIniReader::GetStringByName(const std::wstring& dottedName, std::wstring& value) {
    const IniEntry* entry = Find(dottedName);
    if (entry == nullptr || (strict_ && !entry->scrambled)) return false;
    value = entry->text;
    return true;
}

bool CObfuscatedIniReader::GetIntByName(const std::wstring& dottedName, std::int32_t& value) {
    std::wstring text;
    if (!GetStringByName(dottedName, text)) return false;
    value = ParseInt(text);
    return true;
}

bool CObfuscatedIniReader::GetSection(const std::wstring& section,
                                      std::unordered_map<std::wstring, std::wstring>& out) {
    const auto s = sections.find(section);
    if (s == sections.end()) return false;
    for (const auto& [key, entry] : s->second) out[key] = entry.text;
    return true;
}

bool CObfuscatedIniReader::StoreEntry(const std::wstring& section, const std::wstring& key,
                                      const std::wstring& value, bool force) {
    auto s = sections.find(section);
    if (s != sections.end() && !force && s->second.count(key) != 0) return false;
    if (!key.empty() && key.front() == L'_' && value.size() == kHeaderTextLength &&
        value.compare(0, 8, L"43565247") == 0) {
        headers_[section + L"." + key.substr(1)] = value;
        return false;
    }
    sections[section][key] = IniEntry{value, false, 1};
    return true;
}

void CObfuscatedIniReader::UnscramblePending() {
    for (const auto& [name, headerText] : headers_) {
        IniEntry* entry = Find(name);
        if (entry == nullptr) continue;
        std::vector<std::uint8_t> header;
        if (!ParseHex(headerText, kIniHeaderSize, header)) continue;
        if (Le32(header.data()) != kScrambleMagic || Le32(header.data() + 4) != 1 || Le32(header.data() + 16) == 0)
            continue;
        const std::uint32_t type = Le32(header.data() + 12);
        std::vector<std::uint8_t> scrambled;
        if (type == 1) {
            const std::size_t n = entry->text.empty() ? 0 : (entry->text.size() - 1) / 2;
            if (!ParseHex(entry->text, n, scrambled)) continue;
            std::vector<std::uint8_t> plain(n);
            if (UnscrambleIniValue(scrambled.data(), static_cast<platform::DWORD>(n), plain.data(),
                                   static_cast<platform::DWORD>(n), header.data()) != 0)
                continue;
            *entry = IniEntry{platform::Utf8ToWide(std::string(plain.begin(), plain.end())), true, 1};
        } else if (type == 4) {
            const std::size_t n = std::min<std::size_t>(4, entry->text.size() / 2);
            if (!ParseHex(entry->text, n, scrambled)) continue;
            scrambled.resize(4, 0);
            std::uint8_t plain[4] = {};
            if (UnscrambleIniValue(scrambled.data(), 4, plain, 4, header.data()) != 0) continue;
            *entry = IniEntry{std::to_wstring(static_cast<std::int32_t>(Le32(plain))), true, 4};
        }
    }
}

bool CObfuscatedIniReader::WriteScrambled(const std::wstring& section, const std::wstring& key,
                                          const std::string& plain, std::uint32_t type) {
    if (Path().empty() || plain.empty()) return false;
    std::vector<std::uint8_t> scrambled(plain.size());
    std::uint8_t header[kIniHeaderSize];
    if (ScrambleIniValue(reinterpret_cast<const std::uint8_t*>(plain.data()),
                         static_cast<platform::DWORD>(plain.size()), type, scrambled.data(),
                         static_cast<platform::DWORD>(scrambled.size()), header) != 0)
        return false;
    return WriteIniValue(Path(), section, L"_" + key, FormatIniStruct(header, kIniHeaderSize)) &&
           WriteIniValue(Path(), section, key, FormatIniStruct(scrambled.data(), scrambled.size()));
}

bool CObfuscatedIniReader::WriteInt(const std::wstring& section, const std::wstring& key, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    const std::string bytes{static_cast<char>(bits), static_cast<char>(bits >> 8), static_cast<char>(bits >> 16),
                            static_cast<char>(bits >> 24)};
    if (!WriteScrambled(section, key, bytes, 4)) return false;
    sections[section][key] = IniEntry{std::to_wstring(value), true, 4};
    return true;
}

bool CObfuscatedIniReader::WriteString(const std::wstring& section, const std::wstring& key,
                                       const std::wstring& text) {
    if (!WriteScrambled(section, key, platform::WideToUtf8(text), 1)) return false;
    sections[section][key] = IniEntry{text, true, 1};
    return true;
}

}  // namespace CoreTech_mini
