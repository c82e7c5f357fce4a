#pragma once

#include <string>

namespace Installer {

// The console lines of the silent flow: one line per call, written whole under one process-wide lock so that
// lines of several delivery threads never interleave, also when the stream is a pipe.
class ConsoleOutput {
public:
    enum class Stream { Output, Error };

    // Appends the line end and writes the text; an empty text writes nothing. Failures are ignored.
    static void WriteLine(Stream stream, const std::wstring& text);
    // Whether the process has a console to write to.
    static bool IsAvailable();
};

}  // namespace Installer
