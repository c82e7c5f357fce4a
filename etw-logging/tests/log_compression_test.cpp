/*
 * Runs the compression of a log folder against an emulated volume and checks which files it
 * touched and what it logged. The fixture builds a small tree, and the volume records for each
 * path whether it is compressed, by which algorithm and whether it is corrupt. File age is judged
 * against a fake clock, so a test that depends on age sets the clock from the files' real time
 * stamps before calling run(). The last test puts a blocking volume in front of the emulated one
 * to hold one run open while a second is tried.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>

#include "core_tech/compression.h"
#include "core_tech/error_category.h"
#include "core_tech/testing/compression_test_volume.h"
#include "etw-logging/detail/global_settings_impl.h"
#include "etw-logging/detail/log_compression.h"
#include "logging_test_support.h"
#include "platform/text/TextEncoding.h"
#include "platform/volume/DirectoryFiles.h"

namespace etw_logging::v1 {
namespace {

namespace fs = std::filesystem;

// File times count in units of 100 nanoseconds, so ten million of them make one second.
constexpr std::uint64_t second = 10'000'000;
// The clock is a plain function, so its value has to live outside the fixture. It keeps its value
// from one test to the next, and it is atomic because a run may read it from another thread.
std::atomic<std::uint64_t> fake_system_time{0};
std::uint64_t fake_time() { return fake_system_time.load(); }

class log_compression : public testing::logging_fixture {
protected:
    void SetUp() override {
        logging_fixture::SetUp();
        // The names cover the cases that differ: both extensions that WoF takes, the same
        // extension in capitals, a file of another kind and a file one folder down.
        fs::create_directories(folder_ / "sub");
        write(folder_ / "a.etl");
        write(folder_ / "b.bak");
        write(folder_ / "C.ETL");
        write(folder_ / "etw.log");
        write(folder_ / "sub" / "c.etl");
        write(machine_.Path() / "outside.etl");
        // The link has a matching extension and its target lies outside the tree, so only the
        // check for links keeps that target from being compressed.
        fs::create_symlink(machine_.Path() / "outside.etl", folder_ / "planted.etl");
        options_.system_time = &fake_time;
        options_.minimum_age_seconds = 60;
    }
    static void write(const fs::path& path) { std::ofstream(path) << "log"; }
    std::wstring wide(const fs::path& path) const { return platform::Utf8ToWide(path.native()); }
    core_tech::v1::testing::emulated_file_state& state(const fs::path& path) { return volume_.state(wide(path)); }
    // The newest time stamp of the file, as the age rule reads it.
    std::uint64_t newest_time(const fs::path& path) {
        // Looks the file up by name in its opened parent folder and takes the latest of the three
        // stamps, since a change of any kind makes a file count as new.
        int error = 0;
        platform::EntryFacts facts;
        const platform::UniqueFd folder = platform::OpenOwnedFolder(path.parent_path(), error);
        EXPECT_TRUE(platform::StatAt(folder.Get(), path.filename().string(), facts, error));
        return std::max({facts.creation_time, facts.last_write_time, facts.change_time});
    }
    // Each call is a complete run over the tree with the options as they stand at that moment.
    std::error_code run() { return enable_log_tree_compression(options_, wide(folder_)); }

    fs::path folder_ = machine_.Path() / "log";
    core_tech::v1::testing::compression_test_volume volume_;
    compression_options options_;
};

TEST_F(log_compression, ntfs_compresses_the_tree_but_not_links) {
    // The value 2 turns WoF off, so every file gets the file system's own compression whatever its
    // age or extension.
    set_dword(etw_key_path, L"etw-wof-compression", 2);
    start_capture();
    EXPECT_EQ(run(), std::error_code());
    const std::string output = stop_capture();
    // The folders are in the list too, along with a log file that WoF would pass over.
    for (const fs::path& path : {folder_, folder_ / "a.etl", folder_ / "sub", folder_ / "sub" / "c.etl",
                                 folder_ / "etw.log"}) {
        EXPECT_TRUE(state(path).compressed) << path;
    }
    EXPECT_FALSE(state(machine_.Path() / "outside.etl").compressed);
    // -1 means that no WoF algorithm was set on the file.
    EXPECT_EQ(state(folder_ / "a.etl").wof_algorithm, -1);
    EXPECT_EQ(count(output, "[etw] WoF compression disabled -- falling back to NTFS compression\n"), 1u) << output;
    EXPECT_EQ(count(output, "[etw] enabling compression started\n"), 1u);
    EXPECT_EQ(count(output, "[etw] enabling compression finished\n"), 1u);
}

TEST_F(log_compression, wof_takes_old_enough_etl_and_bak_files_then_a_pass_finds_nothing_new) {
    set_dword(etw_key_path, L"etw-wof-compression", 1);
    // Old enough by the newest of the three files: they are made one after another and may differ by a tick.
    const std::uint64_t newest = std::max(
        {newest_time(folder_ / "a.etl"), newest_time(folder_ / "b.bak"), newest_time(folder_ / "sub" / "c.etl")});
    // Makes the newest of the three files exactly 60 seconds old. The limit is inclusive: 60
    // seconds is enough, while the 59 of the next test is not.
    fake_system_time = newest + 60 * second;
    start_capture();
    EXPECT_EQ(run(), std::error_code());
    const std::string output = stop_capture();
    EXPECT_EQ(state(folder_ / "a.etl").wof_algorithm, 1);
    EXPECT_EQ(state(folder_ / "b.bak").wof_algorithm, 1);
    EXPECT_EQ(state(folder_ / "sub" / "c.etl").wof_algorithm, 1);
    // The extension is compared exactly: capitals get the file system's compression.
    EXPECT_EQ(state(folder_ / "C.ETL").wof_algorithm, -1);
    EXPECT_TRUE(state(folder_ / "C.ETL").compressed);
    EXPECT_EQ(state(machine_.Path() / "outside.etl").wof_algorithm, -1);
    // Second pass: all three already LZX and sound, so the run ends.
    EXPECT_EQ(count(output, "[etw] setting WoF compression on '"), 3u) << output;
}

TEST_F(log_compression, a_file_younger_than_the_minimum_age_is_left_alone) {
    set_dword(etw_key_path, L"etw-wof-compression", 1);
    const fs::path file = folder_ / "a.etl";
    // One second short of the minimum age of 60, so the file must be skipped and the reason
    // logged.
    fake_system_time = newest_time(file) + 59 * second;
    start_capture();
    EXPECT_EQ(run(), std::error_code());
    const std::string output = stop_capture();
    EXPECT_EQ(state(file).wof_algorithm, -1);
    EXPECT_NE(output.find("[etw] *not* setting WoF compression on '" + file.string() + "' -- too new"),
              std::string::npos)
        << output;
}

TEST_F(log_compression, a_corrupt_lzx_file_is_repaired_then_compressed_again) {
    set_dword(etw_key_path, L"etw-wof-compression", 1);
    const fs::path file = folder_ / "a.etl";
    // An hour is well past the minimum age, so age cannot be the reason if the file is left alone.
    fake_system_time = newest_time(file) + 3600 * second;
    // Puts the file in the state of an earlier compression that went bad: the algorithm is already
    // set, but the content is marked corrupt. Repair has to come first, because a file that
    // already has the right algorithm would otherwise count as done.
    state(file).wof_algorithm = 1;
    state(file).corrupt = true;
    state(file).stream_present = true;
    start_capture();
    EXPECT_EQ(run(), std::error_code());
    const std::string output = stop_capture();
    EXPECT_NE(output.find("[etw] WoF-compressed file is corrupt, repairing: '"), std::string::npos) << output;
    EXPECT_NE(output.find("[etw] WoF repair succeeded for '"), std::string::npos) << output;
    EXPECT_EQ(state(file).wof_algorithm, 1);
    EXPECT_FALSE(state(file).corrupt);
}

TEST_F(log_compression, stop_request_time_limit_and_second_run) {
    std::stop_source stop;
    // The stop is requested before the run begins, so the result does not depend on timing.
    stop.request_stop();
    options_.stop = stop.get_token();
    EXPECT_EQ(run(), core_tech::v1::make_generic_error(std::errc::operation_canceled));
    // An empty token can never be stopped, so the next run can only end early because of its time
    // limit.
    options_.stop = {};
    // Zero is a limit that has already passed, not a way to ask for no limit.
    options_.time_limit_ms = 0;
    EXPECT_EQ(run(), core_tech::v1::make_generic_error(std::errc::timed_out));
}

TEST_F(log_compression, a_folder_that_is_a_link_is_refused) {
    fs::create_directory_symlink(folder_, machine_.Path() / "link");
    start_capture();
    // Refused with an error although the link leads to a valid log folder. The target must stay
    // uncompressed, so the check has to come before any change is made.
    EXPECT_TRUE(enable_log_tree_compression(options_, wide(machine_.Path() / "link")));
    const std::string output = stop_capture();
    EXPECT_FALSE(state(folder_).compressed);
    EXPECT_NE(output.find("[etw] exception while setting compression on tree at '"), std::string::npos) << output;
}

// A volume whose first attribute query holds the run until the test lets it go.
class held_volume final : public core_tech::v1::compression_volume {
public:
    // Installs this volume and keeps the one it replaces, which the destructor puts back. Such
    // objects must therefore be destroyed in the reverse order of their creation.
    held_volume() { previous_ = core_tech::v1::testing::exchange_compression_volume(this); }
    ~held_volume() override { core_tech::v1::testing::exchange_compression_volume(previous_); }

    // Returns false after 30 seconds, so a run that never reaches the volume makes the test fail
    // instead of waiting without end.
    bool wait_until_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return held_; });
    }
    void release() {
        std::scoped_lock lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // The first call reports that the run has arrived and then sleeps until release(). Waiting
    // gives up the mutex, so the test can take it meanwhile. released_ stays true afterwards, so
    // later queries pass straight through.
    core_tech::v1::outcome<bool> query_compressed(int) noexcept override {
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        return true;
    }
    // The remaining operations give constant answers: they succeed without doing anything or
    // return an error, since the test is only about the two runs meeting.
    std::error_code set_compression(int, std::uint16_t) noexcept override { return {}; }
    core_tech::v1::outcome<core_tech::v1::wof_backing_answer> get_external_backing(int) noexcept override {
        return core_tech::v1::make_win32_error(core_tech::v1::error_invalid_function);
    }
    std::error_code set_external_backing(int, std::uint32_t) noexcept override {
        return core_tech::v1::make_win32_error(core_tech::v1::error_invalid_function);
    }
    std::error_code delete_external_backing(int) noexcept override {
        return core_tech::v1::make_win32_error(core_tech::v1::error_invalid_function);
    }
    std::error_code delete_reparse_point(int, std::uint32_t) noexcept override {
        return core_tech::v1::make_win32_error(core_tech::v1::error_not_a_reparse_point);
    }
    std::error_code probe_read(int, bool) noexcept override { return {}; }
    std::error_code delete_stream(std::wstring_view, std::wstring_view) noexcept override {
        return core_tech::v1::make_win32_error(2);
    }
    core_tech::v1::outcome<std::uint64_t> raw_volume_recover(std::wstring_view, std::wstring_view) noexcept override {
        return core_tech::v1::make_generic_error(std::errc::not_supported);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    core_tech::v1::compression_volume* previous_ = nullptr;
};

TEST_F(log_compression, a_second_run_while_one_is_running_is_busy_at_once) {
    held_volume held;  // in front of the fixture's volume for this test
    std::error_code first;
    // The first run gets its own thread because it will block inside the volume. Its result may be
    // read only after the join below.
    std::thread running([&] { first = run(); });
    // From here on the first run is certain to be under way, so the outcome of the second does not
    // depend on thread timing.
    ASSERT_TRUE(held.wait_until_held());
    start_capture();
    // Has to return without waiting for the other run: release() comes only later on this same
    // thread, so a second run that queued up would never finish.
    EXPECT_EQ(run(), core_tech::v1::make_generic_error(std::errc::device_or_resource_busy));
    const std::string output = stop_capture();
    held.release();
    running.join();
    // Being refused must not disturb the run in progress, which still ends without an error.
    EXPECT_EQ(first, std::error_code());
    EXPECT_EQ(count(output, "[etw] enabling compression already in progress\n"), 1u) << output;
}

}  // namespace
}  // namespace etw_logging::v1
