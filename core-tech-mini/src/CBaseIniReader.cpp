#include "core-tech-mini/Ini/CBaseIniReader.h"

#include "core-tech-mini/Ini/IniFileWriter.h"

#include "platform/text/TextEncoding.h"

#include <cwctype>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace CoreTech_mini {
namespace {

std::wstring Trim(std::wstring_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::iswspace(text[begin])) ++begin;
    while (end > begin && std::iswspace(text[end - 1])) --end;
    return std::wstring(text.substr(begin, end - begin));
}

}  // namespace

bool CBaseIniReader::Load(const std::wstring& path) {
    if (path.empty()) return false;
    path_ = path;
    // Each file starts outside any section.
    section_.clear();
    entries_ = 0;
    sections_ = 0;
    const std::filesystem::path file(platform::WideToUtf8(path));
    std::ifstream in(file, std::ios::in);
    if (!in) {
        // A missing file keeps the path so a later write can create it.
        std::error_code error;
        if (std::filesystem::exists(file, error) || error) path_.clear();
        return false;
    }
    std::string line;
    while (std::getline(in, line)) ParseLine(line);
    // Nothing was written, so a failing close loses nothing: the lines read stand.
    in.close();
    return true;
}

bool CBaseIniReader::GetInt(const std::wstring& section, const std::wstring& key, std::int32_t& value) {
    return GetIntByName(section + L"." + key, value);
}

bool CBaseIniReader::GetString(const std::wstring& section, const std::wstring& key, std::wstring& value) {
    return GetStringByName(section + L"." + key, value);
}

bool CBaseIniReader::WriteInt(const std::wstring& section, const std::wstring& key, std::int32_t value) {
    return WriteString(section, key, std::to_wstring(value));
}

bool CBaseIniReader::WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& text) {
    if (path_.empty()) return false;
    if (!WriteIniValue(path_, section, key, text)) return false;
    return StoreEntry(section, key, text, true);
}

void CBaseIniReader::ParseLine(std::string_view line) {
    const std::wstring text = Trim(platform::Utf8ToWide(line));
    if (text.empty() || text.front() == L';') return;
    if (text.front() == L'[' && text.back() == L']' && text.size() >= 2) {
        std::wstring name = Trim(std::wstring_view(text).substr(1, text.size() - 2));
        ++sections_;
        if (!name.empty()) section_ = std::move(name);
        return;
    }
    const std::size_t equals = text.find(L'=');
    if (equals == std::wstring::npos) return;
    const std::wstring key = Trim(std::wstring_view(text).substr(0, equals));
    const std::wstring value = Trim(std::wstring_view(text).substr(equals + 1));
    if (StoreEntry(section_, key, value, false)) ++entries_;
}

}  // namespace CoreTech_mini
