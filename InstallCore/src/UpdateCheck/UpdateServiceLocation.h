#pragma once

#include <string>

namespace InstallCore {

// The update-check service's host, fixed in the program.
inline constexpr const wchar_t* kUpdateServiceHost = L"hearth.corvane.example";
// A machine setting (REG_SZ, HKLM 64-bit view) under the update-check settings key that names another base URL
// for the service ("https://host[:port][/path]"): tests and a local service use it. Absent by default.
inline constexpr const wchar_t* kUpdateServiceUrlValue = L"ServiceUrl";

// The setting under `settingsKey` when it holds a text, else the fixed host.
std::wstring UpdateServiceLocation(const std::wstring& settingsKey);

}  // namespace InstallCore
