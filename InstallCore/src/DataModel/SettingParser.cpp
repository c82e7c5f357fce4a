#include "InstallCore/src/DataModel/SettingParser.h"

#include "InstallCore/src/DataModel/MemoryStream.h"
#include "InstallCore/src/DataModel/NumberPattern.h"
#include "InstallCore/src/Utility/FileSystem/TextConversion.h"
#include "platform/text/AsciiText.h"
#include "Integration/core_log.h"
#include "core_tech/error_report.h"
#include "platform/filesystem/FileSystem.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

namespace InstallCore {
namespace {

// Files of 4 GiB or more are refused, as a 32-bit size could not describe them.
constexpr std::uint64_t kMaximumFileSize = 0x100000000ULL;

// The classic locale's space class, so lines may end with CR LF.
constexpr std::string_view kSpaces = " \t\n\v\f\r";

std::string_view Trim(std::string_view text) noexcept {
    const auto first = text.find_first_not_of(kSpaces);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpaces);
    return text.substr(first, last - first + 1);
}

bool IsSectionHeader(std::string_view line) noexcept {
    if (line.size() < 3 || line.front() != '[' || line.back() != ']') return false;
    std::size_t brackets = 0;
    for (char c : line) {
        if (c == '[' || c == ']') ++brackets;
    }
    return brackets == 2;
}

// The pattern allows a leading '+', which from_chars does not take.
std::string_view WithoutPlus(std::string_view number) noexcept {
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    return number;
}

// from_chars reads the same numbers as the C library but ignores the process locale (a decimal comma locale
// would otherwise cut "3.5" short). Out of range (beyond 32 bits, 1e999, 1e-999) fails the parse.
bool ToDouble(std::string_view number, double& value) noexcept {
    number = WithoutPlus(number);
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    return error == std::errc() && end == number.data() + number.size();
}

bool ToInt(std::string_view number, int& value) noexcept {
    number = WithoutPlus(number);
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value, 10);
    return error == std::errc() && end == number.data() + number.size();
}

// Types one value: a number (integer unless it holds "." or "e"), then a bool, else a UTF-8 string kept as
// written (quotes and any ';' included).
bool StoreValue(Settings& out, std::string&& key, std::string_view value) {
    if (Internal::NumberPattern::Matches(value)) {
        std::string number(value);
        platform::FoldAsciiInPlace(number);
        if (number.find_first_of(".e") != std::string::npos) {
            double parsed = 0;
            return ToDouble(number, parsed) && out.SetDouble(std::move(key), parsed);
        }
        int parsed = 0;
        return ToInt(number, parsed) && out.SetInt(std::move(key), parsed);
    }
    if (value.size() == 4 || value.size() == 5) {
        std::string word(value);
        platform::FoldAsciiInPlace(word);
        if (word == "true") return out.SetBool(std::move(key), true);
        if (word == "false") return out.SetBool(std::move(key), false);
    }
    return out.SetString(std::move(key), Utf8ToWide(std::string(value)));
}

bool ParseLines(std::istream& stream, Settings& out) {
    std::string line;
    std::string section;
    bool inSection = false;
    int itemCount = 0;
    while (std::getline(stream, line)) {
        const std::string_view text = Trim(line);
        if (text.empty() || text.front() == ';') continue;

        if (IsSectionHeader(text)) {
            section.assign(text.substr(1, text.size() - 2));
            if (section.find(' ') != std::string::npos) return false;
            inSection = true;
            itemCount = 0;
            continue;
        }

        const auto equals = text.find('=');
        if (equals != std::string_view::npos && equals != 0) {
            // A section is either a list or a set of keys, never both.
            if (itemCount > 0) return false;
            const std::string_view key = Trim(text.substr(0, equals));
            if (key.find(' ') != std::string_view::npos) return false;
            std::string fullKey = inSection ? section + "." + std::string(key) : std::string(key);
            platform::FoldAsciiInPlace(fullKey);
            if (!StoreValue(out, std::move(fullKey), Trim(text.substr(equals + 1)))) return false;
            continue;
        }

        if (!inSection) return false;
        std::string itemKey = section + "." + std::to_string(++itemCount);
        platform::FoldAsciiInPlace(itemKey);
        if (!out.SetString(std::move(itemKey), Utf8ToWide(std::string(text)))) return false;
    }
    return true;
}

// The lines go into an empty `out`; on failure the caller's earlier content is put back, so no partial result
// is ever visible.
bool ParseHelper(std::istream& stream, Settings& out) {
    Settings earlier;
    std::swap(out, earlier);
    bool parsed = false;
    try {
        parsed = ParseLines(stream, out);
    } catch (...) {
        CORE_LOG(4, L"Reading the settings failed; the earlier ones stay: %ls",
                 core_tech::v1::describe_current_exception().c_str());
        parsed = false;
    }
    if (!parsed) std::swap(out, earlier);
    return parsed;
}

}  // namespace

SettingParser::~SettingParser() = default;

bool SettingParser::OnInitialize() {
    return Internal::NumberPattern::MakeReady();
}

void SettingParser::OnUninitialize() {}

bool SettingParser::ParseStream(std::istream& stream, Settings& out) {
    return ParseHelper(stream, out);
}

bool SettingParser::ParseFile(const std::wstring& path, Settings& out) {
    return ParseFile(std::wstring(path), out);
}

// The whole file is read into memory rather than mapped: a mapped file that another process truncates would
// end this process with SIGBUS in the middle of the parse.
bool SettingParser::ParseFile(std::wstring&& path, Settings& out) {
    int error = 0;
    const platform::UniqueFd file = platform::OpenFileForReading(WideToUtf8(path), error);
    if (!file) return false;

    std::uint64_t size = 0;
    if (!platform::GetFileSize(file.Get(), size, error)) {
        CORE_LOG(4, L"Failed to get the File Size.");
        return false;
    }
    if (size == 0 || size >= kMaximumFileSize) {
        CORE_LOG(4, L"Size of the file %ls is Zero.", path.c_str());
        return false;
    }

    std::unique_ptr<char[]> contents;
    try {
        contents = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        CORE_LOG(4, L"Create file mapping for the file (%ls) failed.", path.c_str());
        return false;
    }
    if (!platform::ReadFileFromStart(file.Get(), contents.get(), static_cast<std::size_t>(size), error)) {
        CORE_LOG(4, L"Data Invalid for file: %ls.", path.c_str());
        return false;
    }

    MemoryStream stream(contents.get(), static_cast<std::size_t>(size));
    const bool parsed = ParseHelper(stream, out);
    if (!parsed) CORE_LOG(4, L"ParseHelper Failed.");
    return parsed;
}

}  // namespace InstallCore
