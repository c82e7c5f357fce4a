#include "core_tech/registry_monitor.h"

#include "core_tech/error_category.h"
#include "core_tech/native_registry.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/RegistryChange.h"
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
using std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(20);

struct call {
    int count;
    std::error_code error;
    steady_clock::time_point at;
};

// Records the calls of one subscription; its answer to each call is `keep`.
class recorder {
public:
    explicit recorder(bool keep = true) : keep_(keep) {}
    change_monitor::callback callback() {
        return [this](int count, const std::error_code& error) {
            std::scoped_lock lock(mutex_);
            calls_.push_back({count, error, steady_clock::now()});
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
        return monitor_->subscribe(machine_root_.get(), path.data(), path.size(),
                                   platform::REG_NOTIFY_CHANGE_LAST_SET, subtree, quiet_time_ms, events.callback());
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
    constexpr std::int64_t quiet_ms = 300;
    set_dword(L"SOFTWARE\\Watched", L"start", 0);
    recorder events;
    auto subscription = subscribe(L"SOFTWARE\\Watched", events, quiet_ms);
    ASSERT_TRUE(subscription.has_value());
    for (platform::DWORD i = 0; i < 5; ++i) set_dword(L"SOFTWARE\\Watched", L"burst", i);
    const auto last_change = steady_clock::now();
    ASSERT_TRUE(events.wait_calls(1));
    const auto first = events.calls()[0];
    EXPECT_GE(first.at - last_change, std::chrono::milliseconds(quiet_ms));
    EXPECT_GE(first.count, 2);
    EXPECT_LE(first.count, 6);
    // The next call comes only from the next change: the burst gave exactly one.
    set_dword(L"SOFTWARE\\Watched", L"later", 1);
    ASSERT_TRUE(events.wait_calls(2));
    EXPECT_EQ(events.calls().size(), 2u);
    // A single write may wake the watch more than once before the quiet time ends; it is still one call.
    EXPECT_GE(events.calls()[1].count, 2);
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
