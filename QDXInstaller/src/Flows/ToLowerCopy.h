#pragma once

#include <string>

namespace Installer {

// A copy lower-cased with the classic locale (ASCII letters only).
std::wstring ToLowerCopy(const std::wstring& text);

}  // namespace Installer
