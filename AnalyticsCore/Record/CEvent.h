#pragma once

#include "AnalyticsCore/Record/CFluentTracker.h"
#include "AnalyticsCore/Record/CTracker.h"

#include <cstdint>
#include <string>

namespace Orlix::Analytics::v2 {

// One installer event: a tracker of type "event" with the category, action, label and value setters.
class CEvent : public internal::CFluentTracker<CEvent, internal::CTracker>, public internal::CTracker {
public:
    CEvent();
    // Adds "UniqueIdentifier"; null means an empty id.
    explicit CEvent(const wchar_t* uniqueId);

    using internal::CFluentTracker<CEvent, internal::CTracker>::AddDimension;
    using internal::CFluentTracker<CEvent, internal::CTracker>::SetDimension;
    using internal::CTracker::SetDimension;

    virtual CEvent& SetCategory(const std::wstring& value);
    virtual CEvent& SetCategory(const wchar_t* value);
    virtual CEvent& SetAction(const std::wstring& value);
    virtual CEvent& SetAction(const wchar_t* value);
    virtual CEvent& SetLabel(const std::wstring& value);
    virtual CEvent& SetLabel(const wchar_t* value);
    virtual CEvent& SetValue(std::uint32_t value);
};

}  // namespace Orlix::Analytics::v2
