#pragma once

#include <filesystem>
#include <optional>

namespace XMLUpdater::v3 {

// Where downloads take their trusted certificate authorities from: the PEM file named by the machine setting
// HKLM "SOFTWARE\Corvane\XMLUpdater" "TrustedCAFile" (REG_SZ) replaces the system store when it is set (test
// machines point it at a test authority). Only root can write the setting.
inline constexpr const wchar_t* kDownloadSettingsKey = L"SOFTWARE\\Corvane\\XMLUpdater";
inline constexpr const wchar_t* kTrustedCaFileValue = L"TrustedCAFile";

// Empty: the system store.
std::optional<std::filesystem::path> TrustedCaFile() noexcept;

}  // namespace XMLUpdater::v3
