#pragma once

#include "InstallCore/src/DataModel/EventManager.h"

#include <cstdint>
#include <string>

namespace Installer {

// Sends one progress event {"type", "progress_percent"[, "final": true]} under a fixed event name.
class ProgressUpdate {
public:
    ProgressUpdate(InstallCore::EventManager& events, std::string eventName);
    virtual ~ProgressUpdate() = default;

    void Send(std::int32_t type, std::int32_t percent, bool final);
    // The payload Send triggers.
    static std::wstring Payload(std::int32_t type, std::int32_t percent, bool final);

private:
    InstallCore::EventManager& events_;
    std::string eventName_;
};

}  // namespace Installer
