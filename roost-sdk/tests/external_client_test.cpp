/*
 * Checks the external client end to end against a fake settings service in the same process, and
 * the communicator object without any service. Client calls travel over a socket to the service,
 * whose recorded requests show what was sent, while pushes go the other way to subscribers and
 * listeners. Gates and latches fix the order of events between the threads: a hook blocks the
 * connection, the test acts, then the gate opens. Tests that push first wait for the registration,
 * because a push reaches registered clients only.
 */
#include "roost-sdk/ctp/client_instance.h"
#include "roost-sdk/ctp/com_client_communicator.h"
#include "roost-sdk/ctp/external_client_impl.h"
#include "roost-sdk/ctp/framework_error.h"
#include "roost-sdk/ctp/message_format.h"
#include "roost-sdk/testing/fake_settings_service.h"

#include "platform/com/ComActivation.h"
#include "platform/com/UniqueVariant.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

namespace external_client_test {
namespace {

using ctp::external_client_impl;
using ctp::testing::fake_action;
using ctp::testing::fake_settings_service;

// The low 40 bits are zero because request ids count up in them: the first request carries the uid
// itself, the second uid | 1.
constexpr std::uint64_t test_uid = 0x0000AB0000000000ull;

// Retries every 20 ms keep tests with an absent or refusing service short, and the 200 ms teardown
// bound limits how long destroying a client waits on a stuck connection.
ctp::detail::com_connection_options quick_options() {
    ctp::detail::com_connection_options options;
    options.retry_interval = std::chrono::milliseconds(20);
    options.teardown_bound = std::chrono::milliseconds(200);
    return options;
}

// Opens when told to; the service's hook waits on it to hold the client's connection thread.
class gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate makes the order of wait() and open() irrelevant: a thread that arrives
        // after opening passes at once. The gate never closes again.
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        {
            std::scoped_lock lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Runs the body on a fresh thread, whose wait starts at the client default.
template <typename Body>
void on_fresh_thread(Body body) {
    std::thread thread(body);
    thread.join();
}

class external_client : public ::testing::Test {
protected:
    std::unique_ptr<external_client_impl> make_client() {
        auto client = std::make_unique<external_client_impl>(test_uid, quick_options());
        client->set_default_timeout(10'000);
        return client;
    }

    platform::testing::TestMachineRoot root_;
};

// An empty text can be stored and read back; a removed name gives not_found together with an empty
// value.
TEST_F(external_client, text_settings_round_trip_and_removal) {
    fake_settings_service service;
    auto client = make_client();
    auto& settings = client->settings();
    EXPECT_EQ(settings.set_string(L"product_acquisition_flow", L"silent", 20), ctp::to_error_code(0));
    const auto read = settings.get_wstring(L"product_acquisition_flow");
    EXPECT_EQ(read.error, ctp::to_error_code(0));
    EXPECT_EQ(read.value, L"silent");
    EXPECT_EQ(settings.set_string(L"empty", L"", 20), ctp::to_error_code(0));
    EXPECT_EQ(settings.get_wstring(L"empty").value, L"");
    EXPECT_EQ(settings.remove(L"product_acquisition_flow", 20), ctp::to_error_code(0));
    const auto missing = settings.get_wstring(L"product_acquisition_flow");
    EXPECT_EQ(missing.error, ctp::to_error_code(ctp::framework_error::not_found));
    EXPECT_EQ(missing.value, L"");

    const auto requests = service.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].type, ctp::detail::client_set_setting);
    // kind 2, option 20, 12 bytes of "silent"
    EXPECT_EQ(requests[0].payload[0], 2);
    // Bytes 4 and 12 are the lowest bytes of the option and of the value's length: "silent" has 6
    // characters of two bytes, so 12 bytes follow the fixed 20.
    EXPECT_EQ(requests[0].payload[4], 20);
    EXPECT_EQ(requests[0].payload[12], 12);
    EXPECT_EQ(requests[0].payload.size(), 20u + 12u);
    EXPECT_EQ(requests[0].header.request_id, test_uid);
    EXPECT_EQ(requests[1].header.request_id, test_uid | 1);
    // The last request is the read that finds nothing, so the removal is the one before it. It
    // consists of the fixed part alone, with kind 0 and no value bytes.
    const auto& removal = requests[requests.size() - 2];
    EXPECT_EQ(removal.payload.size(), 20u);
    EXPECT_EQ(removal.payload[0], 0);
}

// Receives a value by lending its own vector as the room to write into. The pointer holds until
// the next call resizes the vector, and the call count shows whether the client asked for room at
// all.
class capture_value final : public ctp::framework::v1::setting_value {
public:
    std::pair<void*, std::size_t> make_room(std::size_t bytes) override {
        ++calls;
        storage.resize(bytes);
        return {storage.data(), storage.size()};
    }
    int calls = 0;
    std::vector<std::uint8_t> storage;
};

// The fake answers by the stored kind alone, so it is the client that notices the mismatch. Asking
// for kind 2 of a stored number gives invalid_data without any room being requested, asking for
// kind 0 is an invalid argument, and kind 1 delivers the eight bytes as stored.
TEST_F(external_client, setting_kinds_are_checked_against_the_stored_kind) {
    fake_settings_service service;
    service.put_setting(L"count", {1, {7, 0, 0, 0, 0, 0, 0, 0}});
    auto client = make_client();
    capture_value value;
    EXPECT_EQ(client->get_setting(nullptr, L"count", 2, value, -1), ctp::framework_error::invalid_data);
    EXPECT_EQ(value.calls, 0);
    EXPECT_EQ(client->get_setting(nullptr, L"count", 0, value, -1), ctp::framework_error::invalid_argument);
    EXPECT_EQ(client->get_setting(nullptr, L"count", 1, value, -1), 0);
    EXPECT_EQ(value.storage, (std::vector<std::uint8_t>{7, 0, 0, 0, 0, 0, 0, 0}));
    service.put_setting(L"text", {2, {'a', 0, 'b', 0, 'c', 0}});
    const auto text = client->settings().get_wstring(L"text");
    EXPECT_EQ(text.value, L"abc");
}

// Text values come back whole whatever their length, and UTF-16 surrogate pairs become one character each (an
// unpaired surrogate stays a unit of its own).
TEST_F(external_client, text_values_come_back_whole_at_every_length_and_with_surrogate_pairs) {
    struct text_case {
        const char* what;
        std::u16string units;
        std::wstring expected;
    };
    // One unit per character for the whole length: the values run from 0x20 to 0x20 + 0xCFFF =
    // 0xD01F and start over at i = 0xD000, so they stay below the surrogates, which begin at
    // 0xD800, and contain no null.
    std::u16string longest(65535, u'\0');
    std::wstring longest_text(65535, L'\0');
    for (std::size_t i = 0; i < longest.size(); ++i) {
        longest[i] = static_cast<char16_t>(0x20 + i % 0xD000);
        longest_text[i] = static_cast<wchar_t>(longest[i]);
    }
    // The pair D83D DE00 joins to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, one wide character, so
    // that case expects three characters from four units. The trailing D83D has no partner and is
    // expected unchanged.
    const std::vector<text_case> cases = {
        {"empty", u"", L""},
        {"short", u"abc", L"abc"},
        {"65535 units", longest, longest_text},
        {"a surrogate pair", u"a\xD83D\xDE00" u"b", std::wstring(L"a") + static_cast<wchar_t>(0x1F600) + L"b"},
        {"an unpaired high surrogate at the end", u"ab\xD83D", std::wstring(L"ab") + static_cast<wchar_t>(0xD83D)},
    };
    fake_settings_service service;
    auto client = make_client();
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> bytes;
        // Low byte first, as the service stores text. The byte count is even, so the service can
        // lend the units instead of building a string for the reply.
        for (char16_t unit : c.units) {
            bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
        }
        service.put_setting(L"text", {2, bytes});
        const auto read = client->settings().get_wstring(L"text");
        EXPECT_EQ(read.error, ctp::to_error_code(0));
        EXPECT_EQ(read.value.size(), c.expected.size());
        EXPECT_TRUE(read.value == c.expected);
    }
}

// The service lends a stored text to the reply it sends: a write meanwhile must neither change nor free what is
// being sent, so every read comes back as one whole value, the old or the new.
TEST_F(external_client, a_text_rewritten_while_it_is_read_comes_back_as_one_whole_value) {
    constexpr std::size_t units = 65535;
    const auto stored = [](std::uint8_t letter) {
        std::vector<std::uint8_t> bytes(units * 2, 0);
        for (std::size_t i = 0; i < units; ++i) bytes[2 * i] = letter;
        return ctp::testing::stored_setting{2, bytes};
    };
    fake_settings_service service;
    service.put_setting(L"text", stored('a'));
    auto client = make_client();
    std::atomic<bool> reading{true};
    std::thread writer([&] {
        // Starts with b because a is already stored, then alternates, so each write changes the
        // whole text. Each put_setting swaps in a new value while a reply may still be sending the
        // old one.
        for (std::uint8_t letter = 'b'; reading.load(); letter = letter == 'a' ? 'b' : 'a') {
            service.put_setting(L"text", stored(letter));
        }
    });
    for (int i = 0; i < 200; ++i) {
        const auto read = client->settings().get_wstring(L"text");
        ASSERT_EQ(read.error, ctp::to_error_code(0));
        ASSERT_EQ(read.value.size(), units);
        const bool whole = read.value == std::wstring(units, L'a') || read.value == std::wstring(units, L'b');
        ASSERT_TRUE(whole) << "read " << i << " mixes two values";
    }
    reading = false;
    writer.join();
}

// An empty topic travels as "dummy". The text of 65,536 characters is refused in the client, as
// the request count of two shows: the refused one never reached the service.
TEST_F(external_client, publish_sends_dummy_for_an_empty_topic_and_refuses_oversized_texts) {
    fake_settings_service service;
    auto client = make_client();
    EXPECT_TRUE(client->publish(L"", L"{}").has_value());
    EXPECT_TRUE(client->publish(L"qdxui.launch", L"{\"source\":\"installer\"}").has_value());
    const auto refused = client->publish(L"t", std::wstring(65536, L'x'));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ctp::to_error_code(ctp::framework_error::invalid_argument));
    const ctp::v1::data_element big[] = {{L"k", std::wstring_view(L"v")}, {std::wstring(65536, L'n'), L""}};
    (void)big;
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].topic, L"dummy");
    EXPECT_EQ(requests[1].topic, L"qdxui.launch");
    // The text {"source":"installer"} has 22 characters of two bytes behind two leading bytes, 46
    // in all.
    EXPECT_EQ(requests[1].payload.size(), 2u + 2u * 22u);
}

