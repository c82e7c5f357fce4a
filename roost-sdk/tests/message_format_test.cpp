/*
 * Pins the byte layout of framework messages from both ends. Building goes from payload_writer
 * through build_message into three texts (type, data, header), and decode_request turns those
 * texts back into a request. Checks on arriving data run through failure_of, which reduces a
 * thrown std::system_error to one std::errc value, so success and failure are compared the same
 * way. Expected bytes are spelled out by hand, so a change of field order, width or byte order
 * fails here even when writer and reader change together.
 */
#include "roost-sdk/ctp/message_format.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace message_format_test {
namespace {

using namespace ctp::detail;

// The expectation is not fatal: if the conversion fails, the test is marked as failed but goes on
// with whatever bytes were filled in.
std::vector<std::uint8_t> bytes_of(const platform::UniqueBstr& text) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(bstr_bytes(text.View(), bytes));
    return bytes;
}

// Returns the zero std::errc when the body throws nothing. The cast keeps the number of the error
// code and drops its category. An exception of another type is not caught here and fails the test
// itself.
std::errc failure_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::system_error& error) {
        return static_cast<std::errc>(error.code().value());
    }
    return std::errc{};
}

struct type_case {
    std::uint16_t id;
    const wchar_t* topic;
    const wchar_t* expected;
};

TEST(message_format, type_text_per_message_type_with_dummy_for_empty_topic) {
    const type_case cases[] = {
        {client_publish, L"qdxui.launch", L"framework.client.publish:qdxui.launch"},
        {client_publish, L"", L"framework.client.publish:dummy"},
        {client_subscribe, L"", L"framework.client.subscribe:dummy"},
        {client_signal, L"e", L"framework.client.signal:e"},
        {client_listen, L"", L"framework.client.listen:dummy"},
        {client_register_settings, L"", L"framework.client.register_settings:dummy"},
        {client_register_events, L"", L"framework.client.register_events:dummy"},
        {client_unsubscribe, L"", L"framework.client.unsubscribe:dummy"},
        {client_get_setting, L"a.b", L"framework.client.get_setting:a.b"},
        {client_set_setting, L"", L"framework.client.set_setting:dummy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(make_type_bstr(c.id, c.topic).View(), c.expected) << c.id;
    }
    // Type 23 has a name although the table above has no row for it. The unnamed numbers 24 and 0
    // give an empty text instead of an error.
    EXPECT_EQ(message_type_name(23), L"framework.module.register_settings");
    EXPECT_EQ(message_type_name(24), L"");
    EXPECT_EQ(message_type_name(0), L"");
}

TEST(message_format, header_is_forty_bytes_little_endian) {
    // Every byte of the multi-byte values differs, so a swapped or shifted byte shows up: 0x0102
    // must come out as 02 01. The test sets neither the header size nor the version, so the
    // expected 40 and 1 must appear without the caller's help.
    message_header header;
    header.data_size = 0x0102;
    header.time = 0x1122334455667788ull;
    header.request_id = 0xA1A2A3A4A5A6A7A8ull;
    header.type = client_set_setting;
    const platform::UniqueBstr text = make_header_bstr(header);
    // Length counts 16-bit units, so 40 header bytes make 20.
    EXPECT_EQ(text.Length(), 20u);
    const std::vector<std::uint8_t> expected = {
        40, 0, 0, 0, 0, 0, 0, 0,                             // header size
        0x02, 0x01, 0, 0, 0, 0, 0, 0,                        // data size
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,      // time
        0xA8, 0xA7, 0xA6, 0xA5, 0xA4, 0xA3, 0xA2, 0xA1,      // request id
        1, 0,                                                // version
        9, 0,                                                // type
        0, 0, 0, 0};                                         // padding
    EXPECT_EQ(bytes_of(text), expected);
}

TEST(message_format, odd_payload_leaves_one_unused_byte) {
    const std::uint8_t payload[] = {0x01};
    const platform::UniqueBstr data = make_data_bstr(payload);
    // The length is rounded up to whole units: one byte needs one unit, which holds two bytes. The
    // second byte is filler, so a reader needs the header's data_size to know where the payload
    // ends.
    EXPECT_EQ(data.Length(), 1u);
    EXPECT_EQ(bytes_of(data), (std::vector<std::uint8_t>{0x01, 0x00}));
}

TEST(message_format, counted_texts_of_zero_and_65535_units) {
    payload_writer empty;
    ASSERT_TRUE(empty.counted_text(L""));
    EXPECT_EQ(empty.bytes(), (std::vector<std::uint8_t>{0, 0}));

    // 65535 is the largest count that fits the 16-bit prefix, stored as FF FF. The total is 2 + 2
    // * 65535 = 131072 bytes, with the first character right behind the prefix.
    payload_writer full;
    ASSERT_TRUE(full.counted_text(std::wstring(65535, L'x')));
    ASSERT_EQ(full.bytes().size(), 2u + 2u * 65535u);
    EXPECT_EQ(full.bytes()[0], 0xFF);
    EXPECT_EQ(full.bytes()[1], 0xFF);
    EXPECT_EQ(full.bytes()[2], 'x');
    EXPECT_EQ(full.bytes()[3], 0);

    // One unit more no longer fits the count. The text is refused before anything is written, so
    // the writer stays usable and holds no stray prefix.
    payload_writer over;
    EXPECT_FALSE(over.counted_text(std::wstring(65536, L'x')));
    EXPECT_TRUE(over.bytes().empty());
    // A character above U+FFFF takes two units and counts as two.
    payload_writer wide;
    // The string has 65535 wide characters, but the last one becomes a surrogate pair, which makes
    // 65536 units. A check on the string's own length would let it through.
    EXPECT_FALSE(wide.counted_text(std::wstring(65534, L'x') + std::wstring(1, L'\U0001F600')));
}

TEST(message_format, pair_list_is_counted_texts_back_to_back) {
    payload_writer writer;
    const std::pair<std::wstring_view, std::wstring_view> pairs[] = {{L"a", L"1"}, {L"bc", L""}};
    ASSERT_TRUE(write_pair_list(writer, pairs));
    // Nothing states the number of pairs, so a reader has to go on until the bytes run out. The
    // empty second text of the last pair still takes its two count bytes, which gives 8 + 8 = 16
    // bytes in all.
    EXPECT_EQ(writer.bytes(), (std::vector<std::uint8_t>{1, 0, 'a', 0, 1, 0, '1', 0, 2, 0, 'b', 0, 'c', 0, 0, 0}));
    const std::vector<text_pair> read = read_pair_list(writer.bytes());
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].first, L"bc");
    EXPECT_EQ(read[1].second, L"");
}

