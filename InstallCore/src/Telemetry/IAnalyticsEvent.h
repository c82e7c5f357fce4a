#pragma once

#include <string>

namespace InstallCore {

// One analytics event: dimensions set one by one, then handed to the engine once.
class IAnalyticsEvent {
public:
    virtual ~IAnalyticsEvent() = default;
    // A value already stored under the name is replaced; an empty name is ignored.
    virtual void SetDimension(const std::wstring& name, const std::wstring& value) = 0;
    // Hands the event to the engine for sending; fire and forget.
    virtual void Track() = 0;
};

}  // namespace InstallCore