// One value that is too long refuses the whole event, valid pair included, and nothing is sent.
// The telemetry call then uses a span of length 1, so that just the pair a=1 goes out, behind the
// unique_id pair the client puts in front.
TEST_F(external_client, signal_pairs_over_the_limit_are_refused_before_sending) {
    fake_settings_service service;
    auto client = make_client();
    const std::wstring long_value(65536, L'v');
    const ctp::v1::data_element pairs[] = {{L"a", L"1"}, {L"b", long_value}};
    const auto refused = client->signal_event(L"e", pairs);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ctp::to_error_code(ctp::framework_error::invalid_argument));
    ASSERT_TRUE(client->send_telemetry(L"id-1", std::span<const ctp::v1::data_element>(pairs, 1)).has_value());
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].topic, L"framework.send_telemetry");
    const auto sent = ctp::detail::read_pair_list(requests[0].payload);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (ctp::detail::text_pair{L"unique_id", L"id-1"}));
    EXPECT_EQ(sent[1], (ctp::detail::text_pair{L"a", L"1"}));
}

// The service hears of the first registration for a name and of the end of the last one; those
// between stay inside the client. The subscriptions get ids 1 and 2, the listener -1, and the id
// is the payload: 1 as eight bytes lowest first, -1 as eight bytes of 0xFF.
TEST_F(external_client, registrations_send_only_first_and_last_requests) {
    fake_settings_service service;
    auto client = make_client();
    auto first = client->subscribe(L"topic", [](auto, auto) {});
    auto second = client->subscribe(L"topic", [](auto, auto) {});
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->id(), 1);
    EXPECT_EQ(second->id(), 2);
    auto listener = client->listen_event(L"event", [](auto, auto) {});
    ASSERT_TRUE(listener.has_value());
    EXPECT_EQ(listener->id(), -1);
    first->reset();   // one registration left: nothing sent
    second->reset();  // the last one: unsubscribe with byte 0
    listener->reset();
    client->unsubscribe(99);  // unknown: still sent, on "dummy"
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].type, ctp::detail::client_subscribe);
    EXPECT_EQ(requests[0].payload, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(requests[1].type, ctp::detail::client_listen);
    EXPECT_EQ(requests[1].payload, (std::vector<std::uint8_t>(8, 0xFF)));
    // The single byte tells the two kinds apart: 0 ends a subscription, 1 ends a listener. The id
    // 99 belongs to no topic, so its request goes out on "dummy".
    EXPECT_EQ(requests[2].type, ctp::detail::client_unsubscribe);
    EXPECT_EQ(requests[2].topic, L"topic");
    EXPECT_EQ(requests[2].payload, (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(requests[3].payload, (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(requests[4].topic, L"dummy");
}

// The watched names stay in the client: the registration carries the topic "dummy" and two zero
// bytes, not a and b. A read carries just the kind as four bytes, lowest first, which is the data
// size of 4 in its header.
TEST_F(external_client, registration_and_read_payloads) {
    fake_settings_service service;
    auto client = make_client();
    const std::wstring_view names[] = {L"a", L"b"};
    ASSERT_TRUE(client->register_for_setting_changes(names).has_value());
    ASSERT_TRUE(client->register_for_system_events(nullptr).has_value());
    capture_value value;
    EXPECT_EQ(client->get_setting(nullptr, L"missing", 2, value, -1), ctp::framework_error::not_found);
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].type, ctp::detail::client_register_settings);
    EXPECT_EQ(requests[0].topic, L"dummy");
    EXPECT_EQ(requests[0].payload, (std::vector<std::uint8_t>{0, 0}));
    EXPECT_EQ(requests[1].type, ctp::detail::client_register_events);
    EXPECT_EQ(requests[1].payload, (std::vector<std::uint8_t>{0, 0}));
    EXPECT_EQ(requests[2].type, ctp::detail::client_get_setting);
    EXPECT_EQ(requests[2].topic, L"missing");
    EXPECT_EQ(requests[2].payload, (std::vector<std::uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(requests[2].header.header_size, 40u);
    EXPECT_EQ(requests[2].header.version, 1u);
    EXPECT_EQ(requests[2].header.data_size, 4u);
}

// Both message forms lead to the same subscriber: the bare topic and the topic behind
// framework.response.invoke. An unknown topic still succeeds as a call, with hr 0, and reports
// 0x80000004 through the result; a prefix without a topic reports the same.
TEST_F(external_client, published_messages_reach_subscribers_on_workers) {
    fake_settings_service service;
    auto client = make_client();
    std::latch delivered(2);
    std::mutex mutex;
    std::vector<std::wstring> payloads;
    auto subscription = client->subscribe(L"news", [&](std::wstring_view topic, std::wstring_view payload) {
        // The callbacks run on worker threads, possibly at once and in either order, so they share
        // the vector under the mutex and the result is sorted before it is compared.
        std::scoped_lock lock(mutex);
        payloads.push_back(std::wstring(topic) + L"=" + std::wstring(payload));
        delivered.count_down();
    });
    ASSERT_TRUE(subscription.has_value());
    // Without a registered client push() returns an empty list, and the [0] accesses below would
    // read past it.
    ASSERT_TRUE(service.wait_for_registrations(1));
    auto plain = service.push(L"news", L"one");
    auto invoke = service.push(L"framework.response.invoke:news", L"two");
    auto unknown = service.push(L"nobody", L"x");
    auto short_invoke = service.push(L"framework.response.invoke", L"x");
    delivered.wait();
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].result, 0);
    EXPECT_EQ(invoke[0].result, 0);
    EXPECT_EQ(unknown[0].hr, 0);
    EXPECT_EQ(static_cast<std::uint32_t>(unknown[0].result), 0x80000004u);
    EXPECT_EQ(static_cast<std::uint32_t>(short_invoke[0].result), 0x80000004u);
    std::scoped_lock lock(mutex);
    std::sort(payloads.begin(), payloads.end());
    EXPECT_EQ(payloads, (std::vector<std::wstring>{L"news=one", L"news=two"}));
}

std::vector<std::uint8_t> pairs_payload(std::initializer_list<std::pair<std::wstring_view, std::wstring_view>> pairs) {
    ctp::detail::payload_writer writer;
    std::vector<std::pair<std::wstring_view, std::wstring_view>> list(pairs);
    EXPECT_TRUE(ctp::detail::write_pair_list(writer, list));
    return writer.bytes();
}

// A change passes to the listener only for watched names. Watching b lets one of two pairs
// through, and registering "*" lets both through in the order of the message. The listener has
// finished when push_response returns, so seen is read without a lock, unlike with subscribers.
TEST_F(external_client, setting_changes_pass_the_watched_names_in_message_order) {
    fake_settings_service service;
    auto client = make_client();
    std::vector<std::wstring> seen;
    auto listener = client->listen_event(L"framework.setting_changed", [&](std::wstring_view, auto data) {
        for (const auto& e : data) seen.push_back(std::wstring(e.name) + L"=" + std::wstring(e.value));
    });
    ASSERT_TRUE(service.wait_for_registrations(1));
    const auto payload = pairs_payload({{L"a", L"1"}, {L"b", L"2"}});
    // No watched names: answered with success, nobody called.
    auto none = service.push_response(ctp::detail::response_setting_change, L"x", payload);
    EXPECT_EQ(none[0].result, 0);
    EXPECT_TRUE(seen.empty());
    const std::wstring_view only_b[] = {L"b"};
    client->watch_settings(only_b, true);
    service.push_response(ctp::detail::response_setting_change, L"x", payload);
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"b=2"}));
    seen.clear();
    const std::wstring_view all[] = {L"*"};
    ASSERT_TRUE(client->register_for_setting_changes(all).has_value());
    service.push_response(ctp::detail::response_setting_change, L"x", payload);
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"a=1", L"b=2"}));
    seen.clear();
    // A long value is delivered whole.
    const std::wstring long_value(100, L'z');
    service.push_response(ctp::detail::response_setting_change, L"x", pairs_payload({{L"oobe.token", long_value}}));
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"oobe.token=" + long_value}));
    seen.clear();
    // A payload of 65,535 characters or more is reported, then delivered like any other.
    const std::wstring huge(65000, L'h');
    // Two values of 65,000 characters each fit on their own, but together make 130,000, which
    // takes the payload past the 65,535 mark.
    const auto big = pairs_payload({{L"a", huge}, {L"b", huge}});
    EXPECT_EQ(service.push_response(ctp::detail::response_setting_change, L"x", big)[0].result, 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], L"b=" + huge);
}

