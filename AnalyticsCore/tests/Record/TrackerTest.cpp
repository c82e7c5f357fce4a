/*
 * Checks how an event collects its dimensions, what Track adds to them and which transport
 * receives the record. Track works through CSDKConnector, which tries the registered transports
 * and uses the null transport when none connects. RecordingTransport stands at the receiving end
 * and keeps what it is sent. Registrations are shared by the whole process, so ScopedRegistration
 * takes each one back when its test ends.
 */
#include "AnalyticsCore/Record/CEvent.h"
#include "AnalyticsCore/Record/CNullTransport.h"
#include "AnalyticsCore/Record/CSDKConnector.h"
#include "AnalyticsCore/Record/DimensionName.h"
#include "AnalyticsCore/Record/UtcTimestamp.h"
#include "AnalyticsCore/tests/Support/AnalyticsTestLog.h"
#include "platform/process/ProcessInfo.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <regex>
#include <vector>

namespace tracker_test {
namespace {

using Orlix::Analytics::CSDKConnector;
using Orlix::Analytics::Record;
using Orlix::Analytics::internal::CBaseTransport;
using Orlix::Analytics::v2::CEvent;

// Keeps every record it is sent; connects as told; counts its Disconnect calls.
class RecordingTransport : public CBaseTransport {
public:
    // The name and the version -3 appear together in the record's stamp as "Recording v-3".
    explicit RecordingTransport(bool connects) : CBaseTransport(L"Recording", -3), connects_(connects) {}
    bool Connect() override { return connects_; }
    bool Send(Record& record) override {
        std::scoped_lock lock(mutex_);
        // Stores a copy, so stamps that a later Track puts into the same event do not change what
        // was recorded.
        records_.push_back(record);
        return true;
    }
    void Disconnect() override {
        std::scoped_lock lock(mutex_);
        // Also counts a Disconnect that follows a refused Connect, which the Track tests rely on.
        ++disconnects_;
    }
    std::vector<Record> Records() {
        std::scoped_lock lock(mutex_);
        return records_;
    }
    int Disconnects() {
        std::scoped_lock lock(mutex_);
        return disconnects_;
    }

private:
    const bool connects_;
    std::mutex mutex_;
    std::vector<Record> records_;
    int disconnects_ = 0;
};

// Registered for one test.
class ScopedRegistration {
public:
    explicit ScopedRegistration(std::shared_ptr<RecordingTransport> transport) : transport_(std::move(transport)) {
        // Registers the member, because the parameter is empty after the move.
        CSDKConnector::RegisterTransport(transport_);
    }
    // Uses the same object that was registered; a transport left behind would receive the events
    // of later tests.
    ~ScopedRegistration() { CSDKConnector::UnregisterTransport(transport_); }

private:
    std::shared_ptr<RecordingTransport> transport_;
};

std::wstring Get(const Record& record, const wchar_t* name) {
    const auto found = record.find(name);
    // "<missing>" keeps an absent dimension apart from one that is present but empty.
    return found == record.end() ? L"<missing>" : found->second;
}

TEST(Event, NullIdGivesEmptyUniqueIdentifier) {
    // The cast makes the argument a null text, so the constructor that takes a pointer is chosen.
    CEvent event(static_cast<const wchar_t*>(nullptr));
    EXPECT_EQ(Get(event.GetDimensions(), L"UniqueIdentifier"), L"");
}

struct ValueCase {
    std::uint32_t value;
    const wchar_t* text;
};

class EventValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(EventValue, IsWrittenInDecimal) {
    CEvent event;
    event.SetValue(GetParam().value);
    EXPECT_EQ(Get(event.GetDimensions(), L"Event.Value"), GetParam().text);
}

// 4294967295 is the largest 32-bit unsigned value and would come out as -1 if it were handled as
// signed.
INSTANTIATE_TEST_SUITE_P(Values, EventValue,
                         ::testing::Values(ValueCase{0, L"0"}, ValueCase{4294967295u, L"4294967295"},
                                           ValueCase{10, L"10"}));

TEST(Event, SettersChainAndNullTextsAreEmpty) {
    CEvent event(L"id-1");
    event.SetCategory(L"cat").SetAction(static_cast<const wchar_t*>(nullptr)).SetLabel(std::wstring(L"lab"));
    const Record& record = event.GetDimensions();
    EXPECT_EQ(Get(record, L"Event.Category"), L"cat");
    EXPECT_EQ(Get(record, L"Event.Action"), L"");
    EXPECT_EQ(Get(record, L"Event.Label"), L"lab");
    EXPECT_EQ(Get(record, L"UniqueIdentifier"), L"id-1");
}

TEST(Event, PrivateNamesAreRefusedByAddButSetBySet) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    CEvent event;
    // AddDimension refuses a name with two leading underscores and logs it, while SetDimension
    // below accepts the same name.
    event.AddDimension(L"__secret", L"v");
    EXPECT_EQ(Get(event.GetDimensions(), L"__secret"), L"<missing>");
    EXPECT_TRUE(log.Has("Illegal request to add private dimension ('__secret ='v') - Ignored")) << log.Dump();
    event.SetDimension(std::wstring(L"__secret"), std::wstring(L"v"));
    EXPECT_EQ(Get(event.GetDimensions(), L"__secret"), L"v");
}

TEST(Event, EmptyNameIsRefusedEmptyValueIsKept) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    CEvent event;
    event.SetDimension(std::wstring(), std::wstring(L"v"));
    event.SetDimension(std::wstring(L"name"), std::wstring());
    // A null name gets a message of its own, different from the one for an empty name, and neither
    // adds an entry.
    event.SetDimension(static_cast<const wchar_t*>(nullptr), 5u);
    EXPECT_EQ(event.GetDimensions().count(L""), 0u);
    EXPECT_EQ(Get(event.GetDimensions(), L"name"), L"");
    EXPECT_TRUE(log.Has("Adding dimension with an empty name - ignored.")) << log.Dump();
    EXPECT_TRUE(log.Has("Adding dimension with a [null] name - ignored.")) << log.Dump();
}

