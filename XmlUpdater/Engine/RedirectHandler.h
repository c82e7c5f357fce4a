#pragma once

#include "XmlUpdater/Engine/ICommand.h"

namespace XMLUpdater::v3 {

class CUpdater;

// REDIRECT: runs the script at Location on the same engine and leaves its exit code in "?".
class CRedirectHandler : public ICommand {
public:
    explicit CRedirectHandler(CUpdater& updater) : updater_(updater) {}
    bool Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) override;

private:
    CUpdater& updater_;  // the engine owns the command table, so it outlives this command
};

}  // namespace XMLUpdater::v3
