/*
 * Runs a directory monitor on a real folder below a test machine root and checks what it reports
 * through its callbacks. A test makes the monitor, starts it with the two callbacks of a recorder,
 * changes the folder and waits until the recorder has seen enough reports. The callbacks append
 * under the recorder's mutex and the tests read copies, so a late report cannot disturb a check.
 * The suites at the end need no running watch: they cover the error of a failed open and the
 * normal form of the path.
 */
#include "core_tech/directory_monitor.h"

#include "core_tech/error_category.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"
#include "platform/watch/DirectoryWatch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace core_tech::v1 {
namespace {

namespace fs = std::filesystem;
// Upper limit of one wait: a report that does not come fails the test after ten seconds instead of
// hanging it.
constexpr auto kBound = std::chrono::seconds(10);

// Owns copies of the strings, so a change can still be read after the callback has returned. info
// stays empty when the record carried none.
struct seen_change {
    std::uint32_t action;
    std::wstring name;
    std::wstring directory;
    std::optional<directory_change_info> info;
};

// Collects what the callbacks report; waits on conditions with a bound.
class recorder {
public:
    // The lambda refers to this recorder through its this pointer. It takes the lock because the
    // test may be waiting or copying on another thread at the same moment.
    directory_monitor::change_callback change_callback() {
        return [this](const std::uint32_t& action, const directory_change_event& event) {
            std::scoped_lock lock(mutex_);
            changes_.push_back({action, std::wstring(event.file_name), std::wstring(event.directory), event.info});
            signal_.notify_all();
        };
    }
    directory_monitor::error_callback error_callback() {
        return [this](std::error_code error) {
            std::scoped_lock lock(mutex_);
            errors_.push_back(error);
            signal_.notify_all();
        };
    }
    // The predicate is tested before the first sleep, so reports that came earlier count too. It
    // asks for at least count reports; a test that needs an exact number checks the size
    // afterwards.
    bool wait_changes(std::size_t count) {
        std::unique_lock lock(mutex_);
        return signal_.wait_for(lock, kBound, [&] { return changes_.size() >= count; });
    }
    bool wait_errors(std::size_t count) {
        std::unique_lock lock(mutex_);
        return signal_.wait_for(lock, kBound, [&] { return errors_.size() >= count; });
    }
    // Returns a copy made under the lock, so the caller can walk it while callbacks go on
    // appending.
    std::vector<seen_change> changes() {
        std::scoped_lock lock(mutex_);
        return changes_;
    }
    std::vector<std::error_code> errors() {
        std::scoped_lock lock(mutex_);
        return errors_;
    }

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    std::vector<seen_change> changes_;
    std::vector<std::error_code> errors_;
};

class DirectoryMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = machine_.Path() / "watched";
        fs::create_directories(folder_);
    }
    // The highest class is set through a free function and not on a monitor, so a test that lowers
    // it would pass the setting on to the next one without this.
    void TearDown() override { platform::watch_testing::SetHighestInformationClass(3); }

    // A failure is recorded here but does not end the calling test, so callers check the result
    // for null before using it.
    std::unique_ptr<directory_monitor> make() {
        auto made = make_directory_monitor(folder_.wstring());
        EXPECT_TRUE(made.has_value());
        return made.has_value() ? std::move(made.value()) : nullptr;
    }
    // The temporary stream is closed at the end of the statement, so the file is complete when
    // this returns.
    void touch(const std::string& name) { std::ofstream(folder_ / name) << "x"; }
    // A marker after the changes under test: once it is seen, everything before it has been reported.
    void expect_marker_last(recorder& events, std::size_t count) {
        // The count includes the marker itself: a count of 1 means that nothing was reported
        // before it. A failed ASSERT leaves this helper, not the test that called it.
        touch("zz-marker");
        ASSERT_TRUE(events.wait_changes(count));
        const auto changes = events.changes();
        ASSERT_EQ(changes.size(), count);
        EXPECT_EQ(changes.back().name, L"zz-marker");
    }

    platform::testing::TestMachineRoot machine_;
    fs::path folder_;
};

