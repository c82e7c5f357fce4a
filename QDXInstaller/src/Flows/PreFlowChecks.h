#pragma once

#include "InstallCore/src/DataModel/SettingManager.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Installer {

// The kernel the browser-based user interface needs at least: 10.0.17134.
inline constexpr std::uint32_t kMinimumUIKernelMajor = 10;
inline constexpr std::uint32_t kMinimumUIKernelMinor = 0;
inline constexpr std::uint32_t kMinimumUIKernelBuild = 17134;

// The product's machine key and the value that records where it was installed.
inline constexpr const wchar_t* kProductKey = L"Software\\Corvane\\QDX";
inline constexpr const wchar_t* kInstallPathValue = L"install_path";
inline constexpr std::size_t kInstallPathInitialChars = 260;

// True when the machine's kernel version is at least 10.0.17134 (compared as major, minor, build).
bool IsUIPresentationSupported();

// True when the product key holds a non-empty "install_path". The path is not tested for existence here.
bool PotentialQdxOverinstall();

// "Installer.DesktopShortcut" as the exact text "true" or "false" (configuration file), else as a bool
// (command line); false when it is neither.
bool IsDesktopShortcutEnabled(const InstallCore::SettingManager& settings);

// The names of the payload's "incompatible_products" array joined with ","; empty when the payload does not
// parse or has no such array of strings.
std::wstring JoinIncompatibleProductNames(const std::wstring& payload);

}  // namespace Installer
