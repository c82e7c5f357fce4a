#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace InstallCore {

// Runs a provisioning command through the provisioner program (ProvisionerSetting) with the install engine's
// launcher: the program file is checked by the file validator and the checked descriptor is what runs, with an
// argument vector and no shell. Its standard output and error go to a file without a name, read back when it
// fails.
class PowerShellLauncher {
public:
    static constexpr std::chrono::milliseconds kWaitTimeout{30 * 60 * 1000};
    static constexpr std::uint32_t kStillActive = 259;
    // More output than this is cut: it only goes to the log.
    static constexpr std::size_t kMaxOutput = 1u << 20;

    explicit PowerShellLauncher(std::chrono::milliseconds waitTimeout = kWaitTimeout);
    virtual ~PowerShellLauncher() = default;

    // True when the provisioner ran and its exit code was read; `output` holds its output when the code is not 0,
    // or the reason when the result is false.
    virtual bool Run(const std::wstring& command, std::uint32_t& exitCode, std::wstring& output);

private:
    std::chrono::milliseconds waitTimeout_;
};

}  // namespace InstallCore
