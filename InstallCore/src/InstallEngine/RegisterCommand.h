#pragma once

#include "InstallCore/include/InstallEngine/InstallEngineNotify.h"
#include "XmlUpdater/Commands/ExecuteLocalCommand.h"

#include <memory>
#include <string>
#include <vector>

namespace InstallCore {

// REGISTER: runs the machine's library registrar (RegistrarSetting) with the script's Param. Every library the
// arguments name must pass the signature check first, and the registrar gets the checked file itself: the
// argument becomes /proc/self/fd/<n> of a descriptor it inherits, so a file put at the path later is never loaded.
class RegisterCommand : public XMLUpdater::v3::CExecuteLocalCommand {
public:
    explicit RegisterCommand(std::shared_ptr<InstallEngineNotify> notify);
    static std::unique_ptr<XMLUpdater::v3::ICommand> Create();

    bool Execute(XMLUpdater::v3::AttributeTable& attributes, XMLUpdater::v3::CSubstitutionManager* substitutor,
                 std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender> sender) override;

    // A registrar switch ("/s", "/u", "/n", "/i", "/i:text", "-s" ...) rather than a library path.
    static bool IsSwitch(const std::wstring& argument);

private:
    bool Run(const std::wstring& program, const std::wstring& param, const std::wstring& workingFolder,
             XMLUpdater::v3::CSubstitutionManager* substitutor);

    std::shared_ptr<InstallEngineNotify> notify_;
};

}  // namespace InstallCore
