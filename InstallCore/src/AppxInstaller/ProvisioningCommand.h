#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace InstallCore {

// The one command the provisioner accepts, as system preparation writes it:
//   Add-AppxProvisionedPackage -Online -PackagePath '<path>' -DependencyPackagePath ['<path>'[,'<path>']...] -SkipLicense
// Paths are single-quoted with every quote inside doubled. Anything else (other cmdlets, parameters, unquoted
// or unterminated paths, text after the last parameter) is refused.
struct ProvisioningCommand {
    std::wstring packagePath;
    std::vector<std::wstring> dependencyPaths;

    static std::optional<ProvisioningCommand> Parse(std::wstring_view text);
};

}  // namespace InstallCore