// The first pair would fit on its own. It must not be left in the writer when the second fails,
// because it would then read back as a complete, shorter list.
TEST(message_format, pair_list_with_a_text_over_the_limit_is_refused_whole) {
    payload_writer writer;
    const std::wstring big(65536, L'v');
    const std::pair<std::wstring_view, std::wstring_view> pairs[] = {{L"a", L"1"}, {L"b", big}};
    EXPECT_FALSE(write_pair_list(writer, pairs));
    EXPECT_TRUE(writer.bytes().empty());
}

TEST(message_format, set_setting_request_payload) {
    payload_writer writer;
    writer.u32(2);
    writer.u64(20);
    writer.u64(4);
    const std::uint8_t value[] = {'h', 0, 'i', 0};
    writer.raw(value);
    // The last two arguments are the request id and the time. They are given different values so
    // that the checks on the decoded header notice if the two change places.
    const built_message message = build_message(client_set_setting, L"name", writer.bytes(), 7, 99);
    EXPECT_EQ(message.type.View(), L"framework.client.set_setting:name");
    EXPECT_EQ(bytes_of(message.data), (std::vector<std::uint8_t>{2, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0,
                                                                 0, 0, 0, 0, 'h', 0, 'i', 0}));
    const decoded_request request = decode_request(message.type.View(), message.data.View(), message.header.View());
    EXPECT_EQ(request.type, client_set_setting);
    EXPECT_EQ(request.topic, L"name");
    EXPECT_EQ(request.header.request_id, 7u);
    EXPECT_EQ(request.header.time, 99u);
    // The payload is 4 + 8 + 8 bytes of numbers and 4 bytes of raw value, 24 in all.
    EXPECT_EQ(request.payload.size(), 24u);
}

// The data text holds one unit, thus two bytes, while data_size says 1. Decoding has to cut the
// payload to data_size, or a second zero byte would appear in it.
TEST(message_format, unsubscribe_payload_is_one_byte) {
    const std::uint8_t flag[] = {1};
    const built_message message = build_message(client_unsubscribe, L"t", flag, 1, 0);
    const decoded_request request = decode_request(message.type.View(), message.data.View(), message.header.View());
    EXPECT_EQ(request.header.data_size, 1u);
    EXPECT_EQ(message.data.Length(), 1u);
    EXPECT_EQ(request.payload, (std::vector<std::uint8_t>{1}));
}

