#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ICommand.h"

#include <string>

namespace XMLUpdater::v3 {

// LOG: writes Message into the engine log at Level (0 to 4).
class CLogCommand : public ICommand, public CCommandFactorySupport<CLogCommand> {
public:
    bool Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) override;

private:
    static bool LogCommand(int level, const std::wstring& message);
};

}  // namespace XMLUpdater::v3
