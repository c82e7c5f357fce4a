#include "core-tech-mini/Ini/IniFileWriter.h"

#include "platform/filesystem/AtomicFile.h"
#include "platform/text/AsciiText.h"
#include "platform/text/TextEncoding.h"

#include <cwctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace CoreTech_mini {
namespace {

std::wstring Trim(const std::wstring& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::iswspace(text[begin])) ++begin;
    while (end > begin && std::iswspace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

bool SameName(const std::wstring& a, const std::wstring& b) {
    return platform::EqualsIgnoringAsciiCase(a, b);
}

bool IsSection(const std::wstring& line, std::wstring* name) {
    const std::wstring text = Trim(line);
    if (text.size() < 2 || text.front() != L'[' || text.back() != L']') return false;
    if (name != nullptr) *name = Trim(text.substr(1, text.size() - 2));
    return true;
}

}  // namespace

bool WriteIniValue(const std::wstring& path, const std::wstring& section, const std::wstring& key,
                   const std::wstring& value) {
    if (section.empty() || key.empty()) return false;
    const std::filesystem::path file(platform::WideToUtf8(path));
    std::vector<std::wstring> lines;
    {
        std::ifstream in(file);
        std::string line;
        while (in && std::getline(in, line)) {
            // Lines end in CR LF; the CR is written again with every line.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(platform::Utf8ToWide(line));
        }
    }
    const std::wstring newLine = key + L"=" + value;
    bool inSection = false;
    std::size_t insertAt = lines.size();
    bool found = false;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        std::wstring name;
        if (IsSection(lines[k], &name)) {
            if (inSection) break;
            inSection = SameName(name, section);
            if (inSection) insertAt = k + 1;
            continue;
        }
        if (!inSection) continue;
        const std::size_t equals = lines[k].find(L'=');
        if (equals != std::wstring::npos && SameName(Trim(lines[k].substr(0, equals)), key)) {
            lines[k] = newLine;
            found = true;
            break;
        }
        if (!Trim(lines[k]).empty()) insertAt = k + 1;
    }
    if (!found) {
        if (insertAt == lines.size() && !inSection) {
            lines.push_back(L"[" + section + L"]");
            lines.push_back(newLine);
        } else {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), newLine);
        }
    }
    std::string text;
    for (const std::wstring& line : lines) {
        text += platform::WideToUtf8(line);
        text += "\r\n";
    }
    // Replaced whole, never truncated and rewritten: a crash leaves the old profile or the new one. The file keeps
    // the mode and owner it had, as a file rewritten in place would.
    std::error_code error;
    return platform::WriteFileAtomically(file, text, {0644, true}, error);
}

std::wstring FormatIniStruct(const std::uint8_t* data, std::size_t length) {
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring text;
    unsigned sum = 0;
    for (std::size_t k = 0; k < length; ++k) {
        text.push_back(kDigits[data[k] >> 4]);
        text.push_back(kDigits[data[k] & 15]);
        sum += data[k];
    }
    text.push_back(kDigits[(sum >> 4) & 15]);
    text.push_back(kDigits[sum & 15]);
    return text;
}

}  // namespace CoreTech_mini