TEST(Event, ReplacingAValueWarnsWithBothValues) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    CEvent event;
    event.SetLabel(L"first").SetLabel(L"second");
    EXPECT_EQ(Get(event.GetDimensions(), L"Event.Label"), L"second");
    EXPECT_TRUE(log.Has("Replacing existing value for 'Event.Label': ('first' will become 'second'")) << log.Dump();
}

// "_a_" has two underscores but only one in front, so it is not private, while "__" with nothing
// after it is.
TEST(PrivateName, NeedsTwoLeadingUnderscores) {
    using Orlix::Analytics::internal::IsPrivateDimensionName;
    EXPECT_FALSE(IsPrivateDimensionName(nullptr));
    EXPECT_FALSE(IsPrivateDimensionName(L""));
    EXPECT_FALSE(IsPrivateDimensionName(L"_"));
    EXPECT_FALSE(IsPrivateDimensionName(L"_a_"));
    EXPECT_TRUE(IsPrivateDimensionName(L"__"));
    EXPECT_TRUE(IsPrivateDimensionName(L"__x"));
}

TEST(Track, StampsTheRecordAndUsesTheNullTransportWhenNothingConnects) {
    auto refusing = std::make_shared<RecordingTransport>(false);
    // This transport refuses to connect, so the record must pass it by and end at the null
    // transport.
    ScopedRegistration registration(refusing);
    CEvent event(L"u1");
    event.SetCategory(L"c");
    event.Track();
    const Record& record = event.GetDimensions();
    EXPECT_EQ(Get(record, L"__track.api.version"), L"1.2.0");
    EXPECT_EQ(Get(record, L"Tracker.Type"), L"event");
    EXPECT_TRUE(std::regex_match(platform::WideToUtf8(Get(record, L"__record.created")),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}Z)")));
    // The raw form of the creation time must not remain in the finished record.
    EXPECT_EQ(record.count(L"__record.created.raw"), 0u);
    EXPECT_TRUE(std::regex_match(platform::WideToUtf8(Get(record, L"__record.created.seconds")), std::regex(R"(\d+)")));
    EXPECT_EQ(Get(record, L"__caller.name"), platform::Utf8ToWide(platform::CurrentExecutablePath().string()));
    EXPECT_EQ(Get(record, L"__transport.name"), L"NULL-Pattern v1");
    EXPECT_TRUE(refusing->Records().empty());
    // A transport is disconnected even though its Connect failed.
    EXPECT_GE(refusing->Disconnects(), 1);
}