// The listener is called once, for the one well-formed signal. An unheard name, a list cut short,
// a message too short for its header and an unknown response kind each get a nonzero result.
TEST_F(external_client, signals_reach_listeners_and_malformed_ones_are_answered_22) {
    fake_settings_service service;
    auto client = make_client();
    int calls = 0;
    auto listener = client->listen_event(L"ping", [&](std::wstring_view name, auto data) {
        EXPECT_EQ(name, L"ping");
        EXPECT_EQ(data.size(), 1u);
        ++calls;
    });
    ASSERT_TRUE(service.wait_for_registrations(1));
    EXPECT_EQ(service.push_response(ctp::detail::response_signal, L"ping", pairs_payload({{L"k", L"v"}}))[0].result, 0);
    EXPECT_EQ(calls, 1);
    // No listener for that name.
    EXPECT_NE(service.push_response(ctp::detail::response_signal, L"other", pairs_payload({{L"k", L"v"}}))[0].result, 0);
    // A truncated list delivers nothing.
    auto cut = pairs_payload({{L"k", L"value"}});
    // Removes two bytes, one UTF-16 unit, so the list holds "valu" where five characters were
    // written.
    cut.pop_back();
    cut.pop_back();
    EXPECT_NE(service.push_response(ctp::detail::response_signal, L"ping", cut)[0].result, 0);
    // A header that does not check out.
    EXPECT_NE(service.push(L"framework.response.signal:ping", L"short")[0].result, 0);
    EXPECT_EQ(calls, 1);
    // An unknown response kind.
    EXPECT_NE(service.push(L"framework.response.other:x", L"")[0].result, 0);
}

