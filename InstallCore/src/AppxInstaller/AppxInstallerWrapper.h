#pragma once

#include <cstdint>
#include <string>

namespace InstallCore {

// The thin front INSTALL_APPX calls: each call makes a new AppxInstaller, runs it and destroys it before it
// returns, so nothing (the side-loading switch above all) outlives the call.
class AppxInstallerWrapper {
public:
    virtual ~AppxInstallerWrapper() = default;
    virtual std::int32_t Install(const std::wstring& path, const std::wstring& dependencyFolder, bool systemPreparation);
    // The same decision as an install, never with system preparation.
    virtual std::int32_t Update(const std::wstring& path, const std::wstring& dependencyFolder);
    virtual std::int32_t Remove(const std::wstring& familyName);
};

}  // namespace InstallCore
