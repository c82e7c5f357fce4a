#pragma once

#include <cstdint>
#include <string>

namespace InstallCore {

// Waits until the first running process whose image is imagePath and whose command line holds every argument of
// `arguments` (plus at most its program path) has ended, and hands back its exit code. The exit code is
// available only for a child of this process.
bool WaitForRunningProcess(const std::wstring& imagePath, const std::wstring& arguments, std::uint32_t& exitCode);

// True when process `pid` runs the file imagePath (same file, not just the same text) with the expected
// arguments, in any order, and at most one argument of its own left over (its program path).
bool IsMatchingProcess(const std::wstring& imagePath, std::uint32_t pid, const std::wstring& arguments);

// The image path and the command line (joined with the Windows quoting rules) of a process; 0 or a Win32 code.
std::uint32_t GetProcessImageAndCommandLine(std::uint32_t pid, std::wstring& imagePath, std::wstring& commandLine);

}  // namespace InstallCore