// Three operations give four reports, because a rename is told as an old name followed by a new
// name.
TEST_F(DirectoryMonitor, ReportsAddRenameAndRemoveWithTheirNames) {
    auto monitor = make();
    ASSERT_NE(monitor, nullptr);
    recorder events;
    // start returns an error code, which converts to false on success.
    ASSERT_FALSE(monitor->start(events.change_callback(), events.error_callback()));
    EXPECT_FALSE(monitor->stopped());

    touch("first.etl");
    fs::rename(folder_ / "first.etl", folder_ / "second.etl");
    fs::remove(folder_ / "second.etl");
    ASSERT_TRUE(events.wait_changes(4));
    const auto changes = events.changes();
    ASSERT_EQ(changes.size(), 4u);
    // The directory is reported with a closing separator although the path was given without one.
    const std::wstring expected_directory = folder_.wstring() + L"/";
    const std::vector<std::pair<std::uint32_t, std::wstring>> expected = {
        {platform::FILE_ACTION_ADDED, L"first.etl"},
        {platform::FILE_ACTION_RENAMED_OLD_NAME, L"first.etl"},
        {platform::FILE_ACTION_RENAMED_NEW_NAME, L"second.etl"},
        {platform::FILE_ACTION_REMOVED, L"second.etl"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(changes[i].action, expected[i].first) << i;
        EXPECT_EQ(changes[i].name, expected[i].second) << i;
        EXPECT_EQ(changes[i].directory, expected_directory) << i;
        EXPECT_TRUE(changes[i].info.has_value()) << i;
    }
    EXPECT_TRUE(events.errors().empty());
}

TEST_F(DirectoryMonitor, FullRecordsCarryTheEntrysIds) {
    auto monitor = make();
    ASSERT_NE(monitor, nullptr);
    recorder events;
    ASSERT_FALSE(monitor->start(events.change_callback(), events.error_callback()));
    // Both ids are compared with inode numbers: file_id with that of the new entry, parent_file_id
    // with that of the watched folder.
    fs::create_directory(folder_ / "sub");
    ASSERT_TRUE(events.wait_changes(1));
    const auto change = events.changes().front();
    ASSERT_TRUE(change.info.has_value());
    struct stat entry {};
    struct stat parent {};
    ASSERT_EQ(::stat((folder_ / "sub").c_str(), &entry), 0);
    ASSERT_EQ(::stat(folder_.c_str(), &parent), 0);
    EXPECT_EQ(change.info->file_id, static_cast<std::int64_t>(entry.st_ino));
    EXPECT_EQ(change.info->parent_file_id, static_cast<std::int64_t>(parent.st_ino));
    EXPECT_EQ(change.info->file_attributes & 0x10u, 0x10u);   // FILE_ATTRIBUTE_DIRECTORY
    EXPECT_GT(change.info->last_modification_time, 116444736000000000);
}

TEST_F(DirectoryMonitor, ContentChangesAreNotReported) {
    // Created before the monitor exists, so that its own addition is not among the reports.
    touch("existing.etl");
    auto monitor = make();
    ASSERT_NE(monitor, nullptr);
    recorder events;
    ASSERT_FALSE(monitor->start(events.change_callback(), events.error_callback()));
    // Append mode keeps the existing file and changes just its content; the chmod then changes
    // just its mode. Neither may be reported, which leaves the marker as the one change.
    std::ofstream(folder_ / "existing.etl", std::ios::app) << "more";
    ::chmod((folder_ / "existing.etl").c_str(), 0600);
    expect_marker_last(events, 1);
}

TEST_F(DirectoryMonitor, SecondStartIsRefusedAndKeepsTheFirstCallbacks) {
    auto monitor = make();
    ASSERT_NE(monitor, nullptr);
    recorder first;
    recorder second;
    ASSERT_FALSE(monitor->start(first.change_callback(), first.error_callback()));
    // The refusal must leave the running watch alone: the next file still reaches the first
    // recorder and not the second.
    EXPECT_EQ(monitor->start(second.change_callback(), second.error_callback()),
              make_generic_error(std::errc::connection_already_in_progress));
    touch("a.etl");
    ASSERT_TRUE(first.wait_changes(1));
    EXPECT_TRUE(second.changes().empty());
}

TEST_F(DirectoryMonitor, StopThenStartResumesWithTheNewCallbacks) {
    auto monitor = make();
    ASSERT_NE(monitor, nullptr);
    recorder before;
    ASSERT_FALSE(monitor->start(before.change_callback(), before.error_callback()));
    touch("one.etl");
    // Waiting before stop settles the first recorder at one change, which the last check of this
    // test relies on.
    ASSERT_TRUE(before.wait_changes(1));
    monitor->stop();
    EXPECT_TRUE(monitor->stopped());

    // The information class is negotiated again: with only basic records available now, none carries info.
    platform::watch_testing::SetHighestInformationClass(1);
    recorder after;
    ASSERT_FALSE(monitor->start(after.change_callback(), after.error_callback()));
    EXPECT_FALSE(monitor->stopped());
    touch("two.etl");
    ASSERT_TRUE(after.wait_changes(1));
    const auto changes = after.changes();
    EXPECT_EQ(changes.back().name, L"two.etl");
    for (const auto& change : changes) EXPECT_FALSE(change.info.has_value());
    // Still one: the second file went to the callbacks given at the restart and not to the old
    // ones.
    EXPECT_EQ(before.changes().size(), 1u);
}

TEST_F(DirectoryMonitor, DeletedDirectoryEndsTheWatchWithTwoErrors) {
    auto monitor = make();
    ASSERT_NE(monitor, nullptr);
    recorder events;
    ASSERT_FALSE(monitor->start(events.change_callback(), events.error_callback()));
    // The folder is empty at this point, so the plain remove can delete it while it is being
    // watched.
    fs::remove(folder_);
    ASSERT_TRUE(events.wait_errors(2));
    const auto errors = events.errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], make_win32_error(platform::ERROR_ACCESS_DENIED));
    EXPECT_EQ(errors[1], make_win32_error(platform::ERROR_ACCESS_DENIED));
    EXPECT_TRUE(monitor->stopped());
    // The class stays negotiated until stop: start is refused, and after stop the failing first read is reported.
    recorder again;
    EXPECT_EQ(monitor->start(again.change_callback(), again.error_callback()),
              make_generic_error(std::errc::connection_already_in_progress));
    monitor->stop();
    EXPECT_EQ(monitor->start(again.change_callback(), again.error_callback()),
              make_win32_error(platform::ERROR_ACCESS_DENIED));
    // One error in all: the start refused as already in progress called no error callback, while
    // the failing one both returned its error and reported it.
    EXPECT_EQ(again.errors().size(), 1u);
}

