/*
 * Passes each request to an AppxInstaller on the stack and hands its code back unchanged.
 */
#include "InstallCore/src/AppxInstaller/AppxInstallerWrapper.h"

#include "InstallCore/src/AppxInstaller/AppxInstaller.h"

namespace InstallCore {

std::int32_t AppxInstallerWrapper::Install(const std::wstring& path, const std::wstring& dependencyFolder,
                                           bool systemPreparation) {
    // A local object, so its destructor has already run when the caller gets the code.
    AppxInstaller installer;
    return installer.Install(path, dependencyFolder, systemPreparation);
}

std::int32_t AppxInstallerWrapper::Update(const std::wstring& path, const std::wstring& dependencyFolder) {
    AppxInstaller installer;
    // Goes through Install, so the installer itself is not told that this is an update.
    return installer.Install(path, dependencyFolder, false);
}

std::int32_t AppxInstallerWrapper::Remove(const std::wstring& familyName) {
    AppxInstaller installer;
    return installer.Remove(familyName);
}

}  // namespace InstallCore
