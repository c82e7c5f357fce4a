#pragma once

#include <cstdint>
#include <optional>

namespace platform::messagebox {

// QDX_MESSAGE_BOX is "console" or "console:<button>".
bool ConsoleRequested();

// The button named by "console:<button>" (ok, cancel, abort, retry, ignore, yes, no) when a box of this style has
// it; nothing for plain "console", an unknown name or a button the box lacks.
std::optional<int> ChosenConsoleAnswer(std::uint32_t style);

}  // namespace platform::messagebox
