#pragma once

#include <string_view>

namespace platform {

// The process's console output: whole UTF-8 lines written to standard output under one process-wide lock, so lines
// of several threads never interleave. Standard output stays byte-oriented (never switched to wide orientation).
class ConsoleLineWriter {
public:
    // Writes the text and a line feed. Output errors are not reported: the console is best effort.
    static void WriteLine(std::string_view utf8);
    static void WriteLine(std::wstring_view text);
    // Tests: lines go to this descriptor instead of standard output; -1 goes back.
    static void SetOutputForTesting(int fd);
};

}  // namespace platform
