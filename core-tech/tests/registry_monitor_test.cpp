#include "core_tech/registry_monitor.h"

#include "core_tech/error_category.h"
#include "core_tech/native_registry.h"
#include "manual_monitor_clock.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryChange.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/tests/ProcessTestPrograms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace core_tech::v1::registry {
namespace {

using Key = platform::testing::RegistryKey;
using testing::manual_monitor_clock;
using time_point = registry_monitor_clock::time_point;
using std::chrono::milliseconds;
constexpr auto kBound = std::chrono::seconds(20);

struct call {
    int count;
    std::error_code error;
    time_point at;   // on the monitor's clock, when the test gave one
};

// Records the calls of one subscription; its answer to each call is `keep`.
class recorder {
public:
    explicit recorder(bool keep = true, registry_monitor_clock* clock = nullptr) : keep_(keep), clock_(clock) {}
    change_monitor::callback callback() {
        return [this](int count, const std::error_code& error) {
            std::scoped_lock lock(mutex_);
            calls_.push_back({count, error, clock_ != nullptr ? clock_->now() : time_point{}});
            signal_.notify_all();
            return keep_;
        };
    }
    bool wait_calls(std::size_t count) {
        std::unique_lock lock(mutex_);
        return signal_.wait_for(lock, kBound, [&] { return calls_.size() >= count; });
    }
    std::vector<call> calls() {
        std::scoped_lock lock(mutex_);
        return calls_;
    }

private:
    const bool keep_;
    registry_monitor_clock* const clock_;
    std::mutex mutex_;
    std::condition_variable signal_;
    std::vector<call> calls_;
};

void set_dword(const wchar_t* path, const wchar_t* name, platform::DWORD value) {
    Key key;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, platform::KEY_ALL_ACCESS,
                                       nullptr, key.Out(), nullptr),
              platform::ERROR_SUCCESS);
    ASSERT_EQ(platform::RegSetValueEx(key.Get(), name, 0, platform::REG_DWORD,
                                      reinterpret_cast<const std::uint8_t*>(&value), sizeof value),
              platform::ERROR_SUCCESS);
}

class RegistryChangeMonitor : public ::testing::Test {
protected:
    outcome<change_monitor::subscription> subscribe(const std::wstring& path, recorder& events,
                                                    std::int64_t quiet_time_ms = 0, bool subtree = false) {
        return subscribe_on(*monitor_, path, events, quiet_time_ms, subtree);
    }
    outcome<change_monitor::subscription> subscribe_on(change_monitor& monitor, const std::wstring& path,
                                                       recorder& events, std::int64_t quiet_time_ms = 0,
                                                       bool subtree = false) {
        return monitor.subscribe(machine_root_.get(), path.data(), path.size(), platform::REG_NOTIFY_CHANGE_LAST_SET,
                                 subtree, quiet_time_ms, events.callback());
    }

    void SetUp() override {
        // Native calls take real handles: the machine hive's root by its native name.
        constexpr wchar_t name[] = L"\\Registry\\Machine";
        auto root = open_key(nullptr, key_options{platform::KEY_READ, 0, platform::OBJ_CASE_INSENSITIVE}, name,
                             sizeof(name) / sizeof(wchar_t) - 1);
        ASSERT_TRUE(root.has_value());
        machine_root_ = std::move(root.value());
    }

    platform::testing::TestMachineRoot machine_;
    unique_key machine_root_;
    std::unique_ptr<change_monitor> monitor_ = make_change_monitor();
};

TEST_F(RegistryChangeMonitor, OneChangeGivesOneCallWithCountTwo) {
    set_dword(L"SOFTWARE\\Watched", L"start", 0);
    recorder events;
    auto subscription = subscribe(L"SOFTWARE\\Watched", events);
    ASSERT_TRUE(subscription.has_value()) << subscription.error().category().name() << " " << std::hex
                                          << subscription.error().value();
    EXPECT_NE(subscription.value().id(), 0u);
    set_dword(L"SOFTWARE\\Watched", L"value", 1);
    ASSERT_TRUE(events.wait_calls(1));
    const auto calls = events.calls();
    EXPECT_EQ(calls[0].count, 2);
    EXPECT_EQ(calls[0].error, std::error_code(0, std::system_category()));
}

TEST_F(RegistryChangeMonitor, BurstIsDeliveredOnceAfterTheQuietTime) {
    constexpr milliseconds quiet(300);
    constexpr milliseconds spacing(100);
    constexpr int changes = 5;
    const auto clock = std::make_shared<manual_monitor_clock>();
    const std::unique_ptr<change_monitor> monitor = make_change_monitor(clock);
    set_dword(L"SOFTWARE\\Watched", L"start", 0);
    recorder events(true, clock.get());
    auto subscription = subscribe_on(*monitor, L"SOFTWARE\\Watched", events, quiet.count());
    ASSERT_TRUE(subscription.has_value());
    ASSERT_TRUE(clock->settles_waiting_for(std::nullopt)) << "a watch without a change waits without end";

    // Each change comes before the quiet time of the one before has passed, and starts the quiet time again.
    for (int i = 0; i < changes; ++i) {
        if (i > 0) clock->advance(spacing);
        set_dword(L"SOFTWARE\\Watched", L"burst", static_cast<platform::DWORD>(i));
        ASSERT_TRUE(clock->settles_waiting_for(clock->now() + quiet)) << "change " << i;
    }
    const time_point last_change = clock->now();
    clock->advance(quiet - milliseconds(1));
    ASSERT_TRUE(clock->settles_waiting_for(last_change + quiet));
    EXPECT_TRUE(events.calls().empty()) << "called before the quiet time had passed since the last change";

    clock->advance(milliseconds(1));
    ASSERT_TRUE(events.wait_calls(1));
    const call first = events.calls()[0];
    EXPECT_EQ(first.at, last_change + quiet);
    EXPECT_EQ(first.count, changes + 1);   // one pass per change and the pass of the time-out
    EXPECT_EQ(first.error, std::error_code(0, std::system_category()));
    // The burst gave exactly one call: the watch is back to waiting without end.
    ASSERT_TRUE(clock->settles_waiting_for(std::nullopt));
    EXPECT_EQ(events.calls().size(), 1u);

    // The next change gives the next call, again only after the quiet time.
    set_dword(L"SOFTWARE\\Watched", L"later", 1);
    ASSERT_TRUE(clock->settles_waiting_for(clock->now() + quiet));
    EXPECT_EQ(events.calls().size(), 1u);
    clock->advance(quiet);
    ASSERT_TRUE(events.wait_calls(2));
    EXPECT_EQ(events.calls()[1].count, 2);
    EXPECT_EQ(events.calls()[1].at, last_change + 2 * quiet);
}