class recording_handler final : public ctp::v1::system_event_handler {
public:
    void on_session_change(std::int32_t event_type, const ctp::v1::session_record* session) override {
        calls.push_back(L"session " + std::to_wstring(event_type) + L" " + std::to_wstring(session->size) + L" " +
                        std::to_wstring(session->session_id));
    }
    void on_domain1_event(const std::uint32_t (&record)[4]) override {
        calls.push_back(L"domain1 " + std::to_wstring(record[0]) + L" " + std::to_wstring(record[1]));
    }
    void on_domain3_event(std::int32_t control, std::int32_t event_type) override {
        calls.push_back(L"domain3 " + std::to_wstring(control) + L" " + std::to_wstring(event_type));
    }
    std::vector<std::wstring> calls;
};

std::vector<std::uint8_t> named_values(std::initializer_list<std::pair<std::wstring_view, std::uint32_t>> values) {
    ctp::detail::payload_writer writer;
    for (const auto& [name, value] : values) {
        EXPECT_TRUE(writer.counted_text(name));
        writer.u32(value);
    }
    return writer.bytes();
}

// Six well-formed events succeed once the handler is set, yet just three calls come out of them.
// Session control 14 calls the handler while 7 does not, the two domain 1 events make one call
// between them, and domain 2 makes none. A success result therefore means understood, not handled.
TEST_F(external_client, system_events_call_the_handler_by_domain) {
    fake_settings_service service;
    auto client = make_client();
    ASSERT_TRUE(service.wait_for_registrations(1));
    const auto send = [&](std::initializer_list<std::pair<std::wstring_view, std::uint32_t>> values) {
        return service.push_response(ctp::detail::response_system_event, L"s", named_values(values))[0].result;
    };
    EXPECT_EQ(send({{L"domain", 3}, {L"ctrl_code", 1}, {L"event_type", 2}}), 0);  // no handler yet
    recording_handler handler;
    ASSERT_TRUE(client->register_for_system_events(&handler).has_value());
    EXPECT_EQ(send({{L"domain", 0}, {L"ctrl_code", 14}, {L"event_type", 5}, {L"session_id", 3}}), 0);
    EXPECT_EQ(send({{L"domain", 0}, {L"ctrl_code", 7}, {L"event_type", 5}, {L"session_id", 3}}), 0);
    EXPECT_EQ(send({{L"domain", 1}, {L"ctrl_code", 9}, {L"event_type", 0}}), 0);
    EXPECT_EQ(send({{L"domain", 1}, {L"ctrl_code", 9}, {L"event_type", 2}}), 0);
    EXPECT_EQ(send({{L"domain", 2}}), 0);
    EXPECT_EQ(send({{L"domain", 3}, {L"ctrl_code", 4}, {L"event_type", 6}}), 0);
    // A missing field that the event needs is an error: the domain itself, or the session id for a
    // session event.
    EXPECT_NE(send({{L"ctrl_code", 14}}), 0);                                     // no domain
    EXPECT_NE(send({{L"domain", 0}, {L"ctrl_code", 14}, {L"event_type", 5}}), 0);  // no session id
    EXPECT_EQ(handler.calls, (std::vector<std::wstring>{L"session 5 8 3", L"domain1 9 9", L"domain3 4 6"}));
}

