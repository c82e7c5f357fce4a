#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ICommand.h"

#include <cstdint>
#include <string>

namespace InstallCore {

// CONTROLSERVICE: starts or stops a service (a systemd unit) and leaves the result code in "?". It asks for the
// change and returns; it does not wait for the unit to get there.
class ControlServiceCommand : public XMLUpdater::v3::ICommand,
                              public XMLUpdater::v3::CCommandFactorySupport<ControlServiceCommand> {
public:
    bool Execute(XMLUpdater::v3::AttributeTable& attributes, XMLUpdater::v3::CSubstitutionManager* substitutor,
                 std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender> sender) override;

    // `action` is "start" or "stop" (lower case); 0 or the Win32 code of the failure (87 for another action).
    static std::uint32_t ControlService(const std::wstring& service, const std::wstring& action);
};

}  // namespace InstallCore