TEST(Track, FirstConnectingRegisteredTransportGetsTheRecordWithItsStamp) {
    auto refusing = std::make_shared<RecordingTransport>(false);
    auto taking = std::make_shared<RecordingTransport>(true);
    // The refusing transport is registered first, so the connector has to move on from it to reach
    // the second.
    ScopedRegistration first(refusing);
    ScopedRegistration second(taking);
    CEvent event(L"u2");
    event.Track();
    ASSERT_EQ(taking->Records().size(), 1u);
    EXPECT_EQ(Get(taking->Records()[0], L"__transport.name"), L"Recording v-3");
    EXPECT_EQ(Get(taking->Records()[0], L"UniqueIdentifier"), L"u2");
    // The event itself carries the same transport stamp as the copy that was sent.
    EXPECT_EQ(Get(event.GetDimensions(), L"__transport.name"), L"Recording v-3");
    // Exact because only one Track has run so far; the second one follows below.
    EXPECT_EQ(refusing->Disconnects(), 1);
    // A second Track replaces the stamps.
    event.Track();
    EXPECT_EQ(taking->Records().size(), 2u);
}

TEST(Connector, RegistrationIsByObject) {
    auto transport = std::make_shared<RecordingTransport>(true);
    EXPECT_TRUE(CSDKConnector::RegisterTransport(transport));
    // Registering the same object again succeeds but adds no second entry: one removal is enough,
    // and the next one returns false.
    EXPECT_TRUE(CSDKConnector::RegisterTransport(transport));
    EXPECT_TRUE(CSDKConnector::UnregisterTransport(transport));
    EXPECT_FALSE(CSDKConnector::UnregisterTransport(transport));
    // A different object with the same name and version does not count as registered.
    EXPECT_FALSE(CSDKConnector::UnregisterTransport(std::make_shared<RecordingTransport>(true)));
}

TEST(Connector, SendWithoutConnectFails) {
    CSDKConnector connector;
    Record record{{L"a", L"b"}};
    EXPECT_FALSE(connector.Send(record));
    // The failed Send adds no stamp, so the record still has its single entry.
    EXPECT_EQ(record.size(), 1u);
}

struct SecondsCase {
    std::int64_t seconds;
    bool ok;
    const wchar_t* text;
};

class UtcSeconds : public ::testing::TestWithParam<SecondsCase> {};

TEST_P(UtcSeconds, FormatOrFail) {
    // The starting text shows that a failed conversion leaves the output alone.
    std::wstring text = L"untouched";
    EXPECT_EQ(Orlix::Analytics::FormatUtcSeconds(GetParam().seconds, text), GetParam().ok);
    EXPECT_EQ(text, GetParam().text);
}

// 1772355907 is 20513 days and 32707 seconds, which is 09:05:07 and shows the padding with zeros.
// Times before 1970 are refused, and so is 253402300800, the first second of the year 10000, which
// would need a five-digit year.
INSTANTIATE_TEST_SUITE_P(Values, UtcSeconds,
                         ::testing::Values(SecondsCase{0, true, L"1970-01-01 00:00:00Z"},
                                           SecondsCase{1772355907, true, L"2026-03-01 09:05:07Z"},
                                           SecondsCase{-1, false, L"untouched"},
                                           SecondsCase{253402300800, false, L"untouched"}));

}  // namespace
}  // namespace tracker_test