// The type the caller puts into the variant is a request: the name is text, so asking for VT_I4
// fails, while a variant left as created gets the property's own type, as the uid shows. Property
// names are compared with case.
TEST_F(external_client, property_bag_answers_the_client_properties) {
    fake_settings_service service;
    auto client = make_client();
    ASSERT_TRUE(service.wait_for_registrations(1));
    platform::UniqueVariant name;
    EXPECT_EQ(service.read_property(L"framework.client.property.name", *name.Put()), platform::S_OK);
    ASSERT_EQ(name.Get().vt, platform::VT_BSTR);
    EXPECT_EQ(std::wstring(name.Get().bstrVal), L"external client");
    platform::VARIANT number;
    number.vt = platform::VT_I4;
    EXPECT_EQ(service.read_property(L"framework.client.property.name", number), platform::E_INVALIDARG);
    platform::VARIANT empty;
    EXPECT_EQ(service.read_property(L"FRAMEWORK.CLIENT.PROPERTY.NAME", empty), platform::E_INVALIDARG);
    platform::VARIANT uid;
    EXPECT_EQ(service.read_property(L"framework.client.property.uid", uid), platform::S_OK);
    EXPECT_EQ(uid.vt, platform::VT_UI8);
    EXPECT_EQ(uid.ullVal, test_uid);
}

TEST_F(external_client, wrong_variant_type_fails_that_request_only) {
    fake_settings_service service;
    service.put_setting(L"a", {2, {'x', 0}});
    std::atomic<int> seen{0};
    // Only the first request gets the wrong type. The second read returns its value, which shows
    // that such an answer does not spoil later requests.
    service.set_request_hook([&](const auto&) { return ++seen == 1 ? fake_action::wrong_type : fake_action::answer; });
    auto client = make_client();
    EXPECT_EQ(client->settings().get_wstring(L"a").error, ctp::to_error_code(ctp::framework_error::invalid_argument));
    EXPECT_EQ(client->settings().get_wstring(L"a").value, L"x");
}

