// Any text as the provisioner's command. Beyond "no crash": an accepted command names a package, no path is
// empty, and writing it back the way system preparation does parses to the same paths.
#include "InstallCore/src/AppxInstaller/AppxInstaller.h"
#include "InstallCore/src/AppxInstaller/ProvisioningCommand.h"
#include "platform/text/TextEncoding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::wstring text = platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto command = InstallCore::ProvisioningCommand::Parse(text);
    if (!command) return 0;
    if (command->packagePath.empty()) std::abort();
    for (const std::wstring& dependency : command->dependencyPaths) {
        if (dependency.empty()) std::abort();
    }
    const auto again = InstallCore::ProvisioningCommand::Parse(
        InstallCore::AppxInstaller::ProvisionCommand(command->packagePath, command->dependencyPaths));
    if (!again || again->packagePath != command->packagePath || again->dependencyPaths != command->dependencyPaths) {
        std::abort();
    }
    return 0;
}
