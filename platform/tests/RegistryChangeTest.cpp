// Change notifications of the registry store: what a registration hears, from this process and from another one.
#include "platform/registry/RegistryChange.h"

#include "platform/filesystem/MachineLayout.h"
#include "platform/process/Process.h"
#include "platform/registry/NtRegistry.h"
#include "platform/registry/Registry.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/testing/TestMachineRoot.h"

#include "../src/registry/HiveWatchMark.h"
#include "ProcessTestPrograms.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace platform {
namespace {

using Key = platform::testing::RegistryKey;
constexpr int kBoundMs = 20000;

bool WaitSignalled(int event) {
    pollfd ready{event, POLLIN, 0};
    return ::poll(&ready, 1, kBoundMs) == 1;
}

bool IsSignalled(int event) {
    pollfd ready{event, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
}

Key CreateKey(const wchar_t* path) {
    Key key;
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Out(), nullptr),
              ERROR_SUCCESS);
    return key;
}

void SetDword(HKEY key, const wchar_t* name, DWORD value) {
    ASSERT_EQ(RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const std::uint8_t*>(&value), sizeof value),
              ERROR_SUCCESS);
}

// Proves that every registration has been checked against everything committed so far: a probe registered now
// fires on a later change, and the watcher checks all registrations in the pass that fires it.
void SettleWatcher() {
    Key probe = CreateKey(L"SOFTWARE\\Probe");
    UniqueFd event = CreateNotificationEvent();
    ASSERT_EQ(RegNotifyChangeKeyValue(probe.Get(), false, REG_NOTIFY_CHANGE_LAST_SET, event.Get(), true),
              ERROR_SUCCESS);
    SetDword(probe.Get(), L"marker", 1);
    ASSERT_TRUE(WaitSignalled(event.Get()));
}

struct ChangeCase {
    const char* label;
    std::uint32_t filter;
    bool tree;
    std::function<void()> change;
    bool signalled;
};

class RegistryChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(RegistryChange, SignalsOnlyMatchingChanges) {
    platform::testing::TestMachineRoot root;
    Key watched = CreateKey(L"SOFTWARE\\Watched");
    SetDword(watched.Get(), L"existing", 1);
    Key(CreateKey(L"SOFTWARE\\Watched\\Child"));
    Key(CreateKey(L"SOFTWARE\\Elsewhere"));
    UniqueFd event = CreateNotificationEvent();
    ASSERT_TRUE(event);
    ASSERT_EQ(RegNotifyChangeKeyValue(watched.Get(), GetParam().tree, GetParam().filter, event.Get(), true),
              ERROR_SUCCESS);
    GetParam().change();
    SettleWatcher();
    EXPECT_EQ(IsSignalled(event.Get()), GetParam().signalled);
}

