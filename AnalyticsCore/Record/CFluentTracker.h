#pragma once

#include <cstdint>
#include <string>

namespace Orlix::Analytics::internal {

// Logs the warning for a null dimension name.
void LogNullDimensionName();

// Lets the setters of an event be chained: each returns the event itself.
template <class TEvent, class TTracker>
class CFluentTracker {
public:
    TEvent& AddDimension(const std::wstring& name, const std::wstring& value) {
        Tracker().AddDimension(name, value);
        return Self();
    }

    // The value in decimal; a null name is refused with a warning.
    TEvent& SetDimension(const wchar_t* name, std::uint32_t value) {
        if (name == nullptr) {
            LogNullDimensionName();
            return Self();
        }
        return AddDimension(name, std::to_wstring(value));
    }

private:
    TEvent& Self() { return static_cast<TEvent&>(*this); }
    TTracker& Tracker() { return static_cast<TTracker&>(Self()); }
};

}  // namespace Orlix::Analytics::internal
