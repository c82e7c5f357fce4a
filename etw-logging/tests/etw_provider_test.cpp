/*
 * Sends messages through a trace provider and checks what arrives: a trace session stores the
 * events in a file under a temporary machine root, and the tests flush it, decode it and compare
 * the fields. The fixture registers the provider first and enables it through the session second,
 * so a test body starts with level 4 and flags 0x21 in force. Tests outside the fixture build a
 * provider that no session enables, or lease the shared one. The pool tests run more writer
 * threads than there are buffers and check that the free count returns to its starting value.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "platform/process/EnvironmentVariables.h"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core_tech/error_category.h"
#include "core_tech/version_info.h"
#include "core_tech/testing/dynamic_api_override.h"
#include "etw-logging/etw-provider/detail/etw_provider_impl.h"
#include "etw-logging/detail/self_log.h"
#include "etw-logging/etw-provider/log_event.h"
#include "platform/core/LastError.h"
#include "platform/core/Thread.h"
#include "platform/process/ProcessInfo.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/tests/TraceTestSupport.h"
#include "platform/text/TextEncoding.h"

namespace etw_logging::v1 {
namespace {

using platform::trace::GUID;
using platform::trace::testing::MakeGuid;
using platform::trace::testing::ReadAllRecords;
using platform::trace::testing::ScopedSession;

// The session enables providers by the control GUID, while records are stamped with the event
// class. Keeping the two different lets the check in events() notice if one were used for the
// other.
const GUID test_control = MakeGuid(0x7e57c0de);
const GUID test_event_class = MakeGuid(0x7e57e7e7);

std::string executable_name() { return platform::CurrentExecutablePath().filename().string(); }

// The product version in this program's version note, read from its file.
std::string executable_product_version() {
    const std::wstring path = platform::Utf8ToWide(platform::CurrentExecutablePath().native());
    core_tech::v1::version_string_request request;
    request.kind = static_cast<std::uint32_t>(core_tech::v1::version_string_kind::product_version);
    // An error code converts to true on failure, so both a failed call and a request left without
    // a value give an empty string. An empty string then fails the four-number pattern in the
    // field test instead of matching by accident.
    if (core_tech::v1::get_file_version_strings(path.c_str(), path.size(), &request, 1) || !request.value) return {};
    return platform::WideToUtf8(*request.value);
}

// A provider of its own (not the process's) in a fresh machine root, with a session that enables it.
class provider_test : public ::testing::Test {
protected:
    void SetUp() override {
        // Registration has to come before Enable, because the tests read the enabled state back
        // from this provider. A failed ASSERT leaves SetUp, and the test body is then skipped.
        ASSERT_EQ(provider_.initialize_provider({test_event_class, test_control, L"test_component"}),
                  std::error_code());
        ASSERT_EQ(session_.Result(), platform::ERROR_SUCCESS);
        session_.Enable(test_control, 4, 0x21);
    }

    // Call this after the writers have finished. The session is flushed first so that buffered
    // records are in the file when it is read. The header checks run on every record, so each test
    // that reads events also checks the class GUID, type, version and flags.
    std::vector<log_event> events() {
        EXPECT_EQ(platform::trace::FlushTraceSession(L"provider"), platform::ERROR_SUCCESS);
        std::vector<log_event> decoded;
        for (const auto& record : ReadAllRecords(root_.Path() / "provider.etl")) {
            log_event event;
            EXPECT_TRUE(decode_log_event(record, event));
            EXPECT_EQ(record.guid, test_event_class);
            EXPECT_EQ(record.type, 1);
            EXPECT_EQ(record.classVersion, 6);
            EXPECT_EQ(record.flags, event_flags);
            // A record that fails to decode is still added, so the size a test compares stays the
            // number of records in the file.
            decoded.push_back(event);
        }
        return decoded;
    }

    std::error_code write(const log_site& site, log_level level, const std::wstring& file,
                          const std::wstring& message) {
        // Lengths are passed as character counts without the terminator, which is what the
        // provider's interface takes.
        return provider_.pooled_write(&site, level, file.data(), file.size(), message.data(), message.size());
    }

    // The order of these members matters. The session's file path is built from root_, so root_
    // must come first. Destruction runs in reverse, so the provider goes while the session and the
    // machine root still exist.
    platform::testing::TestMachineRoot root_;
    ScopedSession session_{L"provider", root_.Path() / "provider.etl"};
    etw_provider provider_;
};

TEST_F(provider_test, enable_and_disable_requests_set_handle_level_and_flags) {
    EXPECT_NE(provider_.registration_handle(), 0u);
    const auto logger = provider_.logger_handle();
    EXPECT_NE(logger, 0u);
    EXPECT_EQ(provider_.enable_level(), 4u);
    EXPECT_EQ(provider_.enable_flags(), 0x21u);

    // A second enable replaces the earlier settings and does not merge them: flags 0x21 followed
    // by 0x3 read back as 0x3, not 0x23.
    session_.Enable(test_control, 5, 0x3);
    EXPECT_EQ(provider_.enable_level(), 5u);
    EXPECT_EQ(provider_.enable_flags(), 0x3u);

    // A disable sets level 7 and keeps the logger handle.
    ASSERT_EQ(platform::trace::EnableTraceProvider(L"provider", {test_control}, false), platform::ERROR_SUCCESS);
    EXPECT_EQ(provider_.enable_level(), 7u);
    EXPECT_EQ(provider_.logger_handle(), logger);
}

// Three refusals that all return 87, the invalid parameter error: no provider as context, a
// request code the callback does not handle, and a zeroed buffer that is no enable request.
TEST_F(provider_test, control_callback_refuses_bad_requests) {
    std::uint32_t size = 0;
    std::uint64_t not_a_request[2] = {0, 0};
    EXPECT_EQ(etw_provider::control_callback(platform::trace::WMI_ENABLE_EVENTS, nullptr, &size, not_a_request), 87u);
    EXPECT_EQ(etw_provider::control_callback(3, &provider_, &size, not_a_request), 87u);
    // Taken before the last bad call, so the checks below show that a refused request leaves both
    // the handle and the level from SetUp as they were.
    const auto logger = provider_.logger_handle();
    EXPECT_EQ(etw_provider::control_callback(platform::trace::WMI_ENABLE_EVENTS, &provider_, &size, not_a_request),
              87u);  // the trace layer's error for a buffer that is no request
    EXPECT_EQ(provider_.logger_handle(), logger);
    EXPECT_EQ(provider_.enable_level(), 4u);
}

TEST_F(provider_test, event_carries_every_field) {
    // The path has more folders than the event keeps: only the last folder and the file name are
    // expected, "\setup\main.cpp".
    static constexpr log_site site{L"unused here", "C:\\build\\src\\setup\\main.cpp", "run_setup", 1234};
    std::error_code result;
    // The write runs on its own thread because the event carries the name of the thread that
    // writes. The long name then goes away with that thread and the test runner's thread keeps its
    // own.
    std::thread writer([&] {
        // The name is 107 characters long: 7 for the word and its space, then 100 times x.
        platform::SetCurrentThreadDescription((L"w\u00f6rker " + std::wstring(100, L'x')).c_str());
        result = write(site, 5, L"install-\u00e9.bin", L"caf\u00e9 \U0001F600 done");
    });
    // The join makes it safe to read result here and ensures the event was written before the file
    // is flushed.
    writer.join();
    EXPECT_EQ(result, std::error_code());

    const auto written = events();
    ASSERT_EQ(written.size(), 1u);
    const log_event& event = written[0];
    EXPECT_EQ(event.level, 5);
    EXPECT_EQ(event.module_name, executable_name());
    EXPECT_EQ(event.source_file, "\\setup\\main.cpp");
    EXPECT_EQ(event.function, "run_setup");
    EXPECT_EQ(event.line, 1234);
    // A character outside ASCII becomes one space in this field, whereas the message below keeps
    // it as UTF-8.
    EXPECT_EQ(event.process_file_name, "install- .bin");
    EXPECT_THAT(event.product_version, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"));
    EXPECT_EQ(event.product_version, executable_product_version());
    EXPECT_EQ(event.component_name, "test_component");
    // The name is cut to 63 characters: the first 7, with the accented letter turned into a space,
    // and 56 of the 100 x.
    EXPECT_EQ(event.thread_name, "w rker " + std::string(56, 'x'));
    // The message is converted to UTF-8 in full: the accented letter takes two bytes and the emoji
    // four.
    EXPECT_EQ(event.message, "caf\xC3\xA9 \xF0\x9F\x98\x80 done");
}

TEST_F(provider_test, null_texts_and_a_nameless_thread_give_defined_fields) {
    core_tech::v1::testing::scoped_dynamic_api_override table;
    // Without this entry the provider cannot ask for the thread's name, so the event must carry an
    // empty one and the write must still succeed. The override ends with the scope of the test.
    table.clear(core_tech::v1::detail::api_id::NtQueryInformationThread);
    // The two null texts are treated differently: a null source file is written as "{null}" and a
    // null function as an empty text. Line -1 shows that the number stays signed on its way
    // through the event.
    static constexpr log_site site{L"unused", nullptr, nullptr, -1};
    EXPECT_EQ(provider_.pooled_write(&site, 6, nullptr, 0, L"m", 1), std::error_code());
    const auto written = events();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].source_file, "{null}");
    EXPECT_EQ(written[0].function, "");
    EXPECT_EQ(written[0].line, -1);
    EXPECT_EQ(written[0].process_file_name, "");
    EXPECT_EQ(written[0].thread_name, "");
    EXPECT_EQ(written[0].message, "m");
}

TEST_F(provider_test, long_message_is_cut_with_the_marker) {
    static constexpr log_site site{L"unused", "file.cpp", "", 1};
    // A message that does not fit still counts as a successful write. It is shortened, not
    // refused.
    ASSERT_EQ(write(site, 4, L"p", std::wstring(10000, L'a')), std::error_code());
    const auto written = events();
    ASSERT_EQ(written.size(), 1u);
    // This is an ASSERT because the substr call below would throw if the message were shorter than
    // the offset. The cut text fills the buffer exactly, and its last 15 bytes are the marker,
    // which replaces text and adds no length.
    ASSERT_EQ(written[0].message.size(), message_buffer_bytes);
    EXPECT_EQ(written[0].message.substr(message_buffer_bytes - 15), "<{!truncated!}>");
    EXPECT_EQ(written[0].message.substr(0, 100), std::string(100, 'a'));
}

TEST_F(provider_test, over_long_length_fails_before_anything_is_sent) {
    static constexpr log_site site{L"unused", "file.cpp", "", 1};
    std::vector<char> buffer(message_buffer_bytes);
    const wchar_t text[] = L"x";
    // The length claims far more characters than the two in the array, so it has to be refused
    // before the text is read. The empty event list then shows that no partial event went out
    // either.
    EXPECT_EQ(provider_.event_write(&site, 4, L"p", 1, text, 0xFFFFFFFFu, buffer.data()),
              std::make_error_code(std::errc::result_out_of_range));
    EXPECT_TRUE(events().empty());
}

TEST_F(provider_test, last_error_and_status_survive_a_write) {
    static constexpr log_site site{L"unused", "file.cpp", "", 1};
    // Code that logs between a failed call and its error check relies on both values being
    // untouched, so they are set to something recognisable first.
    platform::SetLastError(1234);
    platform::SetLastNtStatus(platform::STATUS_ACCESS_DENIED);
    EXPECT_EQ(write(site, 4, L"p", L"message"), std::error_code());
    EXPECT_EQ(platform::GetLastError(), 1234u);
    EXPECT_EQ(platform::GetLastNtStatus(), platform::STATUS_ACCESS_DENIED);
}

TEST_F(provider_test, pool_is_built_on_the_first_write_and_shared_by_more_writers_than_buffers) {
    static constexpr log_site site{L"unused", "file.cpp", "", 1};
    // -1 means that no pool has been built, which differs from 0, a pool with every buffer taken.
    EXPECT_EQ(provider_.free_buffers(), -1);
    ASSERT_EQ(write(site, 4, L"p", L"first"), std::error_code());
    const std::size_t buffers = provider_.pool_buffers();
    EXPECT_EQ(buffers, message_pool_size(std::thread::hardware_concurrency(), true));
    EXPECT_EQ(provider_.free_buffers(), static_cast<std::int32_t>(buffers));

    // More writers than buffers, so that some can find the pool empty: with 8 buffers this gives
    // 19 threads and 380 messages.
    const int threads = static_cast<int>(buffers) * 2 + 3;
    constexpr int each = 20;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                // A returned error code is true on failure, so this counts the writes that failed.
                if (write(site, 4, L"p", std::to_wstring(t) + L":" + std::to_wstring(i))) ++failures;
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(failures.load(), 0);
    // With all writers joined, each buffer taken must have been returned. A lower count would mean
    // a leak, a higher one a double return.
    EXPECT_EQ(provider_.free_buffers(), static_cast<std::int32_t>(buffers));

    std::map<std::string, int> seen;
    for (const log_event& event : events()) ++seen[event.message];
    // The extra one is the "first" message that built the pool. Together with the check that each
    // text was seen once, this shows that nothing was lost or doubled.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * each + 1));
    for (const auto& [message, count] : seen) EXPECT_EQ(count, 1) << message;
}

// Many writers take and return pool buffers while a watcher reads the free count: once the pool is built the count
// never reads "no pool yet" (which made a writer build the pool again and free the block others were writing
// into), and every message that reaches the log is whole.
TEST_F(provider_test, pool_stays_whole_while_many_threads_take_and_return_buffers) {
    static constexpr log_site site{L"unused", "file.cpp", "", 1};
    // This write builds the pool before the watcher starts, so a reading of -1 during the run is a
    // real error and not the normal state before first use.
    ASSERT_EQ(write(site, 4, L"p", L"first"), std::error_code());
    const auto buffers = static_cast<std::int32_t>(provider_.pool_buffers());
    ASSERT_EQ(provider_.free_buffers(), buffers);

    const int threads = buffers * 3 + 5;
    constexpr int each = 400;
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    std::atomic<long> bad_counts{0};
    std::atomic<int> lowest{buffers};
    // Samples the free count for as long as the writers run. Only this thread stores to lowest, so
    // the separate load and store cannot lose an update. The value is used just for the failure
    // text.
    std::thread watcher([&] {
        while (writing.load()) {
            const std::int32_t count = provider_.free_buffers();
            if (count < 0 || count > buffers) ++bad_counts;
            if (count < lowest.load()) lowest.store(count);
        }
    });
    // A long run of one letter after the two numbers makes a message visible as damaged if two
    // writers ever shared a buffer.
    const std::wstring padding(300, L'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                const std::wstring text = std::to_wstring(t) + L":" + std::to_wstring(i) + L":" + padding;
                if (write(site, 4, L"p", text)) ++failures;
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    // Cleared only after the writers are joined, so the watcher covers the whole run. Its loop
    // ends on this flag, so joining it earlier would wait for ever.
    writing.store(false);
    watcher.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(bad_counts.load(), 0) << "the free count left [0, " << buffers << "], lowest " << lowest.load();
    EXPECT_EQ(provider_.free_buffers(), buffers);
    EXPECT_EQ(provider_.pool_buffers(), static_cast<std::size_t>(buffers));

    // A full socket may drop events; each one that arrived is whole and came once.
    const std::string tail(300, 'x');
    std::map<std::string, int> seen;
    for (const log_event& event : events()) {
        if (event.message == "first") continue;
        // Finds the second colon: in "12:7:xxx" the first is at 2 and the second at 4, so the
        // padding starts at 5. With no colon at all, npos + 1 wraps to 0 and the search again
        // gives npos, which the next check reports.
        const std::size_t second = event.message.find(':', event.message.find(':') + 1);
        EXPECT_NE(second, std::string::npos) << event.message;
        if (second != std::string::npos) {
            EXPECT_EQ(event.message.substr(second + 1), tail) << event.message;
        }
        ++seen[event.message];
    }
    EXPECT_GT(seen.size(), 0u);
    for (const auto& [message, count] : seen) EXPECT_EQ(count, 1) << message;
}

TEST(provider_without_session, writes_succeed_and_send_nothing) {
    platform::testing::TestMachineRoot root;
    etw_provider provider;
    ASSERT_EQ(provider.initialize_provider({test_event_class, MakeGuid(0x5011), L"c"}), std::error_code());
    // No session enables this control GUID, so the logger handle stays 0. The write below must
    // still report success, so callers need no check for a listener.
    EXPECT_EQ(provider.logger_handle(), 0u);
    static constexpr log_site site{L"unused", "file.cpp", "", 1};
    EXPECT_EQ(provider.pooled_write(&site, 6, L"p", 1, L"lost", 4), std::error_code());
}

// Whether a message is worth formatting: yes while a session listens, no without one (the debugger echo is off in
// a fresh machine root).
TEST_F(provider_test, a_provider_that_a_session_enabled_has_a_listener) { EXPECT_TRUE(has_listener(provider_)); }

TEST(provider_without_session, has_no_listener) {
    platform::testing::TestMachineRoot root;
    etw_provider provider;
    ASSERT_EQ(provider.initialize_provider({test_event_class, MakeGuid(0x5012), L"c"}), std::error_code());
    EXPECT_FALSE(has_listener(provider));
}

// Either GUID being zero is enough for a refusal. The handle still reads 0 afterwards, so neither
// call registered anything.
TEST(provider_initialize, refuses_zero_guids) {
    etw_provider provider;
    const auto invalid = std::make_error_code(std::errc::invalid_argument);
    EXPECT_EQ(provider.initialize_provider({GUID{}, test_control, L"c"}), invalid);
    EXPECT_EQ(provider.initialize_provider({test_event_class, GUID{}, L"c"}), invalid);
    EXPECT_EQ(provider.registration_handle(), 0u);
}

// These values are a contract with whoever collects the logs: a session that enables the old
// control GUID would receive nothing if it changed.
TEST(provider_initialize, default_settings_are_the_products) {
    const provider_settings settings = default_provider_settings();
    EXPECT_EQ(platform::trace::GuidToString(settings.event_class), "f84bbc17-6397-48c3-b96b-2101a0b5b757");
    EXPECT_EQ(platform::trace::GuidToString(settings.control), "31a271dd-cd97-4656-a065-33d1e400fbef");
    EXPECT_EQ(settings.component_name, L"install_core");
}

TEST(provider_destruction, unregisters_and_says_so) {
    platform::testing::TestMachineRoot root;
    // Kept outside the inner scope so that the handle can still be tried after its provider is
    // gone.
    platform::trace::TRACEHANDLE registration = 0;
    // Set before the provider is made, since the line looked for below goes to stderr only through
    // the self log.
    platform::WriteEnvironmentVariable(self_log_variable, std::string("1"));
    ::testing::internal::CaptureStderr();
    {
        etw_provider provider;
        ASSERT_EQ(provider.initialize_provider({test_event_class, MakeGuid(0xde57), L"c"}), std::error_code());
        registration = provider.registration_handle();
    }
    // Read after the inner scope has closed, so that the output of the destructor is included.
    const std::string output = ::testing::internal::GetCapturedStderr();
    platform::WriteEnvironmentVariable(self_log_variable, std::nullopt);
    EXPECT_NE(output.find("] [etw] UnregisterTraceGuids returned 0x0\n"), std::string::npos) << output;
    // Unregistering a second time must fail. That shows the destructor released the registration
    // and did not merely log that it had.
    EXPECT_EQ(platform::trace::UnregisterTraceGuids(registration), platform::ERROR_INVALID_HANDLE);
}

TEST(provider_singleton, is_created_once) {
    platform::testing::TestMachineRoot root;
    // Both leases are held at the same time, so equal pointers mean one shared object and not a
    // new one at a reused address.
    const provider_lease first = get_provider();
    const provider_lease second = get_provider();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_NE(first.get()->registration_handle(), 0u);
    EXPECT_EQ(first.get()->component_name(), "install_core");
}

}  // namespace
}  // namespace etw_logging::v1
