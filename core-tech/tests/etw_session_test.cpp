#include "core_tech/etw_session.h"

#include "core_tech/error_category.h"
#include "core_tech/testing/dynamic_api_override.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"
#include "platform/trace/TraceSession.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace core_tech::v1 {
namespace {

namespace fs = std::filesystem;

platform::GUID make_guid(std::uint32_t first) {
    platform::GUID guid{};
    guid.Data1 = first;
    guid.Data2 = 0x4321;
    guid.Data3 = 0x8765;
    for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<std::uint8_t>(0x10 + i);
    return guid;
}

std::wstring wide(const fs::path& path) { return platform::Utf8ToWide(path.native()); }
std::wstring wide(std::u16string_view text) { return platform::Utf16ToWide(text); }

// Owns the texts a trace_settings views, and stops the session at the end.
struct session_fixture {
    platform::testing::TestMachineRoot root;
    std::wstring name = L"Etw Session Test";
    std::wstring file;
    std::vector<trace_provider> providers;
    trace_settings settings;

    explicit session_fixture(const fs::path& relative_file = "log/test.etl") {
        file = wide(root.Path() / relative_file);
        settings.session_guid = make_guid(0x5E55);
        settings.session_name = name;
        settings.log_file_name = file;
        settings.buffer_size_kb = 256;
        settings.maximum_file_size_mb = 128;
        settings.log_file_mode = 0x01000001;
        settings.create_log_folder = true;
    }
    ~session_fixture() { platform::trace::StopTraceSession(name); }
    void use_providers(std::vector<trace_provider> list) {
        providers = std::move(list);
        settings.providers = providers.data();
        settings.provider_count = providers.size();
    }
};

trace_provider provider_entry(std::uint32_t id, std::uint8_t level, bool enable = true) {
    trace_provider entry;
    entry.provider = make_guid(id);
    entry.level = level;
    entry.match_any_keyword = ~0ull;
    entry.enable = enable;
    return entry;
}

struct validation_case {
    const char* label;
    std::size_t name_length;
    std::size_t file_name_length;  // 0: the fixture's file
    std::uint32_t buffer_size_kb;
    std::uint32_t maximum_file_size_mb;
    std::uint32_t log_file_mode;
    int expected_errc;  // 0: passes validation and starts
};

class etw_session_validation : public ::testing::TestWithParam<validation_case> {};

TEST_P(etw_session_validation, checks_limits_in_order) {
    const validation_case& row = GetParam();
    session_fixture fixture;
    fixture.name = std::wstring(row.name_length, L'n');
    fixture.settings.session_name = fixture.name;
    std::wstring long_file;
    if (row.file_name_length != 0) {
        long_file = std::wstring(row.file_name_length, L'f');
        fixture.settings.log_file_name = long_file;
    }
    fixture.settings.buffer_size_kb = row.buffer_size_kb;
    fixture.settings.maximum_file_size_mb = row.maximum_file_size_mb;
    fixture.settings.log_file_mode = row.log_file_mode;

    const outcome<std::uint64_t> started = start_trace(fixture.settings);
    if (row.expected_errc == 0) {
        ASSERT_TRUE(started.has_value()) << started.error().message();
        EXPECT_NE(started.value(), 0u);
    } else {
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error(), make_generic_error(row.expected_errc));
        EXPECT_TRUE(platform::trace::ListTraceSessions().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    table, etw_session_validation,
    ::testing::Values(validation_case{"empty_name", 0, 0, 256, 128, 0x01000001, 22},
                      validation_case{"name_1023", 1023, 0, 256, 128, 0x01000001, 0},
                      validation_case{"name_1024", 1024, 0, 256, 128, 0x01000001, 38},
                      validation_case{"file_name_1024", 10, 1024, 256, 128, 0x01000001, 38},
                      validation_case{"buffer_16384", 10, 0, 16384, 128, 0x01000001, 0},
                      validation_case{"buffer_16385", 10, 0, 16385, 128, 0x01000001, 22},
                      validation_case{"file_size_1048575", 10, 0, 256, 1048575, 0x01000001, 0},
                      validation_case{"file_size_1048576", 10, 0, 256, 1048576, 0x01000001, 27},
                      validation_case{"circular_without_size", 10, 0, 256, 0, 0x02, 129},
                      validation_case{"new_file_without_size", 10, 0, 256, 0, 0x08, 129},
                      validation_case{"preallocate_without_size", 10, 0, 256, 0, 0x21, 129},
                      validation_case{"sequential_without_size", 10, 0, 256, 0, 0x01, 0},
                      validation_case{"name_too_long_before_buffer", 1024, 0, 16385, 128, 0x01, 38}),
    [](const ::testing::TestParamInfo<validation_case>& info) { return std::string(info.param.label); });

TEST(etw_session, start_creates_the_folder_keeps_properties_and_enables_providers) {
    session_fixture fixture("missing/deeper/test.etl");
    fixture.use_providers({provider_entry(1, 3), provider_entry(2, 5)});
    const outcome<std::uint64_t> started = start_trace(fixture.settings);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    ASSERT_NE(fixture.settings.properties, nullptr);
    EXPECT_EQ(fixture.settings.properties->session_handle(), started.value());
    EXPECT_EQ(wide(fixture.settings.properties->session_name()), fixture.name);
    EXPECT_EQ(wide(fixture.settings.properties->log_file_name()), fixture.file);
    EXPECT_EQ(*fixture.settings.properties->guid(), make_guid(0x5E55));
    EXPECT_EQ(fixture.settings.properties->log_file_mode(), 0x01000001u);
    EXPECT_TRUE(fs::exists(fixture.root.Path() / "missing/deeper/test.etl"));
    for (const trace_provider& entry : fixture.providers) EXPECT_EQ(entry.result.value(), 0);

    platform::trace::TraceSessionInfo info;
    ASSERT_EQ(platform::trace::QueryTraceSession(fixture.name, info), platform::ERROR_SUCCESS);
    ASSERT_EQ(info.providers.size(), 2u);
    EXPECT_EQ(info.providers[0].provider, make_guid(1));
    EXPECT_EQ(info.providers[0].level, 3u);
    EXPECT_EQ(info.providers[1].level, 5u);
    EXPECT_EQ(info.bufferSizeKb, 256u);
    EXPECT_EQ(info.maximumFileSizeMb, 128u);
}

// A link on the way to the log file's folder: no folder is made in its target, so no log file lands there.
TEST(etw_session, start_makes_no_folder_through_a_link_on_the_way) {
    session_fixture fixture("linked/deeper/test.etl");
    const fs::path elsewhere = fixture.root.Path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, fixture.root.Path() / "linked");
    (void)start_trace(fixture.settings);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(etw_session, second_start_attaches_and_with_a_callback_reports_183) {
    session_fixture fixture;
    fixture.use_providers({provider_entry(1, 3)});
    const outcome<std::uint64_t> first = start_trace(fixture.settings);
    ASSERT_TRUE(first.has_value()) << first.error().message();

    // Without a callback the start attaches and enables its providers on the running session.
    trace_settings again;
    again.session_guid = fixture.settings.session_guid;
    again.session_name = fixture.settings.session_name;
    again.log_file_name = fixture.settings.log_file_name;
    again.buffer_size_kb = fixture.settings.buffer_size_kb;
    again.maximum_file_size_mb = fixture.settings.maximum_file_size_mb;
    again.log_file_mode = fixture.settings.log_file_mode;
    std::vector<trace_provider> more{provider_entry(7, 4), provider_entry(8, 4, false)};
    again.providers = more.data();
    again.provider_count = more.size();
    const outcome<std::uint64_t> attached = start_trace(again);
    ASSERT_TRUE(attached.has_value()) << attached.error().message();
    EXPECT_EQ(attached.value(), first.value());
    ASSERT_NE(again.properties, nullptr);
    EXPECT_EQ(again.properties->session_handle(), first.value());

    // With a callback: attached, reported as 183, and the callback is not called.
    bool called = false;
    again.properties.reset();
    again.before_start = [&] { called = true; };
    std::vector<trace_provider> third{provider_entry(9, 2)};
    again.providers = third.data();
    again.provider_count = third.size();
    const outcome<std::uint64_t> reported = start_trace(again);
    ASSERT_FALSE(reported.has_value());
    EXPECT_EQ(reported.error(), make_win32_error(183));
    EXPECT_FALSE(called);
    ASSERT_NE(again.properties, nullptr);
    EXPECT_EQ(again.properties->session_handle(), first.value());

    platform::trace::TraceSessionInfo info;
    ASSERT_EQ(platform::trace::QueryTraceSession(fixture.name, info), platform::ERROR_SUCCESS);
    std::vector<std::uint32_t> enabled;
    for (const auto& provider : info.providers) enabled.push_back(provider.provider.Data1);
    EXPECT_EQ(enabled, (std::vector<std::uint32_t>{1, 7, 9}));  // the disabled entry 8 was skipped
}

TEST(etw_session, callback_runs_once_before_a_new_session_starts) {
    session_fixture fixture;
    int calls = 0;
    platform::DWORD state_during_callback = 0;
    fixture.settings.before_start = [&] {
        ++calls;
        platform::trace::TraceSessionInfo info;
        state_during_callback = platform::trace::QueryTraceSession(fixture.name, info);
    };
    const outcome<std::uint64_t> started = start_trace(fixture.settings);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(state_during_callback, platform::trace::ERROR_WMI_INSTANCE_NOT_FOUND);
}

TEST(etw_session, resolve_final_path_resolves_the_existing_ancestor_and_keeps_missing_parts) {
    platform::testing::TestMachineRoot root;
    fs::create_directories(root.Path() / "real");
    fs::create_directory_symlink(root.Path() / "real", root.Path() / "link");
    const std::wstring resolved = resolve_final_path(wide(root.Path() / "link/not/yet/x.etl"));
    EXPECT_EQ(resolved, wide(fs::canonical(root.Path()) / "real/not/yet/x.etl"));
    EXPECT_EQ(resolve_final_path(L""), L"");
    EXPECT_EQ(resolve_final_path(L"relative-name-only"), L"relative-name-only");
}

TEST(etw_session, strip_long_path_prefix_drops_the_prefix_and_rewrites_unc) {
    EXPECT_EQ(strip_long_path_prefix(L"\\\\?\\C:\\x\\log"), L"C:\\x\\log");
    EXPECT_EQ(strip_long_path_prefix(L"\\\\?\\UNC\\server\\share\\f"), L"\\\\server\\share\\f");
    EXPECT_EQ(strip_long_path_prefix(L"/var/lib/x"), L"/var/lib/x");
}

TEST(etw_session, control_trace_queries_flushes_and_stops_by_name_and_handle) {
    session_fixture fixture;
    const outcome<std::uint64_t> started = start_trace(fixture.settings);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    const trace_session_id by_name = trace_session_id::from_name(fixture.name);

    // The control block has no room for the names; that still counts as success.
    const outcome<std::uint64_t> queried = control_trace(by_name, trace_control_query);
    ASSERT_TRUE(queried.has_value()) << queried.error().message();
    EXPECT_EQ(queried.value(), started.value());
    const outcome<std::uint64_t> flushed = control_trace(trace_session_id::from_handle(started.value()),
                                                         trace_control_flush);
    ASSERT_TRUE(flushed.has_value()) << flushed.error().message();
    EXPECT_EQ(flushed.value(), started.value());

    EXPECT_EQ(stop_trace(by_name).value(), 0);
    EXPECT_EQ(control_trace(by_name, trace_control_query).error(), make_win32_error(4201));
    EXPECT_EQ(stop_trace(by_name), make_win32_error(4201));
    EXPECT_EQ(control_trace(trace_session_id{}, trace_control_query).error(), make_generic_error(22));
}

TEST(etw_session, query_returns_both_names_and_fails_with_119_when_they_never_fit) {
    session_fixture fixture;
    const outcome<std::uint64_t> started = start_trace(fixture.settings);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    outcome<std::unique_ptr<trace_properties>> queried =
        query_trace_properties(trace_session_id::from_name(fixture.name));
    ASSERT_TRUE(queried.has_value()) << queried.error().message();
    EXPECT_EQ(wide(queried.value()->session_name()), fixture.name);
    EXPECT_EQ(wide(queried.value()->log_file_name()), fixture.file);
    EXPECT_EQ(queried.value()->session_handle(), started.value());
    EXPECT_EQ(queried.value()->properties()->Wnode.BufferSize, trace_query_initial_size);

    // A log file whose path needs more than the 2048-byte name area: every size up to the limit is too small.
    fs::path deep = fixture.root.Path();
    for (int i = 0; i < 6; ++i) deep /= std::string(200, static_cast<char>('a' + i));
    fs::create_directories(deep);
    platform::trace::TraceSessionSettings long_settings;
    long_settings.name = L"long path session";
    long_settings.guid = make_guid(0x10C);
    long_settings.logFile = deep / "long.etl";
    ASSERT_EQ(platform::trace::StartTraceSession(long_settings, nullptr), platform::ERROR_SUCCESS);
    const outcome<std::unique_ptr<trace_properties>> too_long =
        query_trace_properties(trace_session_id::from_name(L"long path session"));
    platform::trace::StopTraceSession(L"long path session");
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error(), make_generic_error(119));

    EXPECT_EQ(query_trace_properties(trace_session_id::from_name(L"absent")).error(), make_win32_error(4201));
}

TEST(etw_session, enable_trace_providers_counts_successes_and_skips_disabled_entries) {
    std::vector<trace_provider> entries{provider_entry(1, 3), provider_entry(2, 3, false), provider_entry(3, 3)};
    EXPECT_EQ(enable_trace_providers(true, 0, entries.data(), entries.size()), 1u);
    EXPECT_EQ(entries[0].result, make_generic_error(22));
    EXPECT_EQ(entries[1].result.value(), 0);
    EXPECT_EQ(entries[2].result, make_generic_error(22));
    EXPECT_EQ(enable_trace_providers(false, 0, entries.data(), entries.size()), 0u);
    EXPECT_EQ(entries[1].result, make_generic_error(22));

    session_fixture fixture;
    const outcome<std::uint64_t> started = start_trace(fixture.settings);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    EXPECT_EQ(enable_trace_providers(false, started.value(), entries.data(), entries.size()), 3u);
    platform::trace::TraceSessionInfo info;
    ASSERT_EQ(platform::trace::QueryTraceSession(fixture.name, info), platform::ERROR_SUCCESS);
    EXPECT_EQ(info.providers.size(), 2u);  // 2 was disabled, not enabled

    // A handle that names no session fails every entry that makes a call.
    EXPECT_EQ(enable_trace_providers(true, started.value() + 1, entries.data(), entries.size()), 1u);
    EXPECT_EQ(entries[0].result, make_win32_error(4201));
}

TEST(etw_session, increment_needs_the_kernel_entry_and_moves_to_the_next_file) {
    session_fixture fixture("log/inc-%d.etl");
    fixture.settings.log_file_mode = 0x01000008;
    const outcome<std::uint64_t> started = start_trace(fixture.settings);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    const trace_session_id by_name = trace_session_id::from_name(fixture.name);

    testing::scoped_dynamic_api_override table;
    table.clear(detail::api_id::NtTraceControl);
    EXPECT_EQ(increment_trace_file(by_name).error(), make_generic_error(40));
    EXPECT_EQ(control_trace(by_name, trace_control_increment_file).error(), make_generic_error(40));

    table.set(detail::api_id::NtTraceControl, reinterpret_cast<detail::api_proc>(&platform::trace::NtTraceControl));
    EXPECT_EQ(increment_trace_file(trace_session_id{}).error(), make_generic_error(22));
    const std::wstring huge(32768, L'x');
    EXPECT_EQ(increment_trace_file(trace_session_id::from_name(huge)).error(), make_generic_error(132));
    EXPECT_FALSE(fs::exists(fixture.root.Path() / "log/inc-2.etl"));
    const outcome<std::uint64_t> incremented = control_trace(by_name, trace_control_increment_file);
    ASSERT_TRUE(incremented.has_value()) << incremented.error().message();
    EXPECT_EQ(incremented.value(), started.value());
    EXPECT_TRUE(fs::exists(fixture.root.Path() / "log/inc-2.etl"));
    const outcome<std::uint64_t> by_handle = increment_trace_file(trace_session_id::from_handle(started.value()));
    ASSERT_TRUE(by_handle.has_value()) << by_handle.error().message();
    EXPECT_TRUE(fs::exists(fixture.root.Path() / "log/inc-3.etl"));
    EXPECT_EQ(increment_trace_file(trace_session_id::from_name(L"absent")).error(),
              make_ntstatus_error(static_cast<std::uint32_t>(0xC0000295u)));
}

}  // namespace
}  // namespace core_tech::v1