TEST_F(external_client, failed_answers_map_to_framework_codes) {
    fake_settings_service service;
    // 0x80070005 is the HRESULT E_ACCESSDENIED; the client hands its caller the framework's own
    // access_denied instead.
    service.failure = static_cast<std::int32_t>(0x80070005u);
    service.set_request_hook([](const auto&) { return fake_action::fail; });
    auto client = make_client();
    EXPECT_EQ(client->settings().set_string(L"a", L"b", 20), ctp::to_error_code(ctp::framework_error::access_denied));
}

TEST_F(external_client, absent_service_times_out_then_is_reached_once_it_listens) {
    std::atomic<int> attempts{0};
    auto options = quick_options();
    options.on_connect_attempt = [&] { ++attempts; };
    // Registers the class with nobody listening on the socket, so connecting fails and is retried
    // while the caller's 100 ms run out.
    ASSERT_EQ(platform::RegisterLocalServerClass(ctp::detail::settings_service_class, L"settings.sock"),
              platform::ERROR_SUCCESS);
    external_client_impl client(test_uid, options);
    client.set_default_timeout(100);
    on_fresh_thread([&] {
        EXPECT_EQ(client.settings().set_string(L"a", L"b", 20), ctp::to_error_code(ctp::framework_error::timed_out));
    });
    EXPECT_GE(attempts.load(), 1);
    fake_settings_service service;
    client.set_default_timeout(10'000);
    on_fresh_thread([&] { EXPECT_EQ(client.settings().set_string(L"c", L"d", 20), ctp::to_error_code(0)); });
    // The write whose caller stopped waiting was never sent.
    const auto settings = service.settings();
    EXPECT_EQ(settings.count(L"a"), 0u);
    EXPECT_EQ(settings.count(L"c"), 1u);
}

// The request reaches the service, where the hook holds it longer than the 50 ms its caller waits.
// Its late answer must not be taken for the answer to the next request, and it is not sent twice:
// two requests arrive in all.
TEST_F(external_client, read_that_timed_out_is_still_sent_but_its_answer_dropped) {
    fake_settings_service service;
    gate hold;
    service.set_request_hook([&](const ctp::detail::decoded_request& r) {
        if (r.topic == L"slow") hold.wait();
        return fake_action::answer;
    });
    auto client = make_client();
    client->set_default_timeout(50);
    on_fresh_thread([&] {
        EXPECT_EQ(client->settings().get_wstring(L"slow").error, ctp::to_error_code(ctp::framework_error::timed_out));
    });
    // Opened before the next call, because the connection thread is still inside the slow one and
    // sends nothing until it returns.
    hold.open();
    client->set_default_timeout(10'000);
    on_fresh_thread([&] { EXPECT_EQ(client->settings().set_string(L"after", L"x", 20), ctp::to_error_code(0)); });
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].topic, L"slow");
}

// The blocker keeps the connection busy until a, b and c are queued. The second of them is then
// held until newer is queued as well, and dropped. If the threads queued them as a, b, c, the
// service records blocker, a, b, newer, b, c.
TEST_F(external_client, batch_dropped_after_its_first_request_is_sent_again_behind_newer_ones) {
    fake_settings_service service;
    gate hold_first;
    gate hold_second;
    std::latch second_arrived(1);
    std::atomic<int> arrived{0};
    service.set_request_hook([&](const ctp::detail::decoded_request& r) {
        // Counts arrivals, not names, because the threads may queue a, b and c in any order. The
        // blocker is 1 and the batch starts at 2, so 3 is its second request; later arrivals count
        // on from 4 and are answered.
        ++arrived;
        if (r.topic == L"blocker") hold_first.wait();
        if (arrived.load() == 3) {  // the second of the batch
            second_arrived.count_down();
            hold_second.wait();
            return fake_action::drop;
        }
        return fake_action::answer;
    });
    auto client = make_client();
    std::vector<std::thread> callers;
    callers.emplace_back([&] { EXPECT_EQ(client->settings().set_string(L"blocker", L"0", 20), ctp::to_error_code(0)); });
    // The blocker must be at the service first, or one of the other three could be sent before it.
    ASSERT_TRUE(service.wait_for_requests(1));
    // Three requests queue up behind the blocker and travel as one batch.
    for (const wchar_t* name : {L"a", L"b", L"c"}) {
        callers.emplace_back([&client, name] {
            EXPECT_EQ(client->settings().set_string(name, L"v", 20), ctp::to_error_code(0));
        });
    }
    // The three travel as one batch once they are all queued behind the blocker.
    while (client->queued_requests() < 3) std::this_thread::yield();
    hold_first.open();
    second_arrived.wait();
    callers.emplace_back([&] { EXPECT_EQ(client->settings().set_string(L"newer", L"v", 20), ctp::to_error_code(0)); });
    while (client->queued_requests() < 1) std::this_thread::yield();
    hold_second.open();
    // Each caller expects success, so the drop and the resending stay hidden from them.
    for (auto& caller : callers) caller.join();
    std::vector<std::wstring> order;
    for (const auto& r : service.requests()) order.push_back(r.topic);
    // a was answered before the drop and is not sent again; b and c follow what was queued meanwhile.
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(order[0], L"blocker");
    EXPECT_EQ(order[3], L"newer");
    // The dropped request was recorded when it arrived and again when it was resent, hence the
    // same topic at 2 and 4. Positions 1, 2 and 5 are the three different ones.
    EXPECT_EQ(order[4], order[2]);
    std::vector<std::wstring> batch = {order[1], order[2], order[5]};
    std::sort(batch.begin(), batch.end());
    EXPECT_EQ(batch, (std::vector<std::wstring>{L"a", L"b", L"c"}));
}

