/*
 * Checks the Avro serialiser from both sides: the raw bytes it writes, and the record that
 * decoding those bytes gives back. Make supplies a fixed clock and content schema id, so the same
 * JSON can be compared with fixed texts and bytes. Tables cover the header per environment, the
 * mapping of JSON members to fields and the bodies that must be refused; single tests cover exact
 * bytes, the shared schema, threads and date texts.
 */
#include "AnalyticsCore/Avro/avro_serializer.h"
#include "AnalyticsCore/tests/Support/AvroDecoding.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace avro_serializer_test {
namespace {

using AnalyticsCore::testing::DecodeWireBody;
using AnalyticsCore::testing::MemberText;
using Orlix::Analytics::avro_serializer;

// 2026-03-01T09:05:07.123Z
std::chrono::system_clock::time_point FixedTime() {
    // 1772323200000 ms is midnight of that day; the remaining 32707123 ms are 9 h, 5 min, 7 s and
    // 123 ms.
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1772355907123LL));
}

avro_serializer Make(const std::wstring& environment) { return avro_serializer(environment, 12, FixedTime); }

// The minimum keeps the range inside a body shorter than five bytes, so such a body fails the
// comparison instead of being read past its end.
std::vector<std::uint8_t> Header(const std::vector<std::uint8_t>& body) {
    return std::vector<std::uint8_t>(body.begin(), body.begin() + std::min<std::size_t>(5, body.size()));
}

struct HeaderCase {
    const char* name;
    std::wstring environment;
    std::vector<std::uint8_t> header;
    std::wstring storedEnvironment;
};

class WireHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(WireHeader, NamesTheEnvironmentsSchemaId) {
    avro_serializer serializer = Make(GetParam().environment);
    EXPECT_EQ(Header(serializer.serialize(L"{}")), GetParam().header);
    EXPECT_EQ(serializer.Environment(), GetParam().storedEnvironment);
}

