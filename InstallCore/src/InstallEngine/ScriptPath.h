#pragma once

#include <filesystem>
#include <string>

namespace InstallCore::ScriptPath {

// A path text of a script as an absolute, lexically normal path: '\' becomes '/', a relative path is taken
// against the process's current folder, and a trailing separator is dropped.
std::filesystem::path Absolute(const std::wstring& text);

// Whether a command may work on the path: it must be absolute and must not hold "!UNKNOWN" (a substitution
// without a value, e.g. an unknown folder token), which would put it beside the program. Otherwise one level-1
// engine log line names the command and its attribute.
bool Usable(const wchar_t* command, const wchar_t* attribute, const std::wstring& text);

// The path as wide text, for log lines and the folder helpers of the framework.
std::wstring Wide(const std::filesystem::path& path);

}  // namespace InstallCore::ScriptPath
