#include "QDXInstaller/src/Flows/ProgressUpdate.h"

#include "InstallCore/src/Utility/JSONParser.h"
#include "Integration/core_log.h"

#include <utility>

namespace Installer {

ProgressUpdate::ProgressUpdate(InstallCore::EventManager& events, std::string eventName)
    : events_(events), eventName_(std::move(eventName)) {}

std::wstring ProgressUpdate::Payload(std::int32_t type, std::int32_t percent, bool final) {
    InstallCore::JSONParser document;
    document.SetInt(L"type", type);
    document.SetInt(L"progress_percent", percent);
    if (final) document.SetBool(L"final", true);
    return document.ToString();
}

void ProgressUpdate::Send(std::int32_t type, std::int32_t percent, bool final) {
    if (!events_.Trigger(eventName_, Payload(type, percent, final))) {
        CORE_LOG(4, L"Failed to trigger event: %hs", eventName_.c_str());
    }
}

}  // namespace Installer