// After a zero byte the id is read high byte first: 00 01 89 CA is 100810 for prod, 00 01 8D 71 is
// 101745 for qa. Names are matched with case, so "PROD" and unknown names get the qa id but are
// stored as given; only the empty name is replaced by "qa".
INSTANTIATE_TEST_SUITE_P(
    Environments, WireHeader,
    ::testing::Values(HeaderCase{"prod", L"prod", {0x00, 0x00, 0x01, 0x89, 0xCA}, L"prod"},
                      HeaderCase{"stg", L"stg", {0x00, 0x00, 0x00, 0x00, 0x00}, L"stg"},
                      HeaderCase{"qa", L"qa", {0x00, 0x00, 0x01, 0x8D, 0x71}, L"qa"},
                      HeaderCase{"empty", L"", {0x00, 0x00, 0x01, 0x8D, 0x71}, L"qa"},
                      HeaderCase{"PROD", L"PROD", {0x00, 0x00, 0x01, 0x8D, 0x71}, L"PROD"},
                      HeaderCase{"test", L"test", {0x00, 0x00, 0x01, 0x8D, 0x71}, L"test"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the fields listed in expected are compared. Empty attributes skip the map check, so a null
// map is tested through the text "<null>" in expected.
struct RecordCase {
    const char* name;
    std::wstring environment;
    std::wstring body;
    std::map<std::string, std::string> expected;  // decoded field -> MemberText
    std::map<std::string, std::string> attributes;  // expected "additional_attributes" entries when not null
};

class DecodedRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(DecodedRecord, HoldsTheMappedMembers) {
    platform::testing::TestMachineRoot root;
    const RecordCase& row = GetParam();
    avro_serializer serializer = Make(row.environment);
    const std::vector<std::uint8_t> body = serializer.serialize(row.body);
    const rapidjson::Document decoded = DecodeWireBody(root.Path(), body);
    // Stops the test with the decoder's error text, because rapidjson must not be indexed with a
    // member that is absent.
    ASSERT_TRUE(decoded.HasMember("avro")) << MemberText(decoded, "avro_error");
    const rapidjson::Value& avro = decoded["avro"];
    EXPECT_EQ(avro["schema_id"].GetInt(), serializer.SchemaId());
    ASSERT_TRUE(avro["records"].IsArray());
    ASSERT_EQ(avro["records"].Size(), 1u);
    const rapidjson::Value& record = avro["records"][0];
    // The record has all its fields whatever the body holds: missing members do not shorten it and
    // "no_such_field" does not lengthen it.
    EXPECT_EQ(record.MemberCount(), 73u);
    for (const auto& [field, text] : row.expected) EXPECT_EQ(MemberText(record, field.c_str()), text) << field;
    if (!row.attributes.empty()) {
        const rapidjson::Value& map = record["additional_attributes"];
        ASSERT_TRUE(map.IsObject());
        // The count catches entries that should have been dropped: of a, n, o and b only the two
        // strings may remain.
        EXPECT_EQ(map.MemberCount(), row.attributes.size());
        for (const auto& [key, value] : row.attributes) EXPECT_EQ(MemberText(map, key.c_str()), value) << key;
    }
}

// A member of the wrong JSON kind does not fail the body; the result depends on the field. The
// number in "error_code" gives null, the one in "device_id" an empty string, and the one in
// "timestamp" the clock's time. An "environment" member beats the constructor's, but an unknown
// name there becomes "qa".
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodedRecord,
    ::testing::Values(
        RecordCase{"EmptyObject", L"prod", L"{}",
                   {{"timestamp", "2026-03-01T09:05:07.123Z"}, {"event_date", "2026-03-01"}, {"environment", "prod"},
                    {"event_id", ""}, {"device_ref_id", ""}, {"product_name", "<null>"},
                    {"additional_attributes", "<null>"}, {"card_position", "<null>"}},
                   {}},
        RecordCase{"EnvironmentMemberWins", L"prod", L"{\"environment\":\"stg\"}", {{"environment", "stg"}}, {}},
        RecordCase{"UnknownEnvironmentIsQa", L"prod", L"{\"environment\":\"dev\"}", {{"environment", "qa"}}, {}},
        RecordCase{"NumericTimestampGetsTheClock", L"qa", L"{\"timestamp\":5,\"event_date\":\"2020-01-02\"}",
                   {{"timestamp", "2026-03-01T09:05:07.123Z"}, {"event_date", "2020-01-02"}}, {}},
        RecordCase{"StringsAndNulls", L"qa",
                   L"{\"event_id\":\"e\\\"1\",\"product_name\":\"P\\u00e9\",\"error_code\":5,\"result\":null,"
                   L"\"scan_type\":true,\"no_such_field\":\"x\",\"device_id\":7,\"timestamp\":\"T\"}",
                   {{"event_id", "e\"1"}, {"product_name", "P\xc3\xa9"}, {"error_code", "<null>"},
                    {"result", "<null>"}, {"scan_type", "<null>"}, {"device_id", ""}, {"timestamp", "T"}},
                   {}},
        RecordCase{"MapKeepsStringMembersOnly", L"qa",
                   L"{\"additional_attributes\":{\"a\":\"1\",\"n\":2,\"o\":{},\"b\":\"two\"}}", {},
                   {{"a", "1"}, {"b", "two"}}},
        RecordCase{"KindsABranchCannotHoldAreSkipped", L"qa",
                   L"{\"product_name\":{\"x\":\"y\"},\"additional_attributes\":\"text\",\"request\":[1]}",
                   {{"product_name", "<null>"}, {"additional_attributes", "<null>"}, {"request", "<null>"}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AvroSerializer, ByteExactEncodingOfOneRecord) {
    avro_serializer serializer = Make(L"prod");
    const std::vector<std::uint8_t> body = serializer.serialize(L"{\"timestamp\":\"t\",\"event_date\":\"d\"}");
    // Header, block count 1 (zig-zag 2), "t" (length 1 -> 02), "d", eight empty required strings, ...
    ASSERT_GE(body.size(), 12u);
    // Ten bytes are 5 of header, 1 of block count and 2 each for "t" and "d". The size assertion
    // above keeps this range inside the body.
    const std::vector<std::uint8_t> start(body.begin(), body.begin() + 10);
    EXPECT_EQ(start, (std::vector<std::uint8_t>{0x00, 0x00, 0x01, 0x89, 0xCA, 0x02, 0x02, 't', 0x02, 'd'}));
    EXPECT_EQ(body.back(), 0x00);  // end of the array
}

TEST(AvroSerializer, EverySerialiserSharesOneCompiledSchema) {
    const avro_serializer first = Make(L"prod");
    const avro_serializer second = Make(L"qa");
    // Checked first because two null schemas would also compare equal.
    ASSERT_NE(first.Schema(), nullptr);
    EXPECT_EQ(first.Schema(), second.Schema());
}

// Each round builds its own serialiser, so 4 threads make 800 in total over the one shared schema.
// Equal bytes also require the two map entries to come out in the same order each time.
TEST(AvroSerializer, SerialisersOnSeveralThreadsAtOnceEncodeAlike) {
    const std::wstring body = L"{\"timestamp\":\"t\",\"event_date\":\"d\",\"event_id\":\"e\","
                              L"\"additional_attributes\":{\"a\":\"1\",\"b\":\"2\"}}";
    const std::vector<std::uint8_t> expected = Make(L"prod").serialize(body);
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    // Each thread writes only its own element, so no lock is needed. A vector<bool> would not do,
    // since its packed bits share memory.
    std::vector<int> alike(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is copied because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below before the counts are read.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) alike[t] += Make(L"prod").serialize(body) == expected ? 1 : 0;
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(alike[t], kRounds) << "thread " << t;
}

struct FailureCase {
    const char* name;
    std::wstring body;
};

class BadBody : public ::testing::TestWithParam<FailureCase> {};

// The message is compared in full, so callers see one text for all these bodies. An exception of
// another type is not caught here and fails the test.
TEST_P(BadBody, FailsWithTheParseText) {
    avro_serializer serializer = Make(L"qa");
    try {
        serializer.serialize(GetParam().body);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "avro_serializer::serialize failed: Failed to parse JSON payload for Avro serialization");
    }
}

// Valid JSON is not enough: an array or a string at the top is refused like malformed text, and so
// is anything after a complete object.
INSTANTIATE_TEST_SUITE_P(Bodies, BadBody,
                         ::testing::Values(FailureCase{"Array", L"[1, 2]"}, FailureCase{"NotJson", L"hello"},
                                           FailureCase{"Empty", L""}, FailureCase{"TrailingText", L"{} x"},
                                           FailureCase{"String", L"\"s\""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AvroSerializer, TimestampFormats) {
    EXPECT_EQ(avro_serializer::MakeUtcTimestamp(FixedTime()), "2026-03-01T09:05:07.123Z");
    EXPECT_EQ(avro_serializer::MakeUtcDate(FixedTime()), "2026-03-01");
    EXPECT_EQ(avro_serializer::MakeUtcTimestamp(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace avro_serializer_test
