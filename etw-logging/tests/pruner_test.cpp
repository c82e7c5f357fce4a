/*
 * Drives the pruner through whole prune and migration runs on a real folder, with a clock the
 * tests move by hand. A request is answered at once and a scheduled prune works in the background,
 * so tests call wait_pending before they look at the folder; migrate needs no such wait. Whether a
 * request is accepted depends on times kept in the process and in the shared settings. Each prune
 * also takes etw.lock, which is why that file turns up in the expected listings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "core_tech/file_lock.h"
#include "core_tech/testing/compression_test_volume.h"
#include "core_tech/time_identity.h"
#include "etw-logging/detail/global_settings_impl.h"
#include "etw-logging/etw-controller/log_file_names.h"
#include "etw-logging/etw-controller/pruner_impl.h"
#include "logging_test_support.h"
#include "platform/text/TextEncoding.h"

namespace etw_logging::v1::detail {
namespace {

namespace fs = std::filesystem;

// One second in the clock's unit of 100 ns.
constexpr std::uint64_t second = 10'000'000;
// Atomic because the prune task can read the clock on its own thread while a test moves it.
std::atomic<std::uint64_t> fake_now{0};

bool fake_clock(std::uint64_t* time) {
    *time = fake_now.load();
    return true;
}

// The pruner's own file operations, with creation times taken from a table (the file system's clock is too coarse
// to order files made one after another in a test).
class timed_operations final : public prune_operations {
public:
    std::map<std::string, std::uint64_t> creation_times;
    // Not owned. It must be set before the first call and outlive the pruner that uses this
    // object; a second pruner_impl serves as the real implementation.
    prune_operations* real = nullptr;

    std::uint64_t read_shared_prune_time() override { return real->read_shared_prune_time(); }
    core_tech::v1::outcome<void> write_shared_prune_time(std::uint64_t time) override {
        return real->write_shared_prune_time(time);
    }
    std::vector<log_file_entry> enumerate_log_files(std::wstring_view folder, std::stop_token stop) override {
        auto entries = real->enumerate_log_files(folder, stop);
        for (auto& entry : entries) {
            const std::string name = platform::WideToUtf8(entry.path.substr(entry.path.rfind(L'/') + 1));
            // Files missing from the table keep the creation time the file system gave them.
            if (auto found = creation_times.find(name); found != creation_times.end()) {
                entry.creation_time = found->second;
            }
        }
        return entries;
    }
    std::error_code remove_file(std::wstring_view path) override { return real->remove_file(path); }
    std::error_code rename_file(std::wstring_view from, std::wstring_view to) override {
        return real->rename_file(from, to);
    }
    std::error_code backup_file(std::wstring_view path) override { return real->backup_file(path); }
    std::error_code compress_folder(std::wstring_view folder, const compression_options& options) override {
        return real->compress_folder(folder, options);
    }
};

class pruner_test : public etw_logging::v1::testing::logging_fixture {
protected:
    void SetUp() override {
        logging_fixture::SetUp();
        fs::create_directories(folder_);
        // Set before the clock is swapped in, so a pruner never sees zero as the current time. Its
        // constructor takes the starting prune time from this clock.
        fake_now = 1000 * second;
        previous_clock_ = core_tech::v1::detail::exchange_unbiased_time_source(&fake_clock);
    }
    void TearDown() override {
        // The time source is global to the process, so it has to be put back or later tests would
        // run on the fake clock.
        core_tech::v1::detail::exchange_unbiased_time_source(previous_clock_);
        logging_fixture::TearDown();
    }

    // By default both limits are zero. The record holds a pointer to global_, so the fixture has
    // to outlive every pruner built from it. Operations are left unset here, and tests that need
    // fixed creation times fill them in.
    pruner_settings settings(std::uint64_t total = 0, std::uint32_t backups = 0) {
        pruner_settings result;
        result.settings = &global_;
        result.folder = platform::Utf8ToWide(folder_.native());
        result.total_size_limit = total;
        result.backup_count_limit = backups;
        result.prune_interval = 30;
        result.delete_retry_waits = {1, 1, 1, 1, 1};
        return result;
    }
    void write(const std::string& name, std::size_t size) {
        std::ofstream(folder_ / name, std::ios::binary) << std::string(size, 'x');
    }
    // Builds a rolling name with a fixed time, so boot and sequence alone decide the age. The sort
    // id is four hex digits of boot and twelve fixed ones: qdx, 1, 2 ends in
    // -0001000000000001-2.etl.
    static std::string rolling(const char* stem, int boot, int sequence) {
        char name[128];
        std::snprintf(name, sizeof(name), "%s-2024-05-01T10-00-00.000Z-%04x000000000001-%d.etl", stem, boot, sequence);
        return name;
    }
    // Sorted by byte value, so the lists that tests compare with must use that order too: a dash
    // comes before a dot, and a brace after the letters.
    std::vector<std::string> names() {
        std::vector<std::string> result;
        for (const auto& entry : fs::directory_iterator(folder_)) result.push_back(entry.path().filename().string());
        std::sort(result.begin(), result.end());
        return result;
    }
    // Past the interval since construction, so the first request is not too soon.
    void pass_interval() { fake_now += 31 * second; }

    fs::path folder_ = machine_.Path() / "var/lib/Corvane/qdx/log";
    global_settings_impl global_;
    core_tech::v1::testing::compression_test_volume volume_;
    core_tech::v1::detail::unbiased_time_source previous_clock_ = nullptr;
};

struct size_case {
    const char* name;
    std::uint64_t limit;
    std::vector<std::string> kept;
};

class prune_by_size : public pruner_test, public ::testing::WithParamInterface<size_case> {};

// The rolling files add up to 100 + 4 * 10000 + 10000 = 50100; the 50000 of qdx.etl don't count,
// or a limit of 60000 would already be exceeded. With a limit of 40000 the small file goes first,
// leaving 50000, then qdx sequence 2, leaving exactly 40000. With a limit of 0 the newest file of
// each stem still stays, so 20000 remain above the limit.
TEST_P(prune_by_size, deletes_small_then_oldest_and_keeps_each_stems_newest) {
    write(rolling("qdx", 1, 1), 100);
    for (int sequence = 2; sequence <= 5; ++sequence) write(rolling("qdx", 1, sequence), 10000);
    write(rolling("other", 2, 1), 10000);
    write("qdx.etl", 50000);
    write("etw.lock", 0);
    {
        pruner_impl pruner(settings(GetParam().limit));
        pass_interval();
        EXPECT_EQ(pruner.request_prune(prune_mode::by_size), prune_scheduled);
        pruner.wait_pending();
    }
    std::vector<std::string> expected = GetParam().kept;
    // The lock file and the plain log survive whatever the limit is, so the cases list only the
    // rolling files.
    expected.push_back("etw.lock");
    expected.push_back("qdx.etl");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(), expected);
}

INSTANTIATE_TEST_SUITE_P(cases, prune_by_size,
                         ::testing::Values(size_case{"under_limit", 60000,
                                                     {"other-2024-05-01T10-00-00.000Z-0002000000000001-1.etl",
                                                      "qdx-2024-05-01T10-00-00.000Z-0001000000000001-1.etl",
                                                      "qdx-2024-05-01T10-00-00.000Z-0001000000000001-2.etl",
                                                      "qdx-2024-05-01T10-00-00.000Z-0001000000000001-3.etl",
                                                      "qdx-2024-05-01T10-00-00.000Z-0001000000000001-4.etl",
                                                      "qdx-2024-05-01T10-00-00.000Z-0001000000000001-5.etl"}},
                                           size_case{"small_first", 40000,
                                                     {"other-2024-05-01T10-00-00.000Z-0002000000000001-1.etl",
                                                      "qdx-2024-05-01T10-00-00.000Z-0001000000000001-3.etl",
                                                      "qdx-2024-05-01T10-00-00.000Z-0001000000000001-4.etl",
                                                      "qdx-2024-05-01T10-00-00.000Z-0001000000000001-5.etl"}},
                                           size_case{"newest_survive", 0,
                                                     {"other-2024-05-01T10-00-00.000Z-0002000000000001-1.etl",
                                                      "qdx-2024-05-01T10-00-00.000Z-0001000000000001-5.etl"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// 0x4e20 is 20000, the sum of both files. Pruning starts only above the limit, not at it.
TEST_F(pruner_test, total_equal_to_the_limit_deletes_nothing) {
    write(rolling("qdx", 1, 1), 10000);
    write(rolling("qdx", 1, 2), 10000);
    pruner_impl pruner(settings(20000));
    pass_interval();
    start_capture();
    EXPECT_EQ(pruner.request_prune(prune_mode::by_size), prune_scheduled);
    pruner.wait_pending();
    const std::string output = stop_capture();
    EXPECT_NE(output.find("[etw] current allocated size (0x4e20) is less than the configured max (0x4e20) -- done"),
              std::string::npos)
        << output;
    EXPECT_EQ(names().size(), 3u);  // and the lock file
}

TEST_F(pruner_test, a_second_request_within_the_interval_is_too_soon) {
    // The limit is far above what the folder holds, so only the timing of the requests matters.
    pruner_impl pruner(settings(1 << 30));
    pass_interval();
    EXPECT_EQ(pruner.request_prune(prune_mode::by_size), prune_scheduled);
    pruner.wait_pending();
    // In seconds, the pruner starts at 1000 and first prunes at 1031, which publishes 1061. This
    // request comes at 1041 and is refused; the next comes at 1091, exactly 30 after the published
    // time.
    fake_now += 10 * second;
    start_capture();
    EXPECT_EQ(pruner.request_prune(prune_mode::by_size), prune_too_soon);
    const std::string output = stop_capture();
    EXPECT_NE(output.find("[etw] prune (by size) aborted (too soon)"), std::string::npos) << output;
    // The first prune published its time plus the interval; a difference of exactly the interval passes.
    fake_now += 50 * second;
    EXPECT_EQ(pruner.request_prune(prune_mode::by_size), prune_scheduled);
    pruner.wait_pending();
    // The mode is checked before the interval: the clock hasn't moved since the last prune, yet
    // the answer is not prune_too_soon.
    EXPECT_EQ(pruner.request_prune(static_cast<prune_mode>(7)), prune_bad_mode);
}

// The offset places the shared time before or after the current time. The message gives the shared
// time minus now in milliseconds, so -5 seconds reads -5000.
struct external_case {
    std::int64_t shared_offset_seconds;
    const char* message;
};

class external_prune : public pruner_test, public ::testing::WithParamInterface<external_case> {};

TEST_P(external_prune, a_recent_shared_time_blocks_the_prune) {
    pruner_impl pruner(settings(1 << 30));
    pass_interval();
    // Set after construction, which would itself adjust the shared time. The process's own time is
    // 31 seconds old by now, so only the shared one can block, and it does so even when it lies 5
    // seconds ahead.
    global_.set_last_prune_time(static_cast<std::int64_t>(fake_now.load()) + GetParam().shared_offset_seconds * 10'000'000);
    start_capture();
    EXPECT_EQ(pruner.request_prune(prune_mode::by_size), prune_done_elsewhere);
    const std::string output = stop_capture();
    EXPECT_NE(output.find(GetParam().message), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(cases, external_prune,
                         ::testing::Values(external_case{-5, "[etw] recently pruned externally (delta = -5000)"},
                                           external_case{5, "[etw] recently pruned externally (delta = +5000)"}));

TEST_F(pruner_test, a_request_while_the_task_waits_for_the_lock_file_is_still_running) {
    auto holder = core_tech::v1::make_lock_file_request(platform::Utf8ToWide((folder_ / "etw.lock").native()), {0, true});
    ASSERT_TRUE(holder);
    // False means no error: the test now holds the lock, and the prune task has to wait for it.
    ASSERT_FALSE(holder.value()->wait(-1));
    write(rolling("qdx", 1, 1), 10000);
    write(rolling("qdx", 1, 2), 10000);
    pruner_impl pruner(settings(0));
    pass_interval();
    EXPECT_EQ(pruner.request_prune(prune_mode::by_size), prune_scheduled);
    // Moves to 1092 seconds, 31 past the 1061 that a prune at 1031 would publish, so the refusal
    // can only come from the task still running.
    fake_now += 61 * second;
    EXPECT_EQ(pruner.request_prune(prune_mode::by_size), prune_still_running);
    // Releases the lock. This must come before wait_pending, or the task would have nothing to end
    // its wait.
    holder.value().reset();
    pruner.wait_pending();
    EXPECT_EQ(names(), (std::vector<std::string>{"etw.lock", rolling("qdx", 1, 2)}));
}

TEST_F(pruner_test, stop_ends_a_wait_for_the_lock_file) {
    auto holder = core_tech::v1::make_lock_file_request(platform::Utf8ToWide((folder_ / "etw.lock").native()), {0, true});
    ASSERT_TRUE(holder);
    ASSERT_FALSE(holder.value()->wait(-1));
    write(rolling("qdx", 1, 1), 10000);
    write(rolling("qdx", 1, 2), 10000);
    pruner_impl pruner(settings(0));
    pass_interval();
    EXPECT_EQ(pruner.request_prune(prune_mode::by_size), prune_scheduled);
    pruner.stop();
    // Both logs and the lock file: the stopped task deleted nothing, although the limit is 0.
    EXPECT_EQ(names().size(), 3u);
    // The clock hasn't moved, so a stopped prune doesn't use up the interval, and the pruner still
    // takes requests after stop. At the end of the test the pruner is destroyed before the holder,
    // so its destructor has to end a wait for a lock that is still held.
    EXPECT_EQ(pruner.request_prune(prune_mode::by_size), prune_scheduled);
}

TEST_F(pruner_test, by_count_deletes_the_oldest_backups) {
    timed_operations timed;
    std::uint64_t time = 1000;
    // Written out of order, with the digit in the name setting the age: {1}.bak gets 1001 and
    // {5}.bak gets 1005.
    for (const char* name : {"{3}.bak", "{1}.bak", "{5}.bak", "{2}.bak", "{4}.bak"}) {
        write(name, 10);
        timed.creation_times[name] = time + static_cast<std::uint64_t>(name[1] - '0');
    }
    write("qdx.etl", 10);
    write(rolling("qdx", 1, 1), 10);
    // Never asked to prune; it only lends its file operations to the wrapper. Both are declared
    // before the pruner under test and so outlive it.
    pruner_impl real(settings());
    timed.real = &real;
    pruner_settings record = settings(0, 3);
    record.operations = &timed;
    pruner_impl pruner(std::move(record));
    pass_interval();
    EXPECT_EQ(pruner.request_prune(prune_mode::by_count), prune_scheduled);
    pruner.wait_pending();
    // Five backups against a limit of 3, so {1} and {2} go. The plain log and the rolling file are
    // not backups and don't count.
    EXPECT_EQ(names(), (std::vector<std::string>{"etw.lock", rolling("qdx", 1, 1), "qdx.etl", "{3}.bak", "{4}.bak",
                                                 "{5}.bak"}));
}

TEST_F(pruner_test, migration_to_size_names_old_files_in_creation_order) {
    timed_operations timed;
    // Sizes tell the files apart after the rename: the size is the expected index.
    const std::pair<const char*, int> files[] = {{"{b}.bak", 1}, {"qdx.etl", 2}, {"{a}.bak", 3}};
    for (const auto& [name, index] : files) {
        write(name, static_cast<std::size_t>(index));
        timed.creation_times[name] = 5000 + static_cast<std::uint64_t>(index);
    }
    write("other.etl", 4);
    write(rolling("qdx", 1, 1), 5);
    pruner_impl real(settings());
    timed.real = &real;
    pruner_settings record = settings();
    record.operations = &timed;
    pruner_impl pruner(std::move(record));
    const std::wstring path =
        platform::Utf8ToWide(folder_.native()) + L"/qdx-2024-05-01T10-00-00.000Z-0001000000000009-%d.etl";
    pruner.migrate(prune_mode::by_size, path);
    // The time in the new names is the one in the path passed to migrate. The top four digits of
    // the sort id are zero, which ranks migrated files below those of boot 1 with the same time.
    const std::regex migrated(R"(qdx-2024-05-01T10-00-00\.000Z-0000([0-9a-f]{12})-0([123])\.etl)");
    int renamed = 0;
    for (const auto& name : names()) {
        std::smatch match;
        if (!std::regex_match(name, match, migrated)) continue;
        ++renamed;
        const unsigned index = static_cast<unsigned>(std::stoul(match[2].str()));
        EXPECT_EQ(fs::file_size(folder_ / name), index) << name;
        // Sort id: the creation time plus the running count.
        EXPECT_EQ(std::stoull(match[1].str(), nullptr, 16), 5000u + index + (index - 1)) << name;
    }
    EXPECT_EQ(renamed, 3);
    EXPECT_TRUE(fs::exists(folder_ / "other.etl"));
    // A plain log with another stem and a file that already has a rolling name are left as they
    // are.
    EXPECT_TRUE(fs::exists(folder_ / rolling("qdx", 1, 1)));
}

// The plain log gets a new GUID name, while its rolling file keeps its own name and only changes
// .etl to .bak. The file of the other stem is not touched.
TEST_F(pruner_test, migration_to_count_backs_up_the_log_and_its_series) {
    write("qdx.etl", 1);
    write(rolling("qdx", 1, 3), 1);
    write(rolling("other", 1, 1), 1);
    pruner_impl pruner(settings());
    pruner.migrate(prune_mode::by_count, platform::Utf8ToWide((folder_ / "qdx.etl").native()));
    const auto found = names();
    ASSERT_EQ(found.size(), 4u) << ::testing::PrintToString(found);
    EXPECT_EQ(found[0], "etw.lock");
    EXPECT_EQ(found[1], rolling("other", 1, 1));
    EXPECT_EQ(found[2], "qdx-2024-05-01T10-00-00.000Z-0001000000000001-3.bak");
    EXPECT_TRUE(std::regex_match(found[3], std::regex(R"(\{[0-9A-F-]{36}\}\.bak)"))) << found[3];
}

TEST_F(pruner_test, construction_clamps_or_initialises_the_shared_time) {
    start_capture();
    { pruner_impl pruner(settings()); }
    EXPECT_EQ(process_last_prune_time.load(), fake_now.load());
    // In seconds, the shared time becomes 1630 while the clock stands at 1000. The furthest
    // accepted time is now plus the interval, 1030, and the next pruner takes that value instead.
    // Without such a cap, requests would stay blocked until the clock caught up.
    global_.set_last_prune_time(static_cast<std::int64_t>(fake_now.load() + 630 * second));
    { pruner_impl pruner(settings()); }
    EXPECT_EQ(process_last_prune_time.load(), fake_now.load() + 30 * second);
    const std::string output = stop_capture();
    EXPECT_NE(output.find("[etw] shared timestamp is zero, initializing to 10000000000"), std::string::npos) << output;
    // The three numbers are the shared time, the current time and the capped time, in units of 100
    // ns.
    EXPECT_NE(output.find("[etw] shared timestamp is too far in the future 16300000000 > 10000000000 (10300000000)"),
              std::string::npos)
        << output;
}

}  // namespace
}  // namespace etw_logging::v1::detail