void SetValueOn(const wchar_t* path) {
    Key key = CreateKey(path);
    SetDword(key.Get(), L"value", 7);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryChange,
    ::testing::Values(
        ChangeCase{"ValueOfTheKey", REG_NOTIFY_CHANGE_LAST_SET, false, [] { SetValueOn(L"SOFTWARE\\Watched"); }, true},
        ChangeCase{"ValueOfASubkey", REG_NOTIFY_CHANGE_LAST_SET, false,
                   [] { SetValueOn(L"SOFTWARE\\Watched\\Child"); }, false},
        ChangeCase{"ValueOfASubkeyInTree", REG_NOTIFY_CHANGE_LAST_SET, true,
                   [] { SetValueOn(L"SOFTWARE\\Watched\\Child"); }, true},
        ChangeCase{"ValueElsewhere", REG_NOTIFY_CHANGE_LAST_SET, true, [] { SetValueOn(L"SOFTWARE\\Elsewhere"); },
                   false},
        ChangeCase{"NewSubkeyForName", REG_NOTIFY_CHANGE_NAME, false,
                   [] { Key(CreateKey(L"SOFTWARE\\Watched\\New")); }, true},
        ChangeCase{"NewSubkeyForValues", REG_NOTIFY_CHANGE_LAST_SET, false,
                   [] { Key(CreateKey(L"SOFTWARE\\Watched\\New")); }, false},
        ChangeCase{"NewSubkeyOfASubkeyForName", REG_NOTIFY_CHANGE_NAME, false,
                   [] { Key(CreateKey(L"SOFTWARE\\Watched\\Child\\New")); }, false},
        ChangeCase{"NewSubkeyOfASubkeyInTreeForName", REG_NOTIFY_CHANGE_NAME, true,
                   [] { Key(CreateKey(L"SOFTWARE\\Watched\\Child\\New")); }, true},
        ChangeCase{"NewKeyBesideInTreeForName", REG_NOTIFY_CHANGE_NAME, true,
                   [] { Key(CreateKey(L"SOFTWARE\\WatchedToo")); }, false},
        ChangeCase{"ValueForName", REG_NOTIFY_CHANGE_NAME, false, [] { SetValueOn(L"SOFTWARE\\Watched"); }, false},
        ChangeCase{"DeletedKey", REG_NOTIFY_CHANGE_LAST_SET, false,
                   [] { ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Watched"), ERROR_SUCCESS); }, true},
        ChangeCase{"DeletedValue", REG_NOTIFY_CHANGE_LAST_SET, false,
                   [] {
                       Key key = CreateKey(L"SOFTWARE\\Watched");
                       ASSERT_EQ(RegDeleteValue(key.Get(), L"existing"), ERROR_SUCCESS);
                   },
                   true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(RegistryChangeAcrossProcesses, AnotherProcesssWriteSignalsTheEvent) {
    platform::testing::TestMachineRoot root;
    // The hive does not exist yet: the registration waits on its folder's nearest existing ancestor.
    UniqueFd event = CreateNotificationEvent();
    ASSERT_EQ(RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, true, REG_NOTIFY_CHANGE_LAST_SET, event.Get(), true),
              ERROR_SUCCESS);
    ProcessOptions options;
    options.arguments = {"write", "SOFTWARE\\FromChild", "v", "1"};
    std::error_code error;
    Process child = Process::Start(platform::testing::TestProgram("registry_worker"), options, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_TRUE(WaitSignalled(event.Get()));
    EXPECT_EQ(child.Wait(std::chrono::seconds(60)).exitCode, 0);
    EXPECT_TRUE(ResetNotificationEvent(event.Get()));
    EXPECT_FALSE(IsSignalled(event.Get()));
}

// The watcher's walk towards the hive's folder when `var` has just been made: the rest of the way is made before the
// walk watches anything, as another process making the folders one after the other may do.
std::filesystem::path g_root;
std::atomic<bool> g_madeTheRest{false};
void MakeTheRestOnce() {
    if (g_madeTheRest.load() || !std::filesystem::exists(g_root / "var") || std::filesystem::exists(g_root / "var/lib")) {
        return;
    }
    std::filesystem::create_directories(g_root / "var/lib/qdx-registry");
    g_madeTheRest.store(true);
}

TEST(RegistryChangeAcrossProcesses, FoldersMadeWhileTheWatcherLooksForThemAreWatched) {
    platform::testing::TestMachineRoot root;
    g_root = root.Path();
    g_madeTheRest.store(false);
    registry_testing::SetWatchedFolderMissingHook(&MakeTheRestOnce);
    UniqueFd event = CreateNotificationEvent();
    ASSERT_EQ(RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, true, REG_NOTIFY_CHANGE_LAST_SET, event.Get(), true),
              ERROR_SUCCESS);
    std::filesystem::create_directory(root.Path() / "var");   // the watcher wakes and walks
    for (int i = 0; i < 2000 && !g_madeTheRest.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    registry_testing::SetWatchedFolderMissingHook(nullptr);
    ASSERT_TRUE(g_madeTheRest.load()) << "the watcher never walked after var was made";

    ProcessOptions options;
    options.arguments = {"write", "SOFTWARE\\FromChild", "v", "1"};
    std::error_code error;
    Process child = Process::Start(platform::testing::TestProgram("registry_worker"), options, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(child.Wait(std::chrono::seconds(60)).exitCode, 0);
    EXPECT_TRUE(WaitSignalled(event.Get()));
}

// The hive file's modification time, set back to a fixed old one by SetOld.
struct HiveFileTime {
    std::filesystem::path file = MachinePath(MachinePlace::RegistryStore) / "machine.db";
    static constexpr std::time_t kOld = 946684800;   // 2000-01-01
    void SetOld() const {
        const timespec times[2] = {{kOld, 0}, {kOld, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    bool IsOld() const {
        struct stat info {};
        EXPECT_EQ(::stat(file.c_str(), &info), 0);
        return info.st_mtim.tv_sec == kOld;
    }
};

// Long enough for a writer to ask again whether anyone waits.
void OutwaitTheWritersTrust() {
    std::this_thread::sleep_for(registry::hive_watch_mark::kUnheldTrusted + std::chrono::milliseconds(10));
}

// Commits are announced to waiting processes by the hive file's time; while nobody waits, a commit leaves it alone
// (setting it costs a commit more than anything else the store does beyond SQLite), and a registration brings it
// back for the commits after it once the writer asks again.
TEST(RegistryChangeAnnouncement, TheHiveFileTimeMovesOnlyWhileSomeoneWaits) {
    platform::testing::TestMachineRoot root;
    Key watched = CreateKey(L"SOFTWARE\\Watched");
    const HiveFileTime time;
    time.SetOld();
    SetDword(watched.Get(), L"unwatched", 1);
    EXPECT_TRUE(time.IsOld()) << "a commit nobody waits for set the hive file's time";

    UniqueFd event = CreateNotificationEvent();
    ASSERT_EQ(RegNotifyChangeKeyValue(watched.Get(), false, REG_NOTIFY_CHANGE_LAST_SET, event.Get(), true),
              ERROR_SUCCESS);
    OutwaitTheWritersTrust();
    SetDword(watched.Get(), L"watched", 2);
    EXPECT_FALSE(time.IsOld()) << "a commit someone waits for left the hive file's time";
    EXPECT_TRUE(WaitSignalled(event.Get()));

    // The one-shot registration is gone once signalled: the mark goes with it.
    SettleWatcher();
    time.SetOld();
    SetDword(watched.Get(), L"after", 3);
    EXPECT_TRUE(time.IsOld()) << "the mark outlived the registrations";
}

// Statements the store ran on threads other than the test's: the watcher's journal reads.
std::atomic<std::thread::id> g_testThread;
std::atomic<int> g_watcherStatements{0};
void CountWatcherStatement(std::uint64_t) {
    if (std::this_thread::get_id() != g_testThread.load()) ++g_watcherStatements;
}

// Waits until the watcher has read the journal after a registration, and a little more for its pass to end: a
// commit after this is not seen by that pass.
void WaitForTheWatchersRead() {
    for (int i = 0; i < 4000 && g_watcherStatements.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A writer that has just found nobody waiting leaves its next commits unstamped for a while; a registration made in
// that while still hears them: its watcher reads the journal again once the writer's trust has run out.
TEST(RegistryChangeAnnouncement, ACommitLeftUnstampedForANewWatcherIsHeard) {
    platform::testing::TestMachineRoot root;
    Key watched = CreateKey(L"SOFTWARE\\Watched");
    const HiveFileTime time;
    // Slowness between the writer's check and the second commit may end the writer's trust first: then the commit
    // is stamped and shows nothing; a few tries find a run where it was not.
    bool unstamped = false;
    for (int attempt = 0; attempt < 5 && !unstamped; ++attempt) {
        OutwaitTheWritersTrust();
        SetDword(watched.Get(), L"unwatched", 1);   // the writer finds nobody waiting and trusts it
        time.SetOld();
        g_testThread.store(std::this_thread::get_id());
        g_watcherStatements.store(0);
        registry_testing::SetStatementObserver(&CountWatcherStatement);
        UniqueFd event = CreateNotificationEvent();
        ASSERT_EQ(RegNotifyChangeKeyValue(watched.Get(), false, REG_NOTIFY_CHANGE_LAST_SET, event.Get(), true),
                  ERROR_SUCCESS);
        WaitForTheWatchersRead();
        registry_testing::SetStatementObserver(nullptr);
        SetDword(watched.Get(), L"watched", 2);
        unstamped = time.IsOld();
        EXPECT_TRUE(WaitSignalled(event.Get())) << (unstamped ? "unstamped" : "stamped") << " commit not heard";
    }
    EXPECT_TRUE(unstamped) << "every commit after the registration was stamped: the case was never shown";
}

// A process that waits on a hive another process writes to: the writer sees the waiting process's mark.
TEST(RegistryChangeAcrossProcesses, AnotherProcessWritingAnExistingHiveSignalsTheEvent) {
    platform::testing::TestMachineRoot root;
    Key watched = CreateKey(L"SOFTWARE\\FromChild");
    UniqueFd event = CreateNotificationEvent();
    ASSERT_EQ(RegNotifyChangeKeyValue(watched.Get(), false, REG_NOTIFY_CHANGE_LAST_SET, event.Get(), true),
              ERROR_SUCCESS);
    ProcessOptions options;
    options.arguments = {"write", "SOFTWARE\\FromChild", "v", "1"};
    std::error_code error;
    Process child = Process::Start(platform::testing::TestProgram("registry_worker"), options, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(child.Wait(std::chrono::seconds(60)).exitCode, 0);
    EXPECT_TRUE(WaitSignalled(event.Get()));
}

TEST(RegistryChangeRegistration, ClosingTheHandleDropsIt) {
    platform::testing::TestMachineRoot root;
    Key watched = CreateKey(L"SOFTWARE\\Watched");
    UniqueFd event = CreateNotificationEvent();
    ASSERT_EQ(RegNotifyChangeKeyValue(watched.Get(), false, REG_NOTIFY_CHANGE_LAST_SET, event.Get(), true),
              ERROR_SUCCESS);
    watched.Reset();
    SetValueOn(L"SOFTWARE\\Watched");
    SettleWatcher();
    EXPECT_FALSE(IsSignalled(event.Get()));
}

TEST(RegistryChangeRegistration, IsOneShot) {
    platform::testing::TestMachineRoot root;
    Key watched = CreateKey(L"SOFTWARE\\Watched");
    UniqueFd event = CreateNotificationEvent();
    ASSERT_EQ(RegNotifyChangeKeyValue(watched.Get(), false, REG_NOTIFY_CHANGE_LAST_SET, event.Get(), true),
              ERROR_SUCCESS);
    SetDword(watched.Get(), L"first", 1);
    ASSERT_TRUE(WaitSignalled(event.Get()));
    ASSERT_TRUE(ResetNotificationEvent(event.Get()));
    SetDword(watched.Get(), L"second", 2);
    SettleWatcher();
    EXPECT_FALSE(IsSignalled(event.Get()));
}

TEST(RegistryChangeRegistration, RefusesWhatItCannotWatch) {
    platform::testing::TestMachineRoot root;
    Key watched = CreateKey(L"SOFTWARE\\Watched");
    UniqueFd event = CreateNotificationEvent();
    Key readOnly;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Watched", 0, KEY_SET_VALUE, readOnly.Out()),
              ERROR_SUCCESS);
    EXPECT_EQ(RegNotifyChangeKeyValue(readOnly.Get(), false, REG_NOTIFY_CHANGE_LAST_SET, event.Get(), true),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegNotifyChangeKeyValue(watched.Get(), false, REG_NOTIFY_CHANGE_LAST_SET, event.Get(), false),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegNotifyChangeKeyValue(watched.Get(), false, 0x20, event.Get(), true), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegNotifyChangeKeyValue(watched.Get(), false, REG_NOTIFY_CHANGE_LAST_SET, -1, true),
              ERROR_INVALID_PARAMETER);

    IoStatusBlock io;
    EXPECT_EQ(NtNotifyChangeMultipleKeys(watched.Get(), 0, nullptr, event.Get(), nullptr, nullptr, &io,
                                         REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_THREAD_AGNOSTIC, false, nullptr, 0,
                                         true),
              STATUS_PENDING);
    ASSERT_EQ(NtDeleteKey(watched.Get()), STATUS_SUCCESS);
    EXPECT_TRUE(WaitSignalled(event.Get()));
    EXPECT_EQ(NtNotifyChangeMultipleKeys(watched.Get(), 0, nullptr, event.Get(), nullptr, nullptr, &io,
                                         REG_NOTIFY_CHANGE_LAST_SET, false, nullptr, 0, true),
              STATUS_KEY_DELETED);
}

}  // namespace
}  // namespace platform
