#pragma once

#include "core-tech-mini/Ini/CBaseIniReader.h"
#include "core-tech-mini/Ini/IniEntry.h"

#include <unordered_map>

namespace CoreTech_mini {

// The INI reader that also understands scrambled values: a key K holding the hexadecimal scrambled bytes and a
// key "_K" holding the hexadecimal header. After Load every valid pair is unscrambled in memory.
class CObfuscatedIniReader : public CBaseIniReader {
public:
    using KeyMap = std::unordered_map<std::wstring, IniEntry>;

    explicit CObfuscatedIniReader(bool strict = false) : strict_(strict) {}
    ~CObfuscatedIniReader() override = default;

    bool Load(const std::wstring& path) override;
    bool GetIntByName(const std::wstring& dottedName, std::int32_t& value) override;
    bool GetStringByName(const std::wstring& dottedName, std::wstring& value) override;
    bool GetSection(const std::wstring& section, std::unordered_map<std::wstring, std::wstring>& out) override;
    bool WriteInt(const std::wstring& section, const std::wstring& key, std::int32_t value) override;
    bool WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& text) override;
    bool StoreEntry(const std::wstring& section, const std::wstring& key, const std::wstring& value,
                    bool force) override;

    void SetStrict(bool strict) noexcept { strict_ = strict; }

    std::unordered_map<std::wstring, KeyMap> sections;

private:
    const IniEntry* Find(const std::wstring& dottedName) const;
    IniEntry* Find(const std::wstring& dottedName);
    void UnscramblePending();
    bool WriteScrambled(const std::wstring& section, const std::wstring& key, const std::string& plain,
                        std::uint32_t type);

    std::unordered_map<std::wstring, std::wstring> headers_;
    bool strict_ = false;
};

}  // namespace CoreTech_mini
