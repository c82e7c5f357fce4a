#pragma once

#include <string_view>

// The process's console: standard output and standard error. Each call writes its whole text, going on after a
// partial write or an interruption, so a line reaches a pipe in one piece when its writers take turns.
namespace platform {

enum class ConsoleStream { Output, Error };

// True when every byte was written.
bool WriteConsoleText(ConsoleStream stream, std::string_view text) noexcept;

// Whether the stream is open (a terminal, a pipe or a file).
bool IsConsoleStreamOpen(ConsoleStream stream) noexcept;

}  // namespace platform
