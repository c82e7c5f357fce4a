#pragma once

#include "InstallCore/include/InstallEngine/InstallEngineNotify.h"
#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ICommand.h"

#include <cstdint>
#include <memory>
#include <string>

namespace InstallCore {

class AppxInstallerWrapper;
class WinSystemAPI;

// INSTALL_APPX: installs, updates or removes an app-package bundle through the app-package installer and reports
// the outcome to the installer application.
class AppxInstallerCommand : public XMLUpdater::v3::ICommand,
                             public XMLUpdater::v3::CCommandFactorySupport<AppxInstallerCommand> {
public:
    // How often a failed install is tried in all when the installer keeps asking for another try.
    static constexpr int kMaxInstallAttempts = 5;

    // Empty system calls or front: the default one.
    AppxInstallerCommand(std::shared_ptr<InstallEngineNotify> notify, std::shared_ptr<WinSystemAPI> system = nullptr,
                         std::shared_ptr<AppxInstallerWrapper> front = nullptr);
    static std::unique_ptr<XMLUpdater::v3::ICommand> Create();

    bool Execute(XMLUpdater::v3::AttributeTable& attributes, XMLUpdater::v3::CSubstitutionManager* substitutor,
                 std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender> sender) override;

    // The package path with its file-name part replaced by the first entry of its folder that it matches; false
    // when it is not a path or nothing matches.
    bool ResolvePackageUri(const std::wstring& uri, std::wstring& resolved);

private:
    bool Dispatch(const std::wstring& action, const std::wstring& packageUri, const std::wstring& familyName,
                  const std::wstring& dependencyFolder, bool systemPreparation);
    bool ReadFamilyName(const std::wstring& path, std::wstring& familyName);
    bool Report(std::int32_t code);

    std::shared_ptr<InstallEngineNotify> notify_;
    std::shared_ptr<WinSystemAPI> system_;
    std::shared_ptr<AppxInstallerWrapper> front_;
};

}  // namespace InstallCore
