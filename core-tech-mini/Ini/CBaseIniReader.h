#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace CoreTech_mini {

// Reads an INI file line by line into memory and writes single values back to the file. The storage and the
// lookups belong to a derived class. Files are UTF-8.
class CBaseIniReader {
public:
    CBaseIniReader() = default;
    CBaseIniReader(const CBaseIniReader&) = delete;
    CBaseIniReader& operator=(const CBaseIniReader&) = delete;
    virtual ~CBaseIniReader() = default;

    virtual bool Load(const std::wstring& path);
    virtual bool GetInt(const std::wstring& section, const std::wstring& key, std::int32_t& value);
    virtual bool GetString(const std::wstring& section, const std::wstring& key, std::wstring& value);
    virtual bool GetIntByName(const std::wstring& dottedName, std::int32_t& value) = 0;
    virtual bool GetStringByName(const std::wstring& dottedName, std::wstring& value) = 0;
    virtual bool GetSection(const std::wstring& section, std::unordered_map<std::wstring, std::wstring>& out) = 0;
    virtual bool WriteInt(const std::wstring& section, const std::wstring& key, std::int32_t value);
    virtual bool WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& text);
    virtual bool StoreEntry(const std::wstring& section, const std::wstring& key, const std::wstring& value,
                            bool force) = 0;
    // One line of UTF-8 text, with or without its line end.
    virtual void ParseLine(std::string_view line);

    const std::wstring& Path() const noexcept { return path_; }
    std::uint32_t EntryCount() const noexcept { return entries_; }
    std::uint32_t SectionCount() const noexcept { return sections_; }

private:
    std::wstring path_;
    std::wstring section_;
    std::uint32_t entries_ = 0;
    std::uint32_t sections_ = 0;
};

}  // namespace CoreTech_mini
