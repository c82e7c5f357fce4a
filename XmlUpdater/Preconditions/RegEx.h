#pragma once

#include <cstddef>
#include <string>

namespace XMLUpdater::v3::NSRegEx {

// Longest text searched, in bytes. The regular-expression engine recurses once per character for repeated groups
// and overflows an 8 MiB stack at about 12,000 characters; texts from the machine (INI values, variables) must not
// be able to crash the installer, so longer texts are refused.
inline constexpr std::size_t kMaximumTextBytes = 4096;

// True when the pattern (ECMAScript grammar, case ignored) matches somewhere in the text; both UTF-8. A pattern
// that does not compile, a search the regular-expression engine gives up on, or a text longer than
// kMaximumTextBytes is no match (logged).
bool DoesMatch(const std::string& text, const std::string& pattern);

}  // namespace XMLUpdater::v3::NSRegEx
