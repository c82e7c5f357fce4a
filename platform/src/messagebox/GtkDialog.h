#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::messagebox {

// Shows the box as a GTK dialog when a display is reachable and GTK can be loaded; nothing otherwise.
std::optional<int> ShowGtkDialog(const std::wstring& text, const std::wstring& caption, std::uint32_t style);

}  // namespace platform::messagebox
