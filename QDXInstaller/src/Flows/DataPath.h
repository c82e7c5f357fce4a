#pragma once

#include <filesystem>
#include <string>

namespace Installer {

// A path text taken from data (registry values, files), where '\' may stand for the separator, as a native path.
std::filesystem::path PathFromData(const std::wstring& text);

}  // namespace Installer