struct inbound_case {
    const char* name;
    std::uint64_t header_size;
    std::uint16_t version;
    std::size_t extra_bytes;
    std::errc expected;
};

class inbound_checks : public ::testing::TestWithParam<inbound_case> {};

// Writes the 40 header bytes field by field (four of 8 bytes, two of 2, one of 4), so that wrong
// values can be put in. The header-size case changes only the field; the real layout stays the
// same. With two extra bytes there are 44 in all, against the 40 + 2 that the header announces.
TEST_P(inbound_checks, header_and_size) {
    const inbound_case& c = GetParam();
    payload_writer writer;
    writer.u64(c.header_size);
    writer.u64(2);
    writer.u64(0);
    writer.u64(0);
    writer.u16(c.version);
    writer.u16(response_signal);
    writer.u32(0);
    writer.u16(0);  // the payload: 2 bytes
    for (std::size_t i = 0; i < c.extra_bytes; ++i) writer.byte(0);
    const std::vector<std::uint8_t>& data = writer.bytes();
    // The result of check_header feeds check_size, so a refused header ends the body before the
    // size is looked at.
    const std::errc got = failure_of([&] { check_size(check_header(data), data); });
    EXPECT_EQ(got, c.expected);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    cases, inbound_checks,
    ::testing::Values(inbound_case{"valid", 40, 1, 0, std::errc{}},
                      inbound_case{"version_two", 40, 2, 0, std::errc::invalid_argument},
                      inbound_case{"header_size_32", 32, 1, 0, std::errc::invalid_argument},
                      inbound_case{"two_bytes_longer", 40, 1, 2, std::errc::message_size}),
    [](const auto& info) { return std::string(info.param.name); });

// 38 bytes are two short of a header. This counts as an invalid header, not as a wrong message
// size.
TEST(message_format, short_data_is_an_invalid_header) {
    const std::vector<std::uint8_t> data(38, 0);
    EXPECT_EQ(failure_of([&] { check_header(data); }), std::errc::invalid_argument);
}

// The result is the topic behind the colon. An empty topic is refused, which fits the building
// side, where an empty topic is replaced by "dummy" and the type text does not end at its colon.
TEST(message_format, type_check_needs_name_colon_and_a_character) {
    EXPECT_EQ(check_type(L"framework.response.signal:e", L"framework.response.signal"), L"e");
    EXPECT_EQ(failure_of([] { check_type(L"framework.response.signal:", L"framework.response.signal"); }),
              std::errc::invalid_argument);
    EXPECT_EQ(failure_of([] { check_type(L"framework.response.signalXe", L"framework.response.signal"); }),
              std::errc::invalid_argument);
}

TEST(message_format, truncated_pair_list_delivers_nothing) {
    payload_writer writer;
    ASSERT_TRUE(writer.counted_text(L"key"));
    ASSERT_TRUE(writer.counted_text(L"value"));
    std::vector<std::uint8_t> data = writer.bytes();
    // Dropping two bytes removes the last character of "value": its count still says 5, but only 4
    // units follow. The key before it is intact, yet the whole list must fail.
    data.pop_back();
    data.pop_back();
    EXPECT_EQ(failure_of([&] { read_pair_list(data); }), std::errc::message_size);
}

TEST(message_format, named_values_skip_repeated_names_and_refuse_truncation) {
    // Each entry is a counted name followed by a 32-bit value. Of the two "domain" entries the
    // first wins, so its value stays 1 and ctrl_code moves up to index 1.
    payload_writer writer;
    ASSERT_TRUE(writer.counted_text(L"domain"));
    writer.u32(1);
    ASSERT_TRUE(writer.counted_text(L"domain"));
    writer.u32(2);
    ASSERT_TRUE(writer.counted_text(L"ctrl_code"));
    writer.u32(14);
    const auto values = read_named_values(writer.bytes());
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].second, 1u);
    EXPECT_EQ(values[1].first, L"ctrl_code");
    std::vector<std::uint8_t> cut = writer.bytes();
    // Leaves three of the last value's four bytes.
    cut.pop_back();
    EXPECT_EQ(failure_of([&] { read_named_values(cut); }), std::errc::message_size);
}

}  // namespace
}  // namespace message_format_test
