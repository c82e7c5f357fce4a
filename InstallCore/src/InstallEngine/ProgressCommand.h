#pragma once

#include "InstallCore/include/InstallEngine/InstallEngineNotify.h"
#include "XmlUpdater/Engine/ICommand.h"

#include <memory>

namespace InstallCore {

// SETPROGRESS: an explicit progress step of the script (Percent, Type), sent to the installer as written (no
// substitution). Never fails.
class ProgressCommand : public XMLUpdater::v3::ICommand {
public:
    explicit ProgressCommand(std::shared_ptr<InstallEngineNotify> notify);
    static std::unique_ptr<XMLUpdater::v3::ICommand> Create();

    bool Execute(XMLUpdater::v3::AttributeTable& attributes, XMLUpdater::v3::CSubstitutionManager* substitutor,
                 std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender> sender) override;

    static std::int32_t PercentOf(const std::wstring& text);
    static std::int32_t StageOf(const std::wstring& type);

private:
    std::shared_ptr<InstallEngineNotify> notify_;
};

}  // namespace InstallCore
