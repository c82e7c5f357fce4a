/*
 * Builds an event record by turning each setter into a named dimension of the tracker. Every
 * setter returns the event, so calls can be chained.
 */
#include "AnalyticsCore/Record/CEvent.h"

namespace Orlix::Analytics::v2 {
namespace {

// A std::wstring must not be built from a null pointer, so null becomes empty text first.
std::wstring TextOf(const wchar_t* value) { return value == nullptr ? std::wstring() : std::wstring(value); }

}  // namespace

CEvent::CEvent() : CTracker(L"event") {}

CEvent::CEvent(const wchar_t* uniqueId) : CTracker(L"event") { AddDimension(L"UniqueIdentifier", TextOf(uniqueId)); }

CEvent& CEvent::SetCategory(const std::wstring& value) { return AddDimension(L"Event.Category", value); }
// Goes through the virtual string overload, so a subclass that overrides that one changes both
// forms.
CEvent& CEvent::SetCategory(const wchar_t* value) { return SetCategory(TextOf(value)); }
CEvent& CEvent::SetAction(const std::wstring& value) { return AddDimension(L"Event.Action", value); }
CEvent& CEvent::SetAction(const wchar_t* value) { return SetAction(TextOf(value)); }
CEvent& CEvent::SetLabel(const std::wstring& value) { return AddDimension(L"Event.Label", value); }
CEvent& CEvent::SetLabel(const wchar_t* value) { return SetLabel(TextOf(value)); }
// Uses the numeric overload, which stores decimal text: 42 becomes "42".
CEvent& CEvent::SetValue(std::uint32_t value) { return SetDimension(L"Event.Value", value); }

}  // namespace Orlix::Analytics::v2