// The caller gives up after 20 ms, but the connection thread stays in the call that the hook
// holds. Leaving the inner block destroys the client, and call_returned still being false proves
// that this did not wait for the service to answer.
TEST_F(external_client, teardown_does_not_wait_for_a_hung_service) {
    fake_settings_service service;
    gate hold;
    std::atomic<bool> call_returned{false};
    service.set_request_hook([&](const auto&) {
        hold.wait();
        call_returned = true;
        return fake_action::answer;
    });
    {
        auto client = make_client();
        client->set_default_timeout(20);
        on_fresh_thread([&] { EXPECT_FALSE(client->publish(L"t", L"x").has_value()); });
        ASSERT_TRUE(service.wait_for_requests(1));
    }  // the connection thread is stuck in the call: the bounded teardown cuts the connection
    // The client was gone while the service still held the call.
    EXPECT_FALSE(call_returned.load());
    hold.open();
}

// Here the client hangs earlier, in its registration, before any request. The latch makes sure the
// service has entered the hook before the client is destroyed, so that the teardown really meets a
// waiting registration.
TEST_F(external_client, teardown_does_not_wait_for_a_registration_that_hangs) {
    fake_settings_service service;
    gate hold;
    std::latch entered(1);
    std::atomic<bool> registration_returned{false};
    service.set_registration_hook([&] {
        entered.count_down();
        hold.wait();
        registration_returned = true;
    });
    {
        auto client = make_client();
        entered.wait();
    }  // the connection thread waits for the registration's answer: the bounded teardown cuts it
    // The client was gone while the service still held the registration.
    EXPECT_FALSE(registration_returned.load());
    hold.open();
    service.set_registration_hook(nullptr);
}

TEST_F(external_client, refused_registration_is_retried) {
    fake_settings_service service;
    service.refuse_registration(true);
    std::atomic<int> attempts{0};
    auto options = quick_options();
    options.on_connect_attempt = [&] { ++attempts; };
    external_client_impl client(test_uid, options);
    while (attempts.load() < 3) std::this_thread::yield();
    // At the third attempt two have already been refused, which shows that the client keeps
    // trying; from here on it is let in.
    service.refuse_registration(false);
    client.set_default_timeout(10'000);
    on_fresh_thread([&] { EXPECT_TRUE(client.publish(L"t", L"x").has_value()); });
}

struct wait_case {
    const char* name;
    std::int32_t client_default;
    std::int32_t thread_value;  // -2: leave the thread alone
    std::int64_t expected;
};

// The thread's own value wins, -1 passes on to the client default, and 0 at either level turns
// into 14,400,000 instead of no wait. So thread 0 over default 200 gives 14,400,000, thread -1
// over 2000 gives 2000 and thread 5000 over 200 gives 5000.
TEST_F(external_client, wait_follows_thread_then_client_settings) {
    const wait_case cases[] = {
        {"fresh", 200, -2, 200},
        {"thread_zero", 200, 0, 14'400'000},
        {"default_zero", 0, -1, 14'400'000},
        {"default_2000", 2000, -1, 2000},
        {"thread_5000", 200, 5000, 5000},
    };
    fake_settings_service service;
    auto client = make_client();
    for (const wait_case& c : cases) {
        client->set_default_timeout(c.client_default);
        on_fresh_thread([&] {
            if (c.thread_value != -2) client->set_thread_timeout(c.thread_value);
            EXPECT_EQ(client->effective_wait(), c.expected) << c.name;
        });
    }
}

TEST_F(external_client, dispatch_runs_callables_as_tasks_with_fresh_ids) {
    fake_settings_service service;
    auto client = make_client();
    std::latch ran(10);
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 10; ++i) {
        auto id = client->dispatch_async([&] { ran.count_down(); }, "work");
        ASSERT_TRUE(id.has_value());
        ids.push_back(*id);
    }
    ran.wait();
    std::sort(ids.begin(), ids.end());
    // After sorting, equal ids would be neighbours and unique() would return an earlier end.
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

// Ending a subscription normally waits for its running callback. A callback that ends its own
// would wait for itself; then done would never count down and the test would hang.
TEST_F(external_client, unsubscribe_waits_for_a_running_callback_unless_it_is_its_own) {
    fake_settings_service service;
    auto client = make_client();
    std::latch done(1);
    ctp::v1::subscription own;
    auto subscribed = client->subscribe(L"self", [&](auto, auto) {
        own.reset();  // from inside its own callback: must not wait for itself
        done.count_down();
    });
    ASSERT_TRUE(subscribed.has_value());
    // Moved in before the push, so that the callback finds the live subscription in own.
    own = std::move(subscribed.value());
    ASSERT_TRUE(service.wait_for_registrations(1));
    EXPECT_EQ(service.push(L"self", L"x")[0].result, 0);
    done.wait();
    EXPECT_EQ(own.id(), 0);
}

TEST_F(external_client, teardown_waits_for_its_running_tasks) {
    fake_settings_service service;
    auto client = make_client();
    gate hold;
    std::latch entered(1);
    std::atomic<bool> destroyed{false};
    std::atomic<bool> finished{false};
    ASSERT_TRUE(client->dispatch_async(
                          [&] {
                              entered.count_down();
                              hold.wait();
                              // The flag destroyed is set after the client's destructor returned,
                              // so true here would mean the client went away under a running task.
                              EXPECT_FALSE(destroyed.load());
                              finished = true;
                          },
                          "slow")
                    .has_value());
    // The task must be running, not just queued, when the client is destroyed.
    entered.wait();
    // Destroying the client blocks until the task ends, so it runs on its own thread and leaves
    // this one free to open the gate.
    std::thread destroyer([&] {
        client.reset();
        destroyed = true;
    });
    hold.open();
    destroyer.join();
    EXPECT_TRUE(finished.load());
}

// The current client exists just as long as the instance that initialize_client returns. Its uid
// leaves the low 40 bits free, which is where the request ids count.
TEST_F(external_client, client_instance_publishes_the_current_client) {
    fake_settings_service service;
    EXPECT_EQ(ctp::current_client(), nullptr);
    {
        auto instance = ctp::initialize_client();
        ASSERT_NE(ctp::current_client(), nullptr);
        EXPECT_EQ(ctp::client_uid() & 0xFFFFFFFFFFull, 0u);
    }
    EXPECT_EQ(ctp::current_client(), nullptr);
}

}  // namespace
}  // namespace external_client_test

