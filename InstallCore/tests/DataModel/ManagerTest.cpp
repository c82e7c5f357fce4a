#include "InstallCore/src/DataModel/Manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class CountingManager : public InstallCore::Internal::Manager {
public:
    std::atomic<int> initializeCalls{0};
    std::atomic<int> uninitializeCalls{0};
    bool initializeSucceeds = true;

protected:
    bool OnInitialize() override {
        ++initializeCalls;
        return initializeSucceeds;
    }
    void OnUninitialize() override { ++uninitializeCalls; }
};

TEST(ManagerTest, SecondInitializeFailsWithoutRunningTheHookAgain) {
    CountingManager manager;
    EXPECT_FALSE(manager.IsInitialized());
    EXPECT_TRUE(manager.Initialize());
    EXPECT_TRUE(manager.IsInitialized());
    EXPECT_FALSE(manager.Initialize());
    EXPECT_EQ(manager.initializeCalls, 1);
}

TEST(ManagerTest, UninitializeOfAnIdleObjectFailsWithoutRunningTheHook) {
    CountingManager manager;
    EXPECT_FALSE(manager.Uninitialize());
    EXPECT_EQ(manager.uninitializeCalls, 0);
}

TEST(ManagerTest, InitializeAfterUninitializeRunsTheHookAgain) {
    CountingManager manager;
    ASSERT_TRUE(manager.Initialize());
    EXPECT_TRUE(manager.Uninitialize());
    EXPECT_FALSE(manager.IsInitialized());
    EXPECT_FALSE(manager.Uninitialize());
    EXPECT_TRUE(manager.Initialize());
    EXPECT_EQ(manager.initializeCalls, 2);
    EXPECT_EQ(manager.uninitializeCalls, 1);
}

TEST(ManagerTest, FailedHookLeavesTheObjectIdleAndMayBeRetried) {
    CountingManager manager;
    manager.initializeSucceeds = false;
    EXPECT_FALSE(manager.Initialize());
    EXPECT_FALSE(manager.IsInitialized());
    manager.initializeSucceeds = true;
    EXPECT_TRUE(manager.Initialize());
    EXPECT_EQ(manager.initializeCalls, 2);
}

TEST(ManagerTest, ConcurrentInitializeRunsTheHookOnce) {
    CountingManager manager;
    std::atomic<int> successes{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (manager.Initialize()) ++successes;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(manager.initializeCalls, 1);
}

}  // namespace
