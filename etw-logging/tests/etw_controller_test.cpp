#include "etw-logging/etw-controller/etw_controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "core_tech/testing/dynamic_api_override.h"
#include "etw-logging/detail/global_settings.h"
#include "etw-logging/etw-controller/log_file_names.h"
#include "etw-logging/etw-controller/session_monitor.h"
#include "platform/process/Process.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/tests/ProcessTestPrograms.h"
#include "platform/text/TextEncoding.h"
#include "platform/trace/TraceControl.h"
#include "platform/trace/TraceRecord.h"
#include "platform/trace/TraceSession.h"

namespace etw_logging::v1 {
namespace {

namespace fs = std::filesystem;
constexpr auto kBound = std::chrono::seconds(30);

class fake_global_settings final : public global_settings {
public:
    bool legacy = false;
    bool unbounded_value = false;
    std::uint32_t size_limit_value = 0;
    std::uint32_t file_size_value = 0;

    bool is_legacy_product() const noexcept override { return legacy; }
    bool echo_ods() const noexcept override { return false; }
    bool unbounded() const noexcept override { return unbounded_value; }
    std::uint32_t internal_logs() const noexcept override { return 0; }
    std::uint32_t size_limit() const noexcept override { return size_limit_value; }
    std::uint32_t file_size() const noexcept override { return file_size_value; }
    std::uint8_t wof_compression() const noexcept override { return 0; }
    std::int64_t last_prune_time() const noexcept override { return 0; }
    void set_last_prune_time(std::int64_t) const noexcept override {}
};

// --- registry overrides ---

struct override_case {
    const char* label;
    std::uint32_t mode;
    bool unbounded;
    std::uint32_t size_limit;
    std::uint32_t file_size;
    std::uint32_t buffer_kb;
    std::uint32_t expected_buffer_kb;
    std::uint32_t expected_file_mb;
    std::uint64_t expected_total;
    std::uint32_t expected_mode;
    std::uint32_t expected_backups;
};

class registry_overrides : public ::testing::TestWithParam<override_case> {};

TEST_P(registry_overrides, follow_the_three_values) {
    const override_case& row = GetParam();
    fake_global_settings global;
    global.unbounded_value = row.unbounded;
    global.size_limit_value = row.size_limit;
    global.file_size_value = row.file_size;
    session_settings settings = default_session_settings();
    settings.log_file_mode = row.mode;
    detail::apply_registry_overrides(settings, row.buffer_kb, global);
    EXPECT_EQ(settings.buffer_size_kb, row.expected_buffer_kb);
    EXPECT_EQ(settings.maximum_file_size_mb, row.expected_file_mb);
    EXPECT_EQ(settings.total_size_limit, row.expected_total);
    EXPECT_EQ(settings.log_file_mode, row.expected_mode);
    EXPECT_EQ(settings.backup_count_limit, row.expected_backups);
}

constexpr std::uint64_t MiB = 1024 * 1024;
INSTANTIATE_TEST_SUITE_P(
    table, registry_overrides,
    ::testing::Values(
        override_case{"none", 0x01000008, false, 0, 0, 256, 256, 128, 512 * MiB, 0x01000008, 0},
        override_case{"unbounded_new_file", 0x01000008, true, 0, 0, 256, 1024, 256, 0, 0x01000008, 0},
        override_case{"size_limit_floor", 0x01000008, false, 10, 0, 256, 256, 128, 32 * MiB, 0x01000008, 0},
        override_case{"size_limit_above_floor", 0x01000008, false, 100, 0, 256, 256, 128, 100 * MiB, 0x01000008, 0},
        override_case{"file_size_floor_8", 0x01000008, false, 0, 2, 256, 256, 8, 512 * MiB, 0x01000008, 0},
        override_case{"file_size_floor_from_buffer", 0x01000008, false, 0, 2, 1024, 1024, 30, 512 * MiB, 0x01000008,
                      0},
        override_case{"file_size_above_floor", 0x01000008, false, 0, 64, 256, 256, 64, 512 * MiB, 0x01000008, 0},
        override_case{"unbounded_wins_over_limits", 0x01000008, true, 100, 64, 256, 1024, 256, 0, 0x01000008, 0},
        override_case{"unbounded_circular", 0x01000002, true, 100, 64, 256, 1024, 0, 512 * MiB, 0x01000001, 100},
        override_case{"circular_ignores_limits", 0x01000002, false, 100, 64, 256, 256, 128, 512 * MiB, 0x01000002,
                      0}),
    [](const ::testing::TestParamInfo<override_case>& info) { return std::string(info.param.label); });

// --- other users' records ---

struct foreign_case {
    const char* label;
    bool unbounded;
    std::uint32_t size_limit;
    std::uint32_t file_size;
    std::uint64_t expected_bytes;
    std::uint32_t expected_files;
};

class foreign_limits : public ::testing::TestWithParam<foreign_case> {};

TEST_P(foreign_limits, follow_the_size_values_and_never_the_unbounded_switch) {
    const foreign_case& row = GetParam();
    fake_global_settings global;
    global.unbounded_value = row.unbounded;
    global.size_limit_value = row.size_limit;
    global.file_size_value = row.file_size;
    const platform::trace::TraceForeignLimits limits = detail::foreign_sender_limits(global);
    EXPECT_EQ(limits.maxBytes, row.expected_bytes);
    EXPECT_EQ(limits.maxBytesPerUser, row.expected_bytes / 4);  // one user's flood leaves three quarters to others
    EXPECT_EQ(limits.maxFiles, row.expected_files);
    EXPECT_EQ(limits.recordsPerSecond, 1000u);
}

INSTANTIATE_TEST_SUITE_P(
    table, foreign_limits,
    ::testing::Values(foreign_case{"built_in", false, 0, 0, 64 * MiB, 4},
                      foreign_case{"unbounded_keeps_the_built_in", true, 0, 0, 64 * MiB, 4},
                      foreign_case{"unbounded_keeps_the_size_limit", true, 40, 10, 40 * MiB, 4},
                      foreign_case{"size_limit_floor", false, 10, 0, 32 * MiB, 4},
                      foreign_case{"size_limit_in_files_of_the_file_size", false, 512, 128, 512 * MiB, 4},
                      foreign_case{"file_size_floor", false, 0, 2, 64 * MiB, 8},
                      foreign_case{"file_size_above_the_limit", false, 40, 64, 40 * MiB, 1}),
    [](const ::testing::TestParamInfo<foreign_case>& info) { return std::string(info.param.label); });

// --- the controller over real sessions ---

const platform::GUID kTestProvider = platform::trace::GuidFromString("{0c7e5711-0000-4000-8000-00000000aa01}").value();
const platform::GUID kProductProvider =
    platform::trace::GuidFromString("{31a271dd-cd97-4656-a065-33d1e400fbef}").value();

// A fresh root, a fake machine setting, and settings for a session of its own in a log folder of the root.
struct controller_fixture {
    platform::testing::TestMachineRoot root;
    fake_global_settings global;
    session_settings settings = default_session_settings();
    core_tech::v1::testing::scoped_dynamic_api_override table;

