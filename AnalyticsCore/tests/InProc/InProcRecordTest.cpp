/*
 * Follows an analytics record from the transport to the script queue as JSON text. RecordToJson
 * and GetRecordUniqueId supply the pieces, CInProcRecordQueue wraps them in a nested message and
 * pushes it through a callback, and CInProcAPITransport passes records to whatever handler is set.
 * The process-wide transport is shared state, so a test that sets its handler has to clear it
 * again. The last test uses two threads to pin down what removing a handler guarantees.
 */
#include "AnalyticsCore/InProc/CInProcAPITransport.h"
#include "AnalyticsCore/InProc/CInProcRecordQueue.h"
#include "AnalyticsCore/InProc/InProcMessage.h"
#include "AnalyticsCore/InProc/RecordJson.h"
#include "AnalyticsCore/Record/CEvent.h"
#include "AnalyticsCore/Record/CSDKConnector.h"
#include "AnalyticsCore/tests/Support/AnalyticsTestLog.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace inproc_record_test {
namespace {

using Orlix::Analytics::CInProcAPITransport;
using Orlix::Analytics::CInProcRecordQueue;
using Orlix::Analytics::Record;

// A parse error is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. The document copies its strings while parsing, so it may outlive the local UTF-8 buffer.
rapidjson::Document Parse(const std::wstring& text) {
    rapidjson::Document document;
    const std::string utf8 = platform::WideToUtf8(text);
    document.Parse(utf8.c_str(), utf8.size());
    EXPECT_FALSE(document.HasParseError()) << utf8;
    return document;
}

// Takes the stored length instead of stopping at the first NUL, so an embedded NUL would show up
// in a comparison. The value has to be a JSON string.
std::string Text(const rapidjson::Value& value) { return std::string(value.GetString(), value.GetStringLength()); }

struct JsonCase {
    const char* name;
    Record record;
    std::wstring expected;
};

class RecordJson : public ::testing::TestWithParam<JsonCase> {};

// Compares the exact text, not a parsed form, so added blanks or another spelling of an escape
// would fail.
TEST_P(RecordJson, WritesCompactEscapedStrings) {
    std::wstring json;
    ASSERT_TRUE(Orlix::Analytics::RecordToJson(GetParam().record, json));
    EXPECT_EQ(json, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordJson,
    ::testing::Values(JsonCase{"Empty", {}, L"{}"},
                      JsonCase{"QuoteAndBackslash", {{L"k\"", L"a\\b\"c"}}, L"{\"k\\\"\":\"a\\\\b\\\"c\"}"},
                      JsonCase{"ControlCharacters", {{L"c", L"\b\t\n\f\r\x01\x1f"}},
                               L"{\"c\":\"\\b\\t\\n\\f\\r\\u0001\\u001F\"}"},
                      JsonCase{"NonAsciiAndSolidusUnchanged", {{L"n", L"\u00e9/\u20ac\U0001F600"}},
                               L"{\"n\":\"\u00e9/\u20ac\U0001F600\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

struct IdCase {
    const char* name;
    Record record;
    std::wstring expected;
};

class UniqueId : public ::testing::TestWithParam<IdCase> {};

TEST_P(UniqueId, FirstKeyInOrderWins) {
    EXPECT_EQ(Orlix::Analytics::GetRecordUniqueId(GetParam().record), GetParam().expected);
}

// The names are tried in a fixed order and the first one present decides, even when its value is
// empty: with "hit.uniqueid" empty and "UniqueId" set to "x" the result is empty, not "x".
INSTANTIATE_TEST_SUITE_P(
    Cases, UniqueId,
    ::testing::Values(IdCase{"UniqueIdentifier", {{L"UniqueIdentifier", L"42"}}, L"42"},
                      IdCase{"LowerBeforeMixed", {{L"uniqueid", L"low"}, {L"UniqueIdentifier", L"mixed"}}, L"low"},
                      IdCase{"PresentButEmptyEndsTheSearch", {{L"hit.uniqueid", L""}, {L"UniqueId", L"x"}}, L""},
                      IdCase{"None", {{L"other", L"x"}}, L""}),
    [](const auto& info) { return std::string(info.param.name); });

// An absent id returns the same empty string as a key with an empty value, so the log line is
// checked too.
TEST(UniqueId, MissingIdWarns) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    EXPECT_EQ(Orlix::Analytics::GetRecordUniqueId(Record{{L"a", L"b"}}), L"");
    EXPECT_TRUE(log.Has("Unable to retrieve the unique id")) << log.Dump();
}

TEST(QueueMessage, NestsThreeDeepWithQuotesAndBackslashesEscapedEverywhere) {
    std::vector<std::wstring> pushed;
    CInProcRecordQueue queue;
    // The callback refers to the local vector, which is declared before the queue and so outlives
    // it.
    queue.SetQueue([&](const std::wstring& message) {
        pushed.push_back(message);
        return true;
    });
    const Record record{{L"UniqueIdentifier", L"id\"\\1"}, {L"v", L"say \"hi\" \\o/"}};
    ASSERT_TRUE(queue.OnRecord(record));
    ASSERT_EQ(pushed.size(), 1u);
    const rapidjson::Document message = Parse(pushed[0]);
    ASSERT_TRUE(message.IsObject());
    // Walks the members with an iterator because their order is part of what is checked; a lookup
    // by name would accept them in any order.
    auto member = message.MemberBegin();
    EXPECT_EQ(Text(member->name), "type");
    EXPECT_EQ(Text(member->value), "InProcAPI Plugin");
    ++member;
    EXPECT_EQ(Text(member->name), "version");
    EXPECT_EQ(Text(member->value), "1");
    ++member;
    EXPECT_EQ(Text(member->name), "payload");
    const rapidjson::Value& envelope = member->value;
    EXPECT_EQ(Text(envelope["name"]), "Analytics.v1.AddRecord");
    // The wrapper repeats the id beside the record, so a reader can get at it without knowing
    // which key of the record held it.
    const rapidjson::Value& wrapper = envelope["payload"];
    EXPECT_EQ(Text(wrapper["UniqueIdentifier"]), "id\"\\1");
    EXPECT_EQ(Text(wrapper["payload"]["v"]), "say \"hi\" \\o/");
    EXPECT_EQ(Text(wrapper["payload"]["UniqueIdentifier"]), "id\"\\1");
}

TEST(QueueMessage, EnvelopeNameIsEscapedToo) {
    // Type and name are escaped as strings, while the payload goes in as ready JSON: name\"x comes
    // out as name\\\"x, yet {"a":"b"} stays an object.
    const std::wstring message =
        Orlix::Analytics::BuildQueueMessage(L"P\"", L"1", L"name\\\"x", L"{\"a\":\"b\"}");
    EXPECT_EQ(message, L"{\"type\":\"P\\\"\",\"version\":\"1\",\"payload\":{\"name\":\"name\\\\\\\"x\","
                       L"\"payload\":{\"a\":\"b\"}}}");
}

TEST(QueueMessage, RefusalsReturnFalseWithTheirLines) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    CInProcRecordQueue queue;
    EXPECT_FALSE(queue.OnRecord(Record{{L"a", L"b"}}));
    EXPECT_FALSE(queue.EnqueueMessage(L"n", L"{}"));
    // This callback would accept anything, so the refusal that follows can come only from the
    // record having no attributes.
    queue.SetQueue([](const std::wstring&) { return true; });
    EXPECT_FALSE(queue.OnRecord(Record{}));
    EXPECT_TRUE(log.Has("Not Initialized!"));
    EXPECT_TRUE(log.Has("Queuehandler is not initialized. Message 'n' will not be enqueued."));
    EXPECT_TRUE(log.Has("Nothing to send! (no attributes)")) << log.Dump();
}

TEST(InProcTransport, ConnectsOnlyWithAHandler) {
    CInProcAPITransport transport;
    Record record{{L"a", L"b"}};
    EXPECT_FALSE(transport.Connect());
    EXPECT_FALSE(transport.Send(record));
    transport.SetHandler([](const Record& r) { return r.size() == 1; });
    EXPECT_TRUE(transport.Connect());
    EXPECT_TRUE(transport.Send(record));
    // An empty function counts as no handler, which takes the transport back to its state before
    // SetHandler.
    transport.SetHandler({});
    EXPECT_FALSE(transport.Connect());
    EXPECT_EQ(transport.GetName(), L"InProcess");
    EXPECT_EQ(transport.GetVersion(), 1);
}

TEST(InProcTransport, TrackedEventReachesTheQueueAndFallsBackWhenTheHandlerGoes) {
    const auto& transport = CInProcAPITransport::ProcessWide();
    std::vector<std::wstring> pushed;
    auto queue = std::make_shared<CInProcRecordQueue>();
    queue->SetQueue([&](const std::wstring& message) {
        pushed.push_back(message);
        return true;
    });
    // The handler holds its own shared pointer, so the queue lives as long as the handler is
    // installed.
    transport->SetHandler([queue](const Record& record) { return queue->OnRecord(record); });
    Orlix::Analytics::v2::CEvent event(L"evt-7");
    event.SetCategory(L"Install").Track();
    ASSERT_EQ(pushed.size(), 1u);
    const rapidjson::Document message = Parse(pushed[0]);
    const rapidjson::Value& recordObject = message["payload"]["payload"]["payload"];
    EXPECT_EQ(Text(recordObject["__transport.name"]), "InProcess v1");
    EXPECT_EQ(Text(recordObject["Event.Category"]), "Install");
    EXPECT_EQ(Text(message["payload"]["payload"]["UniqueIdentifier"]), "evt-7");

    // Clearing is also cleanup: the queue's callback refers to the local vector, and a handler
    // left on the shared transport could still reach it after this test returns. With no handler
    // the next event is tracked through the NULL-Pattern transport instead.
    transport->SetHandler({});
    Orlix::Analytics::v2::CEvent later(L"evt-8");
    later.Track();
    EXPECT_EQ(pushed.size(), 1u);
    EXPECT_EQ(later.GetDimensions().at(L"__transport.name"), L"NULL-Pattern v1");
}

// SetHandler may return only after a handler call already running has ended; otherwise the caller
// could destroy what the handler refers to while it is still in use.
TEST(InProcTransport, RemovingTheHandlerWaitsForASendInFlight) {
    CInProcAPITransport transport;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    std::atomic<bool> handlerFinished{false};
    transport.SetHandler([&](const Record&) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        // Waiting gives up the mutex, which lets the test thread see entered and later set
        // release. The handler therefore stays inside Send until it is told to go on.
        changed.wait(lock, [&] { return release; });
        handlerFinished = true;
        return true;
    });
    std::thread sender([&] {
        Record record{{L"a", L"b"}};
        transport.Send(record);
    });
    {
        std::unique_lock lock(mutex);
        // Without this wait the handler could be removed before Send had reached it, and there
        // would be no call in flight to wait for. The time limit turns a hang into a failure.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    bool finishedWhenRemoved = false;
    std::thread remover([&] {
        transport.SetHandler({});
        // Samples the flag right after SetHandler returns; reading it later would also pass if the
        // removal had not waited.
        finishedWhenRemoved = handlerFinished.load();
    });
    {
        std::scoped_lock lock(mutex);
        // Set under the mutex so that the change cannot fall between the handler's check of
        // release and its going to sleep.
        release = true;
    }
    changed.notify_all();
    sender.join();
    remover.join();
    // A plain bool is enough, since joining the remover orders its write before this read.
    EXPECT_TRUE(finishedWhenRemoved);
}

}  // namespace
}  // namespace inproc_record_test
