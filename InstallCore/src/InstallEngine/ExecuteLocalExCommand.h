#pragma once

#include "InstallCore/include/InstallEngine/InstallEngineNotify.h"
#include "InstallCore/src/InstallEngine/CommandUtils.h"
#include "XmlUpdater/Commands/ExecuteLocalCommand.h"

#include <memory>

namespace InstallCore {

// EXECUTE_LOCAL_EX: EXECUTE_LOCAL with its own success codes, optional validation and deletion, and a failure
// report to the installer.
class ExecuteLocalExCommand : public XMLUpdater::v3::CExecuteLocalCommand {
public:
    explicit ExecuteLocalExCommand(std::shared_ptr<InstallEngineNotify> notify);
    static std::unique_ptr<XMLUpdater::v3::ICommand> Create();

    bool Execute(XMLUpdater::v3::AttributeTable& attributes, XMLUpdater::v3::CSubstitutionManager* substitutor,
                 std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender> sender) override;

    // The comma-separated list as a set; pieces that are not signed 32-bit decimals are logged and skipped.
    static CommandUtils::SuccessCodes ParseSuccessCodes(const std::wstring& text);

private:
    std::shared_ptr<InstallEngineNotify> notify_;
};

}  // namespace InstallCore