TEST_F(DirectoryMonitor, DestroyingAWatchingMonitorIsClean) {
    recorder events;
    {
        // The monitor is destroyed at the end of this block without a stop and without waiting for
        // the report of the file. The recorder lives outside the block so that it can be read
        // afterwards.
        auto monitor = make();
        ASSERT_NE(monitor, nullptr);
        ASSERT_FALSE(monitor->start(events.change_callback(), events.error_callback()));
        touch("busy.etl");
    }
    touch("after.etl");
    EXPECT_TRUE(events.errors().empty());
}

// Each case gives the state of the path and the Win32 code expected for it: 2 when nothing is
// there, 267 when it is a file.
struct open_failure_case {
    const char* label;
    bool as_file;   // a file where the directory should be
    std::uint32_t error;
};

class DirectoryMonitorOpen : public ::testing::TestWithParam<open_failure_case> {};

TEST_P(DirectoryMonitorOpen, ReturnsTheOpenError) {
    platform::testing::TestMachineRoot machine;
    const fs::path path = machine.Path() / "target";
    // Without as_file nothing is created, so the path stays missing.
    if (GetParam().as_file) std::ofstream(path) << "x";
    const auto made = make_directory_monitor(path.wstring());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), make_win32_error(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectoryMonitorOpen,
                         ::testing::Values(open_failure_case{"missing", false, 2},
                                           open_failure_case{"file", true, 267}),
                         [](const auto& info) { return std::string(info.param.label); });

struct path_case {
    const wchar_t* given;
    const wchar_t* expected;
};

class DirectoryMonitorPath : public ::testing::TestWithParam<path_case> {};

TEST_P(DirectoryMonitorPath, IsNormalisedOnce) {
    EXPECT_EQ(detail::directory_monitor_path(GetParam().given), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryMonitorPath,
    ::testing::Values(path_case{L"C:\\Data", L"\\\\?\\C:\\Data\\"}, path_case{L"C:\\Data\\", L"\\\\?\\C:\\Data\\"},
                      path_case{L"\\\\server\\share", L"\\\\?\\UNC\\server\\share\\"},
                      path_case{L"\\\\?\\C:\\Data", L"\\\\?\\C:\\Data\\"},
                      path_case{L"/var/lib/log", L"/var/lib/log/"}, path_case{L"/var/lib/log/", L"/var/lib/log/"}));

}  // namespace
}  // namespace core_tech::v1