TEST_F(RegistryChangeMonitor, MissingKeyIsFollowedUntilItExists) {
    recorder events;
    auto subscription = subscribe(L"SOFTWARE\\Later\\Watched", events);
    ASSERT_TRUE(subscription.has_value());
    set_dword(L"SOFTWARE\\Unrelated", L"value", 1);
    set_dword(L"SOFTWARE\\Later\\Watched", L"value", 1);   // creates the key
    ASSERT_TRUE(events.wait_calls(1));
    EXPECT_FALSE(events.calls()[0].error);
    // From now on the key itself is watched with the subscribed filter.
    set_dword(L"SOFTWARE\\Later\\Watched", L"value", 2);
    ASSERT_TRUE(events.wait_calls(2));
    EXPECT_FALSE(events.calls()[1].error);
    EXPECT_EQ(events.calls()[1].count, 2);
}

TEST_F(RegistryChangeMonitor, DeletedKeyCountsAndIsWatchedThroughItsParent) {
    set_dword(L"SOFTWARE\\Doomed", L"value", 1);
    recorder events;
    auto subscription = subscribe(L"SOFTWARE\\Doomed", events);
    ASSERT_TRUE(subscription.has_value());
    ASSERT_EQ(platform::RegDeleteTree(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Doomed"), platform::ERROR_SUCCESS);
    ASSERT_TRUE(events.wait_calls(1));
    EXPECT_FALSE(events.calls()[0].error);
    EXPECT_GE(events.calls()[0].count, 1);
    set_dword(L"SOFTWARE\\Doomed", L"value", 2);   // back again
    ASSERT_TRUE(events.wait_calls(2));
    EXPECT_FALSE(events.calls()[1].error);
}

TEST_F(RegistryChangeMonitor, FalseFromTheCallbackEndsTheSubscription) {
    set_dword(L"SOFTWARE\\Watched", L"start", 0);
    recorder ending(false);
    recorder probe;
    auto first = subscribe(L"SOFTWARE\\Watched", ending);
    ASSERT_TRUE(first.has_value());
    set_dword(L"SOFTWARE\\Watched", L"value", 1);
    ASSERT_TRUE(ending.wait_calls(1));
    auto second = subscribe(L"SOFTWARE\\Watched", probe);
    ASSERT_TRUE(second.has_value());
    set_dword(L"SOFTWARE\\Watched", L"value", 2);
    ASSERT_TRUE(probe.wait_calls(1));
    EXPECT_EQ(ending.calls().size(), 1u);
}

TEST_F(RegistryChangeMonitor, UnsubscribeReportsUnknownIdsAndEndsCalls) {
    EXPECT_EQ(monitor_->unsubscribe(12345), make_generic_error(std::errc::identifier_removed));
    { change_monitor::subscription empty(monitor_.get(), 0); }   // id 0: no unsubscribe call

    set_dword(L"SOFTWARE\\Watched", L"start", 0);
    recorder dropped;
    recorder probe;
    auto first = subscribe(L"SOFTWARE\\Watched", dropped);
    ASSERT_TRUE(first.has_value());
    const std::uintptr_t id = first.value().id();
    change_monitor::subscription moved = std::move(first.value());
    EXPECT_EQ(first.value().id(), 0u);
    EXPECT_EQ(monitor_->unsubscribe(id), std::error_code(0, std::system_category()));
    EXPECT_EQ(monitor_->unsubscribe(id), make_generic_error(std::errc::identifier_removed));
    auto second = subscribe(L"SOFTWARE\\Watched", probe);
    ASSERT_TRUE(second.has_value());
    set_dword(L"SOFTWARE\\Watched", L"value", 1);
    ASSERT_TRUE(probe.wait_calls(1));
    EXPECT_TRUE(dropped.calls().empty());
}

TEST_F(RegistryChangeMonitor, ChangeByAnotherProcessIsReported) {
    set_dword(L"SOFTWARE\\Shared", L"start", 0);
    recorder events;
    auto subscription = subscribe(L"SOFTWARE\\Shared", events);
    ASSERT_TRUE(subscription.has_value());
    platform::ProcessOptions options;
    options.arguments = {"write", "SOFTWARE\\Shared", "child", "3"};
    std::error_code error;
    platform::Process child =
        platform::Process::Start(platform::testing::TestProgram("registry_worker"), options, error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(events.wait_calls(1));
    EXPECT_FALSE(events.calls()[0].error);
    EXPECT_EQ(child.Wait(std::chrono::seconds(60)).exitCode, 0);
}

}  // namespace
}  // namespace core_tech::v1::registry
