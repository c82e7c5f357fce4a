#pragma once

#include <filesystem>
#include <string>

namespace InstallCore::ScriptPath {

// A path text of a script as an absolute, lexically normal path: '\' becomes '/', a relative path is taken
// against the process's current folder, and a trailing separator is dropped.
std::filesystem::path Absolute(const std::wstring& text);

// The path as wide text, for log lines and the folder helpers of the framework.
std::wstring Wide(const std::filesystem::path& path);

}  // namespace InstallCore::ScriptPath
