/*
 * Runs one command in the provisioner program, waits for it with a time limit and turns the result
 * into an exit code and a text. Run returns false only when the program could not be started or
 * waited for; a command that ran and failed still returns true, so callers must check exitCode as
 * well.
 */
#include "InstallCore/src/AppxInstaller/PowerShellLauncher.h"

#include "InstallCore/src/AppxInstaller/ProvisionerSetting.h"
#include "InstallCore/src/Utility/Security/FileValidator.h"
#include "platform/filesystem/AnonymousFile.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/VerifiedLaunch.h"
#include "platform/text/TextEncoding.h"

namespace InstallCore {

PowerShellLauncher::PowerShellLauncher(std::chrono::milliseconds waitTimeout) : waitTimeout_(waitTimeout) {}

bool PowerShellLauncher::Run(const std::wstring& command, std::uint32_t& exitCode, std::wstring& output) {
    output.clear();
    std::error_code error;
    // Nobody else can open, swap or read a file without a name; it goes when the last descriptor closes.
    const platform::UniqueFd log =
        platform::CreateAnonymousFile(platform::MachinePath(platform::MachinePlace::Temp), error);
    const platform::UniqueFd input = platform::OpenNullInput(error);
    const std::filesystem::path program = ProvisionerSetting::Program();
    platform::VerifiedLaunchOptions options;
    // The whole command is a single argument, so its spaces and quotes need no escaping for the
    // launch.
    options.process.arguments = {"-NonInteractive", "-ExecutionPolicy", "Unrestricted", "-Command",
                                 platform::WideToUtf8(command)};
    options.process.stdinFd = input.Get();
    options.process.stdoutFd = log.Get();
    // Both streams share one descriptor, so errors appear among the normal output in the same log.
    options.process.stderrFd = log.Get();
    options.waitTimeout = waitTimeout_;
    const std::wstring programText = platform::Utf8ToWide(program.string());
    const platform::VerifiedLaunchResult result = platform::RunVerifiedProgram(
        program, options, [&programText](int fd) { return FileValidator::Validate(fd, programText); });

    // On both false paths exitCode is left unset and output holds only the reason.
    if (result.failedStep == platform::LaunchStep::Wait) {
        output = result.exit.status == platform::ProcessWaitStatus::Timeout
                     ? L"Failed to wait for powershell process to exit"
                     : L"Failed to get powershell exit code. Error: " + std::to_wstring(result.error.value());
        return false;
    }
    if (result.failedStep != platform::LaunchStep::None) {
        output = L"Failed to create powershell process. Error: " + std::to_wstring(result.error.value());
        return false;
    }
    exitCode = static_cast<std::uint32_t>(result.exit.exitCode);
    // This is the Windows code for a process that is still running, so a note is added with the
    // limit in seconds, 1800 by default. The result is still true, and the log is appended below
    // the note.
    if (exitCode == kStillActive) {
        output = L"Failed to wait for powershell process to exit. Wait seconds: " +
                 std::to_wstring(waitTimeout_.count() / 1000);
    }
    if (exitCode != 0) {
        std::string content;
        // An unreadable log does not change the result, only the text.
        if (!log || !platform::ReadFromStart(log.Get(), kMaxOutput, content, error)) {
            if (!output.empty()) output += L"\n";
            output += L"Failed to read powershell output file";
        } else {
            std::size_t start = 0;
            // Rejoins the lines without carriage returns or a final line break: "a\r\nb\n" becomes
            // "a\nb". Blank lines at the very start vanish if output is still empty, while those
            // in the middle stay.
            while (start < content.size()) {
                std::size_t end = content.find('\n', start);
                if (end == std::string::npos) end = content.size();
                std::string line = content.substr(start, end - start);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!output.empty()) output += L"\n";
                // One character per byte, as the output is read in text mode.
                for (unsigned char c : line) output.push_back(static_cast<wchar_t>(c));
                start = end + 1;
            }
        }
    }
    return true;
}

}  // namespace InstallCore
