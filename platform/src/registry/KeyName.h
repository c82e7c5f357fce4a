#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

// A key or value name as the store keeps it: the text as given (UTF-8) and its case-folded form, by which names
// are matched.
struct KeyName {
    std::string text;
    std::string folded;
};

// Longest key name and value name, in UTF-16 units, as Windows allows them.
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;

KeyName MakeKeyName(std::wstring_view name);
KeyName MakeKeyNameFromUtf8(std::string_view name);

// Upper-cases each UTF-16 unit with the Unicode simple mapping, whatever the process locale, so that every process
// matches names alike; characters beyond the BMP are kept, as Windows' per-unit table does.
std::string FoldName(std::wstring_view name);

// Splits a '\' separated path; empty components (doubled, leading or trailing separators) are skipped.
// A null path is the empty path.
std::vector<KeyName> SplitKeyPath(const wchar_t* path);

// Length of a stored name in UTF-16 units.
std::size_t Utf16Units(std::string_view utf8);

}  // namespace platform::registry
