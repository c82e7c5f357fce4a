/*
 * Carries one provisioning request from an argument list to an exit code, writing text to the two
 * streams the caller passes in. Run goes straight down: the arguments yield one command text,
 * ProvisioningCommand parses it, the registry setting is checked, and one package store then
 * stages the package and provisions its family. Each check that fails returns at once through
 * Fail, so nothing is staged until the command has parsed and the setting has been read as 1.
 */
#include "InstallCore/src/AppxInstaller/Provisioner.h"

#include "InstallCore/src/AppxInstaller/AutoSideloadingEnabler.h"
#include "InstallCore/src/AppxInstaller/PackageManagerWrapper.h"
#include "InstallCore/src/AppxInstaller/ProvisioningCommand.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"

#include <iomanip>
#include <sstream>

namespace InstallCore {
namespace {

std::string Hex(std::int32_t code) {
    std::ostringstream text;
    // The width applies to the next output alone, so it has to follow the prefix. -2147024894
    // gives 0x80070002 and 5 gives 0x00000005.
    text << "0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0') << static_cast<std::uint32_t>(code);
    return text.str();
}

int Fail(std::ostream& error, const std::string& text) {
    error << "Add-AppxProvisionedPackage : " << text << "\n";
    return Provisioner::kFailure;
}

}  // namespace

bool Provisioner::SideloadingEnabled() {
    platform::HKEY key = nullptr;
    // The 64-bit view is asked for by name, so a 32-bit build reads the same key. A key that does
    // not open counts as switched off.
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, AutoSideloadingEnabler::kKey, 0,
                               platform::KEY_QUERY_VALUE | platform::KEY_WOW64_64KEY, &key) != platform::ERROR_SUCCESS) {
        return false;
    }
    platform::DWORD type = 0;
    std::uint32_t value = 0;
    // Goes in as the buffer's capacity and comes back as the length of the data, which the last
    // test compares.
    platform::DWORD size = sizeof(value);
    const bool read = platform::RegQueryValueEx(key, AutoSideloadingEnabler::kValue, nullptr, &type,
                                                reinterpret_cast<std::uint8_t*>(&value), &size) == platform::ERROR_SUCCESS;
    platform::RegCloseKey(key);
    return read && type == platform::REG_DWORD && size == sizeof(value) && value == 1;
}

int Provisioner::Run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& error) {
    std::optional<std::string> commandText;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-NonInteractive") continue;
        // As the last argument, with no policy after it, this falls through to the refusal below.
        if (argument == "-ExecutionPolicy" && i + 1 < arguments.size()) {
            ++i;  // the policy does not apply: the provisioner runs no scripts
            continue;
        }
        // The text must be the very last argument. With five arguments and -Command at index 3, 3
        // + 1 equals 5 - 1 and index 4 is taken; with a sixth argument the test fails and -Command
        // itself is refused.
        if (argument == "-Command" && i + 1 == arguments.size() - 1) {
            commandText = arguments[i + 1];
            break;
        }
        return Fail(error, "unexpected argument \"" + argument + "\"");
    }
    if (!commandText) return Fail(error, "no -Command given");
    const auto command = ProvisioningCommand::Parse(platform::Utf8ToWide(*commandText));
    if (!command) return Fail(error, "only Add-AppxProvisionedPackage -Online with -PackagePath, "
                                     "-DependencyPackagePath and -SkipLicense is accepted");
    if (!SideloadingEnabled()) {
        return Fail(error, "side-loading of trusted apps is not enabled (AllowAllTrustedApps is not 1)");
    }
    std::vector<std::filesystem::path> dependencies;
    for (const std::wstring& dependency : command->dependencyPaths) {
        dependencies.push_back(XMLUpdater::v3::ToFileSystemPath(dependency));
    }
    platform::appx::PackageStore store(PackageManagerWrapper::StoreOptions());
    std::string fullName;
    const auto staged = store.Stage(XMLUpdater::v3::ToFileSystemPath(command->packagePath), dependencies, &fullName);
    if (staged.errorCode != 0) {
        return Fail(error, "deployment failed with HRESULT " + Hex(staged.errorCode) + ": " + staged.result.errorText);
    }
    // Provision takes a family, while staging is tracked by full name, so the family is looked up
    // among the store's records.
    const auto record = store.FindPackages("", "", platform::appx::kPackageTypeBundle | platform::appx::kPackageTypeMain |
                                                       platform::appx::kPackageTypeFramework);
    std::string family;
    for (const auto& found : record) {
        if (found.identity.FullName() == fullName) family = found.identity.FamilyName();
    }
    const auto provisioned = store.Provision(family);
    if (provisioned.errorCode != 0) {
        return Fail(error, "provisioning failed with HRESULT " + Hex(provisioned.errorCode) + ": " +
                               provisioned.result.errorText);
    }
    out << "\nPath          :\nOnline        : True\nRestartNeeded : False\n\n";
    return kSuccess;
}

}  // namespace InstallCore
