/*
 * Gathers named text values into one record and, on Track, stamps the record and sends it through
 * a short-lived connector. AddDimension refuses reserved names, while SetDimension and the stamps
 * bypass that check. Nothing here is locked, so a tracker must not be used by two threads at once.
 * The record is kept after Track, so a second call sends the same dimensions with fresh stamps.
 */
#include "AnalyticsCore/Record/CTracker.h"

#include "AnalyticsCore/Record/CFluentTracker.h"
#include "AnalyticsCore/Record/CSDKConnector.h"
#include "AnalyticsCore/Record/DimensionName.h"
#include "AnalyticsCore/Record/UtcTimestamp.h"
#include "Integration/core_log.h"

#include <chrono>

namespace Orlix::Analytics::internal {

void LogNullDimensionName() { CORE_LOG(2, L"Adding dimension with a [null] name - ignored."); }

void CTracker::_Impl::SetDimension(const std::wstring& name, const std::wstring& value) {
    if (name.empty()) {
        CORE_LOG(2, L"Adding dimension with an empty name - ignored.");
        return;
    }
    auto existing = dimensions_.find(name);
    if (existing != dimensions_.end()) {
        // Logged before the assignment, because afterwards the old value is gone.
        CORE_LOG(2, L"Replacing existing value for '%ls': ('%ls' will become '%ls'", name.c_str(),
                 existing->second.c_str(), value.c_str());
        existing->second = value;
        return;
    }
    dimensions_.emplace(name, value);
}

CTracker::CTracker(const wchar_t* typeName)
    : impl_(std::make_unique<_Impl>(typeName == nullptr ? std::wstring() : std::wstring(typeName))) {}

// Defined here because _Impl is still incomplete inside the class definition, where unique_ptr
// could not delete it.
CTracker::~CTracker() = default;

void CTracker::SetDimension(const std::wstring& name, const std::wstring& value) {
    if (impl_) impl_->SetDimension(name, value);
}

void CTracker::AddDimension(const std::wstring& name, const std::wstring& value) {
    if (IsPrivateDimensionName(name.c_str())) {
        CORE_LOG(2, L"Illegal request to add private dimension ('%ls ='%ls') - Ignored", name.c_str(), value.c_str());
        return;
    }
    SetDimension(name, value);
}

// Refers to the live record, so later setters and Track show through it; it is valid only while
// the tracker exists.
const Record& CTracker::GetDimensions() const { return impl_->Dimensions(); }

void CTracker::Track() {
    if (!impl_) return;
    impl_->SetDimension(L"__track.api.version", L"1.2.0");
    impl_->SetDimension(L"Tracker.Type", impl_->TypeName());
    const std::int64_t seconds =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
    std::wstring created;
    // Each call writes either the formatted time or the raw seconds, depending on whether
    // formatting succeeds.
    if (FormatUtcSeconds(seconds, created)) {
        impl_->SetDimension(L"__record.created", created);
    } else {
        impl_->SetDimension(L"__record.created.raw", std::to_wstring(seconds));
    }
    const auto steady = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // Whole seconds of the steady clock: 12500000000 ns gives "12". That clock doesn't count from
    // 1970, so the value suits differences and can't be compared with "__record.created".
    impl_->SetDimension(L"__record.created.seconds", std::to_wstring(steady.count() / 1000000000));

    CSDKConnector connector;
    connector.Connect();
    // Passed by reference, so the connector's stamps stay in this record too. The outcome of the
    // send is dropped.
    connector.Send(impl_->Dimensions());
    connector.Disconnect();
}

}  // namespace Orlix::Analytics::internal
