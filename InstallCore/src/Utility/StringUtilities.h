#pragma once

#include <string>
#include <vector>

namespace InstallCore {

// Lower-cases with the classic ("C") locale: only the ASCII letters A-Z change, whatever the process locale, so
// setting keys and overlay names compare the same on every machine.
void LowerCaseInPlace(std::string& text) noexcept;
void LowerCaseWideInPlace(std::wstring& text) noexcept;

// The pieces between the dots of a version text, in order; empty pieces count ("1..2" gives "1", "", "2").
// An empty text gives no pieces.
std::vector<std::wstring> SplitVersionString(const std::wstring& version);

}  // namespace InstallCore
