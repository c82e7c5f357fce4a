#pragma once

#include "XmlUpdater/Engine/ICommand.h"

#include <string>

namespace XMLUpdater::v3 {

class CUpdater;

// WEBAPI: GETs `Req` and puts the reply text (UTF-8, up to its first NUL) into the variable named by `Resp`;
// "!UNKNOWN" stays there when nothing usable arrived. The script decides what a failure means.
class CWebApiCommand : public ICommand {
public:
    static constexpr const wchar_t* kUnknown = L"!UNKNOWN";

    explicit CWebApiCommand(CUpdater& engine) : engine_(engine) {}

    bool Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) override;

private:
    CUpdater& engine_;  // the engine owns the command table, so it outlives this command
};

}  // namespace XMLUpdater::v3
