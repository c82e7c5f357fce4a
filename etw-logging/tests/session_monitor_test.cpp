/*
 * Drives a monitor with real trace sessions and real file changes and checks what it forwards to
 * its sinks. Tests create the monitor through make, add a recording_sink, switch watches on with
 * start and then compare the recorded notices. File notices are waited for, while provider notices
 * are read straight after the call that causes them. The monitor is given plain pointers to sinks,
 * so a sink is removed before it goes out of scope or outlives the monitor.
 */
#include "etw-logging/etw-controller/session_monitor.h"

#include "logging_test_support.h"
#include "platform/tests/TraceTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace etw_logging::v1 {
namespace session_monitor_test {
namespace {

namespace fs = std::filesystem;
using platform::trace::testing::MakeGuid;
using platform::trace::testing::ScopedSession;
// An upper limit only: a wait ends as soon as its condition holds, so passing tests do not spend
// this time.
constexpr auto kBound = std::chrono::seconds(10);

const platform::GUID kFirst = MakeGuid(0x3112A001);
const platform::GUID kSecond = MakeGuid(0x3112A002);

struct provider_notice {
    platform::GUID provider;
    std::uint32_t is_enabled;
    std::uint8_t level;
    std::uint64_t any;
    std::uint64_t all;
};

// Holds its own strings, since the views handed to the callback do not own their text.
struct file_notice {
    std::wstring directory;
    std::wstring name;
    bool created;
};

// Keeps a copy of every notice in order of arrival. One mutex guards both lists, because callbacks
// may come from another thread while the test reads.
class recording_sink final : public monitor_sink {
public:
    void on_provider_event(const platform::GUID& provider, std::uint32_t is_enabled, std::uint8_t level,
                           std::uint64_t any, std::uint64_t all) override {
        std::scoped_lock lock(mutex_);
        providers_.push_back({provider, is_enabled, level, any, all});
        signal_.notify_all();
    }
    void on_file_event(std::wstring_view directory, std::wstring_view name, bool created) override {
        std::scoped_lock lock(mutex_);
        files_.push_back({std::wstring(directory), std::wstring(name), created});
        signal_.notify_all();
    }
    // Notices that came before the call count too, as the condition is tested before sleeping.
    // More than the count also satisfies it, so tests that need an exact number check the size
    // afterwards.
    bool wait_files(std::size_t count) {
        std::unique_lock lock(mutex_);
        return signal_.wait_for(lock, kBound, [&] { return files_.size() >= count; });
    }
    // Matches by name alone, whether the file was added or removed.
    bool wait_file(const std::wstring& name) {
        std::unique_lock lock(mutex_);
        return signal_.wait_for(lock, kBound, [&] {
            return std::any_of(files_.begin(), files_.end(), [&](const file_notice& file) { return file.name == name; });
        });
    }
    std::size_t count_file(const std::wstring& name) {
        std::scoped_lock lock(mutex_);
        return static_cast<std::size_t>(std::count_if(files_.begin(), files_.end(),
                                                      [&](const file_notice& file) { return file.name == name; }));
    }
    // Returns a copy made under the lock, so the caller can examine it while further notices
    // arrive.
    std::vector<provider_notice> providers() {
        std::scoped_lock lock(mutex_);
        return providers_;
    }
    std::vector<file_notice> files() {
        std::scoped_lock lock(mutex_);
        return files_;
    }

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    std::vector<provider_notice> providers_;
    std::vector<file_notice> files_;
};

class SessionMonitor : public testing::logging_fixture {
protected:
    void SetUp() override {
        logging_fixture::SetUp();
        folder_ = machine_.Path() / "log";
        fs::create_directories(folder_);
    }
    // A failed expectation does not end the test, so null is returned and callers must assert on
    // it before use.
    std::unique_ptr<monitor> make(const fs::path& folder) {
        // The 2 is the length of providers_ and must change with it.
        auto made = make_monitor(monitor_creation_record{providers_, 2, folder.wstring()});
        EXPECT_TRUE(made.has_value());
        return made.has_value() ? std::move(made.value()) : nullptr;
    }
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // call returns.
    void touch(const std::string& name) { std::ofstream(folder_ / name) << "x"; }

