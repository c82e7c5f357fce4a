#pragma once

#include "platform/console/Console.h"

#include <string_view>

namespace platform {

// The process's console output: whole UTF-8 lines written under one process-wide lock, so lines of several threads
// (script output and the installer's own console texts) never interleave. Standard output stays byte-oriented
// (never switched to wide orientation), and a reader that went away does not end the process.
class ConsoleLineWriter {
public:
    // Writes the text and a line feed to standard output. Output errors are not reported: the console is best
    // effort.
    static void WriteLine(std::string_view utf8);
    static void WriteLine(std::wstring_view text);
    static void WriteLine(ConsoleStream stream, std::string_view utf8);
    // Tests: lines go to this descriptor instead of standard output; -1 goes back.
    static void SetOutputForTesting(int fd);
};

}  // namespace platform
