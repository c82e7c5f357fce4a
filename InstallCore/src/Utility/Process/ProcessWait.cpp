/*
 * Finds a running process by executable and arguments, waits for it to end and reports its exit
 * code. WaitForRunningProcess filters one process list by file name, and IsMatchingProcess then
 * compares image file and arguments, which it gets from GetProcessImageAndCommandLine. Only the
 * first match is waited for.
 */
#include "InstallCore/src/Utility/Process/ProcessWait.h"

#include <filesystem>
#include <unordered_set>
#include <vector>

#include "Integration/core_log.h"
#include "platform/commandline/CommandLine.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/processlist/ProcessList.h"
#include "platform/text/TextEncoding.h"

namespace InstallCore {
namespace {

// What opening a process answers: one that is gone (its /proc entry with it) is an invalid parameter.
std::uint32_t ToWin32(const std::error_code& error) {
    return platform::Win32ErrorFromErrorCode(error, {platform::errno_meaning::kProcessGone});
}

std::unordered_multiset<std::wstring> ArgumentSet(const std::wstring& commandLine) {
    std::unordered_multiset<std::wstring> set;
    // No text means no arguments, without asking the splitter.
    if (commandLine.empty()) return set;
    for (auto& argument : platform::SplitCommandLine(commandLine)) set.insert(std::move(argument));
    return set;
}

// ASCII case folding only, whatever the locale.
bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    // The loop indexes both strings with one counter, so equal lengths are needed. "Setup.EXE"
    // equals "setup.exe", but É and é differ.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

}  // namespace

std::uint32_t GetProcessImageAndCommandLine(std::uint32_t pid, std::wstring& imagePath, std::wstring& commandLine) {
    std::filesystem::path image;
    std::vector<std::string> arguments;
    const std::error_code error = platform::ReadProcessImageAndArguments(pid, image, arguments);
    // Both outputs are written only after the read succeeded, so on an error they keep their old
    // contents.
    if (error) return ToWin32(error);
    std::vector<std::wstring> wide;
    wide.reserve(arguments.size());
    for (const auto& argument : arguments) wide.push_back(platform::Utf8ToWide(argument));
    imagePath = platform::Utf8ToWide(image.native());
    // The argument list becomes one line because IsMatchingProcess splits both sides the same way
    // before comparing.
    commandLine = wide.empty() ? std::wstring() : platform::JoinCommandLine(wide);
    return 0;
}

bool IsMatchingProcess(const std::wstring& imagePath, std::uint32_t pid, const std::wstring& arguments) {
    std::wstring processImage;
    std::wstring processCommandLine;
    const std::uint32_t result = GetProcessImageAndCommandLine(pid, processImage, processCommandLine);
    if (result != 0) {
        CORE_LOG(4, L"Failed to get process command line. Error: %lu", static_cast<unsigned long>(result));
        return false;
    }
    if (!platform::IsSameFile(platform::WideToUtf8(imagePath), platform::WideToUtf8(processImage))) return false;

    // Duplicates collapse on both sides, as in a set.
    std::unordered_set<std::wstring> remaining;
    // Argument order plays no part, but each text must match exactly, case included.
    for (auto& argument : ArgumentSet(processCommandLine)) remaining.insert(argument);
    std::unordered_set<std::wstring> expected;
    for (auto& argument : ArgumentSet(arguments)) expected.insert(argument);
    for (const auto& argument : expected) {
        // Every expected argument must be present in the process; what is left over is judged
        // below.
        if (remaining.erase(argument) == 0) return false;
    }
    // One leftover is allowed, for the program name that starts the process's line and that the
    // caller may omit. With the process line "setup /quiet /log", the arguments "/quiet /log"
    // leave one and match; "/quiet" alone leaves two and does not.
    return remaining.size() <= 1;
}

bool WaitForRunningProcess(const std::wstring& imagePath, const std::wstring& arguments, std::uint32_t& exitCode) {
    std::vector<platform::ProcessListEntry> processes;
    std::error_code error;
    if (!platform::ListProcesses(processes, error)) {
        CORE_LOG(4, L"CreateToolhelp32Snapshot. Error: %lu", static_cast<unsigned long>(ToWin32(error)));
        return false;
    }
    // The list is compared by file name only; the full path is checked in IsMatchingProcess.
    const std::wstring fileName = std::filesystem::path(imagePath).filename().wstring();
    for (const auto& process : processes) {
        // Comes first so that images and arguments are read only for processes with the right
        // name.
        if (!EqualNoCase(platform::Utf8ToWide(process.exeFile), fileName)) continue;
        if (!IsMatchingProcess(imagePath, process.pid, arguments)) continue;

        // The process may have ended since it was matched; a failed open ends the search instead
        // of trying the next entry.
        platform::RunningProcess running = platform::RunningProcess::Open(process.pid, error);
        if (!running.IsValid()) {
            CORE_LOG(4, L"OpenProcess failed. ProcessId: %lu, error: %lu", static_cast<unsigned long>(process.pid),
                     static_cast<unsigned long>(ToWin32(error)));
            return false;
        }
        // Blocks without a time limit of its own, and must come before ExitCode, which needs a
        // finished process.
        if (!running.WaitForExit(error)) {
            CORE_LOG(4, L"Failed to wait for process: %lu. Error: %lu", static_cast<unsigned long>(process.pid),
                     static_cast<unsigned long>(ToWin32(error)));
            return false;
        }
        std::int32_t code = 0;
        if (!running.ExitCode(code, error)) {
            CORE_LOG(4, L"GetExitCodeProcess failed. Error: %lu", static_cast<unsigned long>(ToWin32(error)));
            return false;
        }
        // Keeps the bits of a negative code: -1 becomes 4294967295. exitCode is set only on this
        // path.
        exitCode = static_cast<std::uint32_t>(code);
        CORE_LOG(6, L"Process exit code: %lu", static_cast<unsigned long>(exitCode));
        return true;
    }
    // Also reached when the file name was found but no such process had the right image and
    // arguments.
    CORE_LOG(4, L"Failed to find a running process for \"%ls\"", imagePath.c_str());
    return false;
}

}  // namespace InstallCore
