#pragma once

// Change notifications through a key object, against the real store: one typed test suite for every key class
// that stands on the shared key implementation (CoreTech_mini's and InstallCore's). A test program instantiates it
// once with its key classes:
//     INSTANTIATE_TYPED_TEST_SUITE_P(Keys, RegKeyChangeTest, ::testing::Types<...>);

#include "platform/core/UniqueFd.h"
#include "platform/native/Wait.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryChange.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace reg_key_change_checks {

// Generous: a wait ends as soon as the event is set, so only a broken notification ever waits this long.
inline constexpr std::uint32_t kWaitBoundMs = 20000;

inline constexpr wchar_t kWatchedKey[] = L"SOFTWARE\\QdxWatched";
inline constexpr wchar_t kOtherKey[] = L"SOFTWARE\\QdxUnwatched";

inline bool Signalled(int event, std::uint32_t milliseconds) {
    return platform::WaitForMultipleObjectsEx(1, &event, false, milliseconds, false) == platform::WAIT_OBJECT_0;
}

// A registration made now fires on the next change, and the store's watcher checks every registration in the
// pass that fires it: once this returns, every change committed before it has been matched or passed over.
template <class Key>
void SettleWatcher() {
    Key probe;
    ASSERT_EQ(probe.Create(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\QdxProbe"), platform::ERROR_SUCCESS);
    platform::UniqueFd event = platform::CreateNotificationEvent();
    ASSERT_TRUE(event);
    ASSERT_EQ(probe.NotifyChangeKeyValue(false, platform::REG_NOTIFY_CHANGE_LAST_SET, event.Get()),
              platform::ERROR_SUCCESS);
    ASSERT_EQ(probe.SetDWORDValue(L"marker", 1), platform::ERROR_SUCCESS);
    ASSERT_TRUE(Signalled(event.Get(), kWaitBoundMs));
}

// What another handle does after the watch is registered, and whether the watch must hear it.
struct ChangeCase {
    const char* label;
    std::uint32_t filter;
    bool watchSubtree;
    const wchar_t* writtenKey;  // another key object creates this key and sets a value in it
    bool wakes;
};

inline const ChangeCase kChangeCases[] = {
    {"ValueOfTheWatchedKey", platform::REG_NOTIFY_CHANGE_LAST_SET, false, kWatchedKey, true},
    {"NewSubkeyOfTheWatchedKey", platform::REG_NOTIFY_CHANGE_NAME, false, L"SOFTWARE\\QdxWatched\\New", true},
    {"ValueBelowTheWatchedTree", platform::REG_NOTIFY_CHANGE_LAST_SET, true, L"SOFTWARE\\QdxWatched\\Child", true},
    {"ValueOfAnotherKey", platform::REG_NOTIFY_CHANGE_LAST_SET, true, kOtherKey, false},
    {"ValueBelowAKeyWatchedAlone", platform::REG_NOTIFY_CHANGE_LAST_SET, false, L"SOFTWARE\\QdxWatched\\Child",
     false},
};

template <class Key>
void CheckChangeFromAnotherHandle(const ChangeCase& change) {
    Key watched;
    ASSERT_EQ(watched.Create(platform::HKEY_LOCAL_MACHINE, kWatchedKey), platform::ERROR_SUCCESS);
    Key setUp;
    ASSERT_EQ(setUp.Create(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\QdxWatched\\Child"), platform::ERROR_SUCCESS);
    ASSERT_EQ(setUp.Create(platform::HKEY_LOCAL_MACHINE, kOtherKey), platform::ERROR_SUCCESS);
    platform::UniqueFd event = platform::CreateNotificationEvent();
    ASSERT_TRUE(event);
    ASSERT_EQ(watched.NotifyChangeKeyValue(change.watchSubtree, change.filter, event.Get()), platform::ERROR_SUCCESS);

    Key writer;
    ASSERT_EQ(writer.Create(platform::HKEY_LOCAL_MACHINE, change.writtenKey), platform::ERROR_SUCCESS);
    ASSERT_EQ(writer.SetDWORDValue(L"value", 7), platform::ERROR_SUCCESS);

    if (change.wakes) {
        EXPECT_TRUE(Signalled(event.Get(), kWaitBoundMs));
    } else {
        SettleWatcher<Key>();
        EXPECT_FALSE(Signalled(event.Get(), 0));
    }
}

// Nothing changes after the registration: the event stays clear even once the watcher has caught up.
template <class Key>
void CheckNoChangeNoWake() {
    Key watched;
    ASSERT_EQ(watched.Create(platform::HKEY_LOCAL_MACHINE, kWatchedKey), platform::ERROR_SUCCESS);
    ASSERT_EQ(watched.SetDWORDValue(L"before", 1), platform::ERROR_SUCCESS);
    platform::UniqueFd event = platform::CreateNotificationEvent();
    ASSERT_TRUE(event);
    ASSERT_EQ(watched.NotifyChangeKeyValue(true, platform::REG_LEGAL_CHANGE_FILTER, event.Get()),
              platform::ERROR_SUCCESS);
    SettleWatcher<Key>();
    EXPECT_FALSE(Signalled(event.Get(), 0));
}

// The store hears asynchronous registrations only, and never without a key or an event.
template <class Key>
void CheckRefusedRegistrations() {
    platform::UniqueFd event = platform::CreateNotificationEvent();
    ASSERT_TRUE(event);
    Key empty;
    EXPECT_EQ(empty.NotifyChangeKeyValue(false, platform::REG_NOTIFY_CHANGE_LAST_SET, event.Get()),
              platform::ERROR_INVALID_PARAMETER);
    Key watched;
    ASSERT_EQ(watched.Create(platform::HKEY_LOCAL_MACHINE, kWatchedKey), platform::ERROR_SUCCESS);
    EXPECT_EQ(watched.NotifyChangeKeyValue(false, platform::REG_NOTIFY_CHANGE_LAST_SET, event.Get(), false),
              platform::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(watched.NotifyChangeKeyValue(false, platform::REG_NOTIFY_CHANGE_LAST_SET, -1),
              platform::ERROR_INVALID_PARAMETER);
}

template <class Key>
class RegKeyChangeTest : public ::testing::Test {};

TYPED_TEST_SUITE_P(RegKeyChangeTest);

TYPED_TEST_P(RegKeyChangeTest, HearsWhatAnotherHandleChanges) {
    for (const ChangeCase& change : kChangeCases) {
        SCOPED_TRACE(change.label);
        platform::testing::TestMachineRoot root;
        CheckChangeFromAnotherHandle<TypeParam>(change);
    }
}

TYPED_TEST_P(RegKeyChangeTest, NoChangeNoWake) {
    platform::testing::TestMachineRoot root;
    CheckNoChangeNoWake<TypeParam>();
}

TYPED_TEST_P(RegKeyChangeTest, RefusesWatchesTheStoreCannotKeep) {
    platform::testing::TestMachineRoot root;
    CheckRefusedRegistrations<TypeParam>();
}

REGISTER_TYPED_TEST_SUITE_P(RegKeyChangeTest, HearsWhatAnotherHandleChanges, NoChangeNoWake,
                            RefusesWatchesTheStoreCannotKeep);

}  // namespace reg_key_change_checks