namespace communicator_test {
namespace {

using namespace platform;

// A connection that nothing connects to: the communicator is looked at on its own.
class silent_receiver final : public ctp::detail::inbound_receiver {
public:
    std::error_code process_message(std::wstring_view, std::wstring_view) override { return {}; }
};

// The connection takes the receiver as an argument, so the receiver is declared before it and
// destroyed after it.
class communicator : public ::testing::Test {
protected:
    platform::testing::TestMachineRoot root_;
    silent_receiver receiver_;
    ctp::detail::com_connection connection_{receiver_, 5, {}};
};

// A query for several interfaces gives S_FALSE when some are found and E_NOINTERFACE when none is,
// with the outcome of each in its entry. A count of 0 is E_INVALIDARG and a null array E_POINTER.
// For a property read, an empty name is E_INVALIDARG and a null one E_POINTER.
TEST_F(communicator, interfaces_and_multiple_queries) {
    ComPtr<ctp::detail::com_client_communicator> object =
        ComPtr<ctp::detail::com_client_communicator>::Attach(ctp::detail::com_client_communicator::create(connection_));
    for (const IID* iid : {&IID_IUnknown, &IID_IMultiQI, &IID_IAgileObject, &IID_IFastRundown, &IID_IPropertyBag,
                           &IID_ICommunicator}) {
        ComPtr<IUnknown> face;
        EXPECT_EQ(object->QueryInterface(*iid, face.PutVoid()), S_OK);
    }
    ComPtr<IUnknown> none;
    EXPECT_EQ(object->QueryInterface(IID_IController, none.PutVoid()), E_NOINTERFACE);
    EXPECT_EQ(object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    MULTI_QI entries[2] = {{&IID_ICommunicator, nullptr, S_OK}, {&IID_IController, nullptr, S_OK}};
    EXPECT_EQ(object->QueryMultipleInterfaces(2, entries), S_FALSE);
    ASSERT_NE(entries[0].pItf, nullptr);
    EXPECT_EQ(entries[1].hr, E_NOINTERFACE);
    // The entry holds a raw pointer with a reference of its own, which nothing else gives back.
    entries[0].pItf->Release();
    MULTI_QI missing[1] = {{&IID_IController, nullptr, S_OK}};
    EXPECT_EQ(object->QueryMultipleInterfaces(1, missing), E_NOINTERFACE);
    EXPECT_EQ(object->QueryMultipleInterfaces(0, missing), E_INVALIDARG);
    EXPECT_EQ(object->QueryMultipleInterfaces(1, nullptr), E_POINTER);
    VARIANT value;
    EXPECT_EQ(object->Write(L"x", &value), E_ACCESSDENIED);
    EXPECT_EQ(object->Read(L"", &value, nullptr), E_INVALIDARG);
    EXPECT_EQ(object->Read(nullptr, &value, nullptr), E_POINTER);
}

// A missing type fails with E_POINTER but still sets the result to 0x80000004. After stop() a
// message is accepted with S_OK and the result is left alone, which the starting value 99 makes
// visible.
TEST_F(communicator, stopped_communicator_ignores_messages) {
    ComPtr<ctp::detail::com_client_communicator> object =
        ComPtr<ctp::detail::com_client_communicator>::Attach(ctp::detail::com_client_communicator::create(connection_));
    UniqueBstr type = UniqueBstr::FromView(L"topic");
    UniqueBstr data = UniqueBstr::FromView(L"x");
    std::int32_t result = 99;
    EXPECT_EQ(object->send_message(type.Get(), data.Get(), nullptr), E_POINTER);
    EXPECT_EQ(object->send_message(nullptr, data.Get(), &result), E_POINTER);
    EXPECT_EQ(static_cast<std::uint32_t>(result), 0x80000004u);
    object->stop();
    result = 99;
    EXPECT_EQ(object->send_message(type.Get(), data.Get(), &result), S_OK);
    EXPECT_EQ(result, 99);
}

}  // namespace
}  // namespace communicator_test