    controller_fixture() {
        settings.session_name = L"controller test session";
        settings.log_folder = platform::Utf8ToWide((root.Path() / "log").native());
        settings.providers = {kTestProvider};
        settings.watch_providers = false;
        settings.settings = &global;
        // The increment goes through the kernel entry of the API table.
        table.set(core_tech::v1::detail::api_id::NtTraceControl,
                  reinterpret_cast<core_tech::v1::detail::api_proc>(&platform::trace::NtTraceControl));
    }
    ~controller_fixture() { platform::trace::StopTraceSession(settings.session_name); }

    std::unique_ptr<etw_controller> make(bool admin = true) {
        return detail::make_etw_controller(&settings, detail::controller_identity{false, admin});
    }
    // The cause a controller that could not be made gives; a made controller is a failure of the test.
    std::error_code refusal() {
        std::error_code cause;
        EXPECT_EQ(detail::make_etw_controller(&settings, detail::controller_identity{false, true}, &cause), nullptr);
        return cause;
    }
    fs::path folder() const { return root.Path() / "log"; }
    // Rolling files of the folder, by name.
    std::vector<std::string> rolling_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder())) {
            const std::wstring name = platform::Utf8ToWide(entry.path().filename().native());
            if (std::regex_match(name, log_file_name_pattern())) names.push_back(entry.path().filename().native());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

std::uint64_t session_handle(const std::wstring& name) {
    platform::trace::TraceSessionInfo info;
    return platform::trace::QueryTraceSession(name, info) == platform::ERROR_SUCCESS ? info.handle : 0;
}

TEST(etw_controller, starts_a_new_file_session_and_a_second_controller_attaches) {
    controller_fixture fixture;
    auto first = fixture.make();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->has_session());
    const auto started = first->start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    EXPECT_TRUE(started.value());
    EXPECT_TRUE(first->has_session());
    const std::uint64_t handle = session_handle(fixture.settings.session_name);
    ASSERT_NE(handle, 0u);

    // The session's first file carries the rolling name with sequence 1.
    const auto files = fixture.rolling_files();
    ASSERT_EQ(files.size(), 1u);
    std::wsmatch match;
    const std::wstring name = platform::Utf8ToWide(files[0]);
    ASSERT_TRUE(std::regex_match(name, match, log_file_name_pattern()));
    EXPECT_EQ(match[1].str(), L"qdx");
    EXPECT_EQ(match[4].str(), L"1");

    platform::trace::TraceSessionInfo info;
    ASSERT_EQ(platform::trace::QueryTraceSession(fixture.settings.session_name, info), platform::ERROR_SUCCESS);
    EXPECT_EQ(info.bufferSizeKb, 256u);
    EXPECT_EQ(info.maximumFileSizeMb, 128u);
    EXPECT_EQ(info.logFileMode, 0x01800008u);  // paged memory, new file, and the admin's hybrid-shutdown bit
    ASSERT_EQ(info.providers.size(), 1u);
    EXPECT_EQ(info.providers[0].level, 3u);

    // Same settings: the second attaches, enables its providers, and starts no new file.
    fixture.settings.providers = {kTestProvider, kProductProvider};
    auto second = fixture.make();
    ASSERT_NE(second, nullptr);
    const auto attached = second->start();
    ASSERT_TRUE(attached.has_value());
    EXPECT_FALSE(attached.value());
    EXPECT_TRUE(second->has_session());
    EXPECT_EQ(session_handle(fixture.settings.session_name), handle);
    EXPECT_EQ(fixture.rolling_files().size(), 1u);
    ASSERT_EQ(platform::trace::QueryTraceSession(fixture.settings.session_name, info), platform::ERROR_SUCCESS);
    EXPECT_EQ(info.providers.size(), 2u);
}

// The writer of the session the controller starts is told the machine's limits for other users' records.
TEST(etw_controller, the_started_writer_keeps_other_users_records_within_the_machines_limits) {
    controller_fixture fixture;
    fixture.global.size_limit_value = 40;
    fixture.global.file_size_value = 20;
    fixture.global.unbounded_value = true;
    auto controller = fixture.make();
    ASSERT_NE(controller, nullptr);
    const auto started = controller->start();
    ASSERT_TRUE(started.has_value() && started.value());
    platform::trace::TraceSessionInfo info;
    ASSERT_EQ(platform::trace::QueryTraceSession(fixture.settings.session_name, info), platform::ERROR_SUCCESS);
    std::ifstream cmdline("/proc/" + std::to_string(info.writerProcessId) + "/cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    for (std::string argument; std::getline(cmdline, argument, '\0');) arguments.push_back(argument);
    auto value_of = [&](const std::string& name) {
        const auto at = std::find(arguments.begin(), arguments.end(), name);
        return at == arguments.end() || at + 1 == arguments.end() ? std::string("<missing>") : *(at + 1);
    };
    EXPECT_EQ(value_of("--foreign-max-bytes"), std::to_string(40 * MiB));
    EXPECT_EQ(value_of("--foreign-max-bytes-per-user"), std::to_string(10 * MiB));
    EXPECT_EQ(value_of("--foreign-max-files"), "2");
    EXPECT_EQ(value_of("--foreign-records-per-second"), "1000");
    platform::trace::SetTraceForeignLimits({});
}

TEST(etw_controller, increment_rolls_over_to_the_next_file_of_the_series) {
    controller_fixture fixture;
    auto controller = fixture.make();
    ASSERT_NE(controller, nullptr);
    ASSERT_TRUE(controller->start().value());
    const auto flushed = controller->flush_or_increment(false);
    ASSERT_TRUE(flushed.has_value());
    EXPECT_TRUE(flushed.value());
    EXPECT_EQ(fixture.rolling_files().size(), 1u);

    const auto incremented = controller->flush_or_increment(true);
    ASSERT_TRUE(incremented.has_value()) << incremented.error().message();
    EXPECT_TRUE(incremented.value());
    const auto files = fixture.rolling_files();
    ASSERT_EQ(files.size(), 2u);
    const std::wstring first = platform::Utf8ToWide(files[0]);
    const std::wstring second = platform::Utf8ToWide(files[1]);
    // One series: same stem, time and sort id; sequence 1 then 2.
    EXPECT_EQ(first.substr(0, first.size() - 6), second.substr(0, second.size() - 6));
    EXPECT_EQ(first.substr(first.size() - 6), L"-1.etl");
    EXPECT_EQ(second.substr(second.size() - 6), L"-2.etl");
}

TEST(etw_controller, missing_session_answers_false_not_an_error) {
    controller_fixture fixture;
    auto controller = fixture.make();
    ASSERT_NE(controller, nullptr);
    for (const bool increment : {false, true}) {
        const auto result = controller->flush_or_increment(increment);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_FALSE(result.value());
    }
    const auto queried = controller->query();
    ASSERT_TRUE(queried.has_value());
    EXPECT_FALSE(queried.value());
    const auto stopped = controller->stop();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_FALSE(stopped.value());

    ASSERT_TRUE(controller->start().value());
    EXPECT_TRUE(controller->query().value());
    EXPECT_TRUE(controller->stop().value());
    EXPECT_FALSE(controller->query().value());
}

TEST(etw_controller, changed_settings_restart_the_running_session) {
    controller_fixture fixture;
    auto first = fixture.make();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->start().value());
    const std::uint64_t before = session_handle(fixture.settings.session_name);

    fixture.global.file_size_value = 64;  // the second process sees another file size
    auto second = fixture.make();
    ASSERT_NE(second, nullptr);
    const auto restarted = second->start();
    ASSERT_TRUE(restarted.has_value());
    EXPECT_TRUE(restarted.value());
    const std::uint64_t after = session_handle(fixture.settings.session_name);
    EXPECT_NE(after, 0u);
    EXPECT_NE(after, before);
    platform::trace::TraceSessionInfo info;
    ASSERT_EQ(platform::trace::QueryTraceSession(fixture.settings.session_name, info), platform::ERROR_SUCCESS);
    EXPECT_EQ(info.maximumFileSizeMb, 64u);
}

TEST(etw_controller, update_changes_the_level_on_the_running_session) {
    controller_fixture fixture;
    auto controller = fixture.make();
    ASSERT_NE(controller, nullptr);
    ASSERT_TRUE(controller->start().value());
    EXPECT_EQ(controller->level(), 3u);
    EXPECT_TRUE(controller->update(5).value());
    EXPECT_FALSE(controller->update(5).value());
    EXPECT_EQ(controller->level(), 5u);
    platform::trace::TraceSessionInfo info;
    ASSERT_EQ(platform::trace::QueryTraceSession(fixture.settings.session_name, info), platform::ERROR_SUCCESS);
    ASSERT_EQ(info.providers.size(), 1u);
    EXPECT_EQ(info.providers[0].level, 5u);
}

TEST(etw_controller, legacy_mode_starts_nothing_and_answers_true) {
    controller_fixture fixture;
    fixture.settings.legacy_mode = legacy_mode_legacy;
    auto controller = fixture.make();
    ASSERT_NE(controller, nullptr);
    const auto started = controller->start();
    ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(started.value());
    EXPECT_FALSE(controller->has_session());
    EXPECT_EQ(session_handle(fixture.settings.session_name), 0u);

    // Deciding from the product gives the same answer for a legacy product.
    fixture.settings.legacy_mode = legacy_mode_decide;
    fixture.global.legacy = true;
    auto decided = fixture.make();
    ASSERT_NE(decided, nullptr);
    EXPECT_TRUE(decided->start().value());
    EXPECT_EQ(session_handle(fixture.settings.session_name), 0u);
}

TEST(etw_controller, two_processes_log_into_one_session_file) {
    controller_fixture fixture;
    auto controller = fixture.make();
    ASSERT_NE(controller, nullptr);
    ASSERT_TRUE(controller->start().value());

    const platform::GUID event_class =
        platform::trace::GuidFromString("{0c7e5711-0000-4000-8000-00000000ee01}").value();
    constexpr unsigned kCount = 50;
    std::vector<platform::Process> emitters;
    for (const char* tag : {"left", "right"}) {
        platform::ProcessOptions options;
        options.arguments = {platform::trace::GuidToString(kTestProvider), platform::trace::GuidToString(event_class),
                             std::to_string(kCount), tag};
        std::error_code error;
        emitters.push_back(platform::Process::Start(platform::testing::TestProgram("trace_emit"), options, error));
        ASSERT_FALSE(error) << error.message();
    }
    std::map<std::uint32_t, unsigned> pids;
    for (platform::Process& emitter : emitters) {
        pids[static_cast<std::uint32_t>(emitter.Id())] = 0;
        const platform::ProcessWaitResult result = emitter.Wait(kBound);
        ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
        EXPECT_EQ(result.exitCode, 0);
    }
    ASSERT_TRUE(controller->flush_or_increment(false).value());

    const auto files = fixture.rolling_files();
    ASSERT_EQ(files.size(), 1u);
    std::vector<platform::trace::TraceEventRecord> records;
    ASSERT_EQ(platform::trace::ReadTraceFile(fixture.folder() / files[0], records),
              platform::trace::TraceFileReader::Status::End);
    for (const auto& record : records) {
        if (pids.count(record.senderProcessId) != 0) ++pids[record.senderProcessId];
    }
    for (const auto& [pid, count] : pids) EXPECT_EQ(count, kCount) << "pid " << pid;
}

// Records the monitor events the controller passes on.
class recording_sink final : public monitor_sink {
public:
    void on_provider_event(const platform::GUID&, std::uint32_t is_enabled, std::uint8_t, std::uint64_t,
                           std::uint64_t) override {
        std::scoped_lock lock(mutex_);
        codes_.push_back(is_enabled);
        changed_.notify_all();
    }
    void on_file_event(std::wstring_view, std::wstring_view, bool) override {}
    bool wait_for_code(std::uint32_t code) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] {
            return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint32_t> codes_;
};

TEST(etw_controller, session_stopped_from_outside_is_restarted_automatically) {
    controller_fixture fixture;
    recording_sink sink;
    fixture.settings.providers = {kProductProvider};
    fixture.settings.watch_providers = true;
    fixture.settings.event_sink = &sink;
    auto controller = fixture.make();
    ASSERT_NE(controller, nullptr);
    ASSERT_TRUE(controller->start().value());
    const std::uint64_t first = session_handle(fixture.settings.session_name);
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(sink.wait_for_code(1));

    ASSERT_EQ(platform::trace::StopTraceSession(fixture.settings.session_name), platform::ERROR_SUCCESS);
    ASSERT_TRUE(sink.wait_for_code(0));
    controller->wait_pending();  // the restart runs on its own thread
    const std::uint64_t again = session_handle(fixture.settings.session_name);
    EXPECT_NE(again, 0u);
    EXPECT_NE(again, first);
    EXPECT_TRUE(controller->has_session());

    // After an explicit stop nothing restarts it.
    ASSERT_TRUE(controller->stop().value());
    controller->wait_pending();
    EXPECT_EQ(session_handle(fixture.settings.session_name), 0u);
}

TEST(etw_controller, log_folder_that_is_a_link_or_foreign_is_refused) {
    controller_fixture fixture;
    fs::create_directories(fixture.root.Path() / "elsewhere");
    fs::create_directory_symlink(fixture.root.Path() / "elsewhere", fixture.folder());
    EXPECT_EQ(fixture.refusal().value(), ELOOP);
    EXPECT_TRUE(fs::is_empty(fixture.root.Path() / "elsewhere"));

    if (::geteuid() == 0) {
        fs::remove(fixture.folder());
        fs::create_directory(fixture.folder());
        ASSERT_EQ(::chown(fixture.folder().c_str(), 65534, 65534), 0);
        EXPECT_EQ(fixture.refusal().value(), EPERM);
    }
}

// A link one level above the log folder: nothing is made, opened or logged in its target.
TEST(etw_controller, a_link_on_the_way_to_the_log_folder_is_refused) {
    controller_fixture fixture;
    const fs::path elsewhere = fixture.root.Path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, fixture.root.Path() / "qdx");
    fixture.settings.log_folder = platform::Utf8ToWide((fixture.root.Path() / "qdx/log").native());
    EXPECT_EQ(fixture.refusal().value(), ELOOP);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace etw_logging::v1