    const platform::GUID providers_[2] = {kFirst, kSecond};
    fs::path folder_;
};

TEST_F(SessionMonitor, ForwardsEachSessionsEnableAndDisableOfWatchedProviders) {
    // Enables kFirst before the monitor exists, which sets up the notice during registration that
    // must not be forwarded.
    ScopedSession early(L"early", machine_.Path() / "early.etl");
    ASSERT_EQ(early.Result(), platform::ERROR_SUCCESS);
    early.Enable(kFirst, 2);

    auto monitor = make(folder_);
    ASSERT_NE(monitor, nullptr);
    recording_sink sink;
    monitor->add_sink(&sink, true);
    // A session that already enables a provider is told during registration: that notice is not forwarded.
    EXPECT_EQ(monitor->start(monitor_watch_providers, true), monitor_watch_providers);
    // Starting a watch that already runs returns the same flags and must not register the
    // providers a second time.
    EXPECT_EQ(monitor->start(monitor_watch_providers, true), monitor_watch_providers);
    EXPECT_TRUE(sink.providers().empty());

    ScopedSession later(L"later", machine_.Path() / "later.etl");
    ASSERT_EQ(later.Result(), platform::ERROR_SUCCESS);
    later.Enable(kSecond, 5, 0x30);
    // Passing false disables the provider for this session, which gives the second notice.
    ASSERT_EQ(platform::trace::EnableTraceProvider(L"later", {kSecond, 5, 0x30, 0}, false), platform::ERROR_SUCCESS);
    // Read without waiting, so this relies on notices being delivered before the enabling or
    // disabling call returns.
    const auto notices = sink.providers();
    ASSERT_EQ(notices.size(), 2u);   // registered once: one notice per change, not two
    EXPECT_EQ(notices[0].provider, kSecond);
    EXPECT_EQ(notices[0].is_enabled, 1u);
    EXPECT_EQ(notices[0].level, 5);
    EXPECT_EQ(notices[0].any, 0x30u);
    EXPECT_EQ(notices[1].provider, kSecond);
    EXPECT_EQ(notices[1].is_enabled, 0u);

    // Start returns the watches still in force, so switching off the only one gives 0.
    EXPECT_EQ(monitor->start(monitor_watch_providers, false), 0);
    // kFirst is a watched provider, so a registration left behind would raise the count to three.
    later.Enable(kFirst, 4);
    EXPECT_EQ(sink.providers().size(), 2u);
    monitor->add_sink(&sink, false);
}

TEST_F(SessionMonitor, ForwardsFilesAddedAndRemovedOnly) {
    // Exists before the watch begins, so it can be changed and renamed without ever being added.
    touch("kept.etl");
    auto monitor = make(folder_);
    ASSERT_NE(monitor, nullptr);
    recording_sink sink;
    monitor->add_sink(&sink, true);
    EXPECT_EQ(monitor->start(monitor_watch_folder, true), monitor_watch_folder);

    touch("new.etl");
    // Neither this append nor the rename that follows may produce a notice; only new.etl may, once
    // for its creation and once for its removal.
    std::ofstream(folder_ / "kept.etl", std::ios::app) << "more";
    fs::rename(folder_ / "kept.etl", folder_ / "moved.etl");
    fs::remove(folder_ / "new.etl");
    ASSERT_TRUE(sink.wait_files(2));
    // The marker is made last, so once its notice is in, any notice for the append or the rename
    // should have come before it. Exactly three notices then show that there was none.
    touch("marker.etl");
    ASSERT_TRUE(sink.wait_files(3));
    const auto files = sink.files();
    ASSERT_EQ(files.size(), 3u);
    // The directory is reported with a trailing slash, although the monitor was given the path
    // without one.
    const std::wstring directory = folder_.wstring() + L"/";
    EXPECT_EQ(files[0].name, L"new.etl");
    EXPECT_TRUE(files[0].created);
    EXPECT_EQ(files[1].name, L"new.etl");
    EXPECT_FALSE(files[1].created);
    EXPECT_EQ(files[2].name, L"marker.etl");
    for (const auto& file : files) EXPECT_EQ(file.directory, directory);

    // The provider watch was never started here; naming it when stopping does no harm.
    EXPECT_EQ(monitor->start(monitor_watch_folder | monitor_watch_providers, false), 0);
    monitor->add_sink(&sink, false);
}

TEST_F(SessionMonitor, SinksAreKeptOnceAndOnlyWhileAdded) {
    auto monitor = make(folder_);
    ASSERT_NE(monitor, nullptr);
    recording_sink first;
    recording_sink second;
    recording_sink never_added;
    EXPECT_EQ(monitor->start(monitor_watch_folder, true), monitor_watch_folder);

    touch("unseen.etl");   // no sinks yet: dropped, or heard by the sinks that arrive while it is on its way
    monitor->add_sink(&first, true);
    monitor->add_sink(&first, true);
    monitor->add_sink(&second, true);
    // Removing a sink that was never added must leave the others in place.
    monitor->add_sink(&never_added, false);
    touch("both.etl");
    ASSERT_TRUE(second.wait_file(L"both.etl"));
    ASSERT_TRUE(first.wait_file(L"both.etl"));
    // Both sinks have the notice for both.etl by now, so the removal cannot cost second that one.
    monitor->add_sink(&second, false);
    touch("first-only.etl");
    ASSERT_TRUE(first.wait_file(L"first-only.etl"));

    // Added twice, called once per event.
    EXPECT_EQ(first.count_file(L"both.etl"), 1u);
    EXPECT_EQ(first.count_file(L"first-only.etl"), 1u);
    // Zero or one are both right here, depending on whether the notice was still on its way when
    // the sink was added.
    EXPECT_LE(first.count_file(L"unseen.etl"), 1u);
    EXPECT_EQ(second.count_file(L"both.etl"), 1u);
    EXPECT_EQ(second.count_file(L"first-only.etl"), 0u);
    EXPECT_TRUE(never_added.files().empty());
    monitor->add_sink(&first, false);
}

TEST_F(SessionMonitor, StoppingAnUnwatchedFolderKeepsTheFlags) {
    auto monitor = make(folder_);
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->start(monitor_watch_providers, true), monitor_watch_providers);
    // The folder is not being watched, so stopping it changes nothing and the provider flag comes
    // back alone.
    EXPECT_EQ(monitor->start(monitor_watch_folder, false), monitor_watch_providers);
    // The bit 0x4 is dropped from the result, while the folder flag given with it takes effect.
    EXPECT_EQ(monitor->start(0x4 | monitor_watch_folder, true), monitor_watch_providers | monitor_watch_folder);
    EXPECT_EQ(monitor->start(monitor_watch_providers | monitor_watch_folder, false), 0);
}

TEST_F(SessionMonitor, MissingFolderIsLoggedAndLeftUnwatched) {
    // Creating the monitor succeeds even though the folder does not exist; the failure shows only
    // when the watch is started.
    auto monitor = make(machine_.Path() / "absent");
    ASSERT_NE(monitor, nullptr);
    start_capture();
    // A watch that could not be set up is not reported as running, hence 0 instead of the folder
    // flag.
    EXPECT_EQ(monitor->start(monitor_watch_folder, true), 0);
    const std::string output = stop_capture();
    EXPECT_EQ(count(output, "[etw] make_directory_monitor failed for '" + (machine_.Path() / "absent").string() + "'"),
              1u)
        << output;
}

TEST_F(SessionMonitor, DestroyingWhileWatchingStopsCleanly) {
    // Declared outside the inner block so that it outlives the monitor, which is destroyed with
    // the sink still added and both watches on.
    recording_sink sink;
    {
        auto monitor = make(folder_);
        ASSERT_NE(monitor, nullptr);
        monitor->add_sink(&sink, true);
        EXPECT_EQ(monitor->start(monitor_watch_providers | monitor_watch_folder, true),
                  monitor_watch_providers | monitor_watch_folder);
        touch("during.etl");
        // Proves that the watch was live before the monitor is destroyed; otherwise the silence
        // afterwards would mean nothing.
        ASSERT_TRUE(sink.wait_files(1));
    }
    touch("after.etl");
    ScopedSession session(L"after", machine_.Path() / "after.etl");
    ASSERT_EQ(session.Result(), platform::ERROR_SUCCESS);
    // Enables a provider the monitor was watching, so a registration that survived it would reach
    // the sink.
    session.Enable(kFirst, 3);
    EXPECT_TRUE(sink.providers().empty());
    EXPECT_EQ(sink.files().size(), 1u);
}

}  // namespace
}  // namespace session_monitor_test
}  // namespace etw_logging::v1
