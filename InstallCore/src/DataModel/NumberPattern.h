#pragma once

#include <string_view>

namespace InstallCore::Internal {

// The number pattern of the setting-file format, [-+]?\d*\.?\d+([eE][-+]?\d+)?, matched against a whole value.
// It is made ready once per process (when the first parser is initialised); until then nothing matches, so
// values stay strings. The match is a single forward scan: a regex engine that backtracks recursively runs out
// of stack on a value of a hundred thousand digits.
class NumberPattern {
public:
    // One-time set-up shared by every parser of the process; true once ready.
    static bool MakeReady();
    static bool IsReady() noexcept;
    // True when the pattern is ready and matches the whole text.
    static bool Matches(std::string_view text) noexcept;
};

}  // namespace InstallCore::Internal
