#pragma once

#include "AnalyticsCore/Record/CEvent.h"
#include "InstallCore/src/Telemetry/IAnalyticsEvent.h"

namespace Installer {

// One analytics record of the installer, tracked through the analytics SDK's event.
class AnalyticsEventAdapter final : public InstallCore::IAnalyticsEvent {
public:
    explicit AnalyticsEventAdapter(const std::wstring& uniqueIdentifier) : event_(uniqueIdentifier.c_str()) {}

    void SetDimension(const std::wstring& name, const std::wstring& value) override;
    void Track() override { event_.Track(); }

private:
    Orlix::Analytics::v2::CEvent event_;
};

}  // namespace Installer
