// RegFlushKey makes committed changes durable: the hive files as they were last synced, which is what a power loss
// keeps, hold every value set before the flush, also when another connection holds the write-ahead log back.
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/testing/TestMachineRoot.h"

#include "ProcessTestPrograms.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace platform {
namespace registry_durability_test {
namespace {

using Key = platform::testing::RegistryKey;
namespace fs = std::filesystem;

using Images = std::map<std::string, std::vector<std::uint8_t>>;

std::mutex g_imagesMutex;
Images g_images;

void RecordSynced(const char* file, const std::uint8_t* data, std::size_t size) {
    std::scoped_lock lock(g_imagesMutex);
    g_images[file].assign(data, data + size);
}

// The synced content of the files that are in `folder` now. A file removed since it was synced (the rollback
// journal that made the database a write-ahead one) stays removed: the folder was synced after its removal when
// the log was first synced.
Images SyncedImages(const fs::path& folder) {
    std::scoped_lock lock(g_imagesMutex);
    Images present;
    for (const auto& [name, content] : g_images) {
        if (fs::exists(folder / name)) present.emplace(name, content);
    }
    return present;
}

// Another connection to the machine hive that keeps one read transaction open, as a long enumeration would.
class HeldReader {
public:
    explicit HeldReader(const fs::path& file) {
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN; SELECT count(*) FROM keys;", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~HeldReader() {
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    HeldReader(const HeldReader&) = delete;
    HeldReader& operator=(const HeldReader&) = delete;

private:
    sqlite3* db_ = nullptr;
};

void SetDword(HKEY key, const wchar_t* name, DWORD value) {
    ASSERT_EQ(RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const std::uint8_t*>(&value), sizeof value),
              ERROR_SUCCESS);
}

std::optional<DWORD> ReadDword(HKEY key, const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<std::uint8_t*>(&value), &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

// Lays the synced files of the machine hive into the registry folder of the current machine root.
void RestoreMachineHive(const Images& images) {
    const fs::path folder = MachinePath(MachinePlace::RegistryStore);
    fs::create_directories(folder);
    for (const auto& [name, content] : images) {
        if (name.rfind("machine.db", 0) != 0) continue;
        std::ofstream out(folder / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
}

struct DurabilityCase {
    const char* name;
    bool readerHoldsLog;        // from the second flush on
    bool readerFromTheStart;    // from before the first flush: no checkpoint ever writes the new hive's database
};

class RegistryDurability : public ::testing::TestWithParam<DurabilityCase> {
protected:
    void SetUp() override {
        std::scoped_lock lock(g_imagesMutex);
        g_images.clear();
    }
    void TearDown() override { registry_testing::SetSyncObserver(nullptr); }
};

TEST_P(RegistryDurability, FlushedValuesSurviveAPowerLoss) {
    Images images;
    {
        platform::testing::TestMachineRoot machine;
        registry_testing::SetSyncObserver(&RecordSynced);
        Key key;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Durable", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 key.Out(), nullptr),
                  ERROR_SUCCESS);
        SetDword(key.Get(), L"first", 1);
        std::optional<HeldReader> reader;
        if (GetParam().readerFromTheStart) reader.emplace(machine.Path() / "var/lib/qdx-registry/machine.db");
        ASSERT_EQ(RegFlushKey(key.Get()), ERROR_SUCCESS);

        if (GetParam().readerHoldsLog && !reader) reader.emplace(machine.Path() / "var/lib/qdx-registry/machine.db");
        SetDword(key.Get(), L"second", 2);
        ASSERT_EQ(RegFlushKey(key.Get()), ERROR_SUCCESS);
        images = SyncedImages(machine.Path() / "var/lib/qdx-registry");
        registry_testing::SetSyncObserver(nullptr);
    }
    ASSERT_TRUE(images.count("machine.db") != 0) << "the database file was never synced";

    // The machine after the power loss has the hive files as they were last synced, and nothing more.
    platform::testing::TestMachineRoot afterLoss;
    RestoreMachineHive(images);
    Key key;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Durable", 0, KEY_READ, key.Out()), ERROR_SUCCESS);
    EXPECT_EQ(ReadDword(key.Get(), L"first"), 1u);
    EXPECT_EQ(ReadDword(key.Get(), L"second"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Readers, RegistryDurability,
                         ::testing::Values(DurabilityCase{"NoOtherReader", false, false},
                                           DurabilityCase{"ReaderHoldsTheLog", true, false},
                                           DurabilityCase{"ReaderHoldsTheNewHivesLog", true, true}),
                         [](const ::testing::TestParamInfo<DurabilityCase>& info) {
                             return std::string(info.param.name);
                         });

std::atomic<int> g_hiveFileSyncs{0};

void CountSync(const char* file, const std::uint8_t* data, std::size_t size) {
    ++g_hiveFileSyncs;
    RecordSynced(file, data, size);
}

// A new hive waits for the disk once, for its database file's first page, which keeps a synced log usable after
// a power loss; its schema and values wait for the first flush (FlushedValuesSurviveAPowerLoss).
TEST(RegistryHiveCreation, MakingAHiveSyncsOnlyItsDatabaseFileOnceBeforeItsFirstFlush) {
    platform::testing::TestMachineRoot machine;
    {
        // A read lets the store leave the hive of an earlier test's machine root first, whose close syncs its log.
        Key absent;
        EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Made", 0, KEY_READ, absent.Out()),
                  ERROR_FILE_NOT_FOUND);
        std::scoped_lock lock(g_imagesMutex);
        g_images.clear();
    }
    g_hiveFileSyncs = 0;
    registry_testing::SetSyncObserver(&CountSync);
    Key key;
    const LSTATUS created = RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Made", 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, key.Out(), nullptr);
    SetDword(key.Get(), L"value", 7);
    const int syncsBeforeFlush = g_hiveFileSyncs.load();
    const LSTATUS flushed = RegFlushKey(key.Get());
    registry_testing::SetSyncObserver(nullptr);
    ASSERT_EQ(created, ERROR_SUCCESS);
    EXPECT_EQ(syncsBeforeFlush, 1) << "hive file syncs while the hive was made and a value set";
    EXPECT_EQ(SyncedImages(machine.Path() / "var/lib/qdx-registry").count("machine.db"), 1u);
    EXPECT_EQ(flushed, ERROR_SUCCESS);
    EXPECT_GT(g_hiveFileSyncs.load(), 0) << "the flush synced nothing";
    EXPECT_EQ(ReadDword(key.Get(), L"value"), 7u);
}

// What a power loss right after the hive file was made leaves: the file, empty. The next writer makes the hive in it.
TEST(RegistryHiveCreation, AHiveFileLeftEmptyIsMadeAgainByTheNextWriter) {
    platform::testing::TestMachineRoot machine;
    const fs::path folder = MachinePath(MachinePlace::RegistryStore);
    fs::create_directories(folder);
    std::ofstream(folder / "machine.db", std::ios::binary).close();
    fs::permissions(folder / "machine.db", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                               fs::perms::others_read);
    Key key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Again", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                             key.Out(), nullptr),
              ERROR_SUCCESS);
    SetDword(key.Get(), L"value", 9);
    EXPECT_EQ(ReadDword(key.Get(), L"value"), 9u);
}

Images ReadImages(const fs::path& folder) {
    Images images;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        images[entry.path().filename().string()].assign(std::istreambuf_iterator<char>(in),
                                                        std::istreambuf_iterator<char>());
    }
    return images;
}

// A process that set values and ended without a flush: its close leaves them in the synced log, not copied into
// the database (one sync instead of a checkpoint's two and its page writes), and a power loss after it keeps them.
TEST(RegistryHiveClose, AProcesssEndKeepsItsValuesInTheSyncedLogWithoutACheckpoint) {
    const fs::path synced = fs::temp_directory_path() / ("qdx-synced-" + std::to_string(::getpid()));
    fs::remove_all(synced);
    fs::create_directories(synced);
    std::uintmax_t databaseSize = 0;
    {
        platform::testing::TestMachineRoot machine;
        ProcessOptions options;
        options.arguments = {"write-synced", "SOFTWARE\\Closed", "v", "20", synced.string()};
        std::error_code error;
        Process child = Process::Start(platform::testing::TestProgram("registry_worker"), options, error);
        ASSERT_FALSE(error) << error.message();
        ASSERT_EQ(child.Wait(std::chrono::seconds(60)).exitCode, 0);
        databaseSize = fs::file_size(machine.Path() / "var/lib/qdx-registry/machine.db");
    }
    const Images images = ReadImages(synced);
    fs::remove_all(synced);
    ASSERT_EQ(images.count("machine.db-wal"), 1u) << "the log was never synced";
    // The database file holds its first page only, as made: no checkpoint wrote the values into it.
    EXPECT_EQ(databaseSize, images.count("machine.db") != 0 ? images.at("machine.db").size() : 0u);
    EXPECT_LE(databaseSize, 4096u);

    platform::testing::TestMachineRoot afterLoss;
    RestoreMachineHive(images);
    Key key;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Closed", 0, KEY_READ, key.Out()), ERROR_SUCCESS);
    for (DWORD i = 0; i < 20; ++i) EXPECT_EQ(ReadDword(key.Get(), (L"v" + std::to_wstring(i)).c_str()), i);
}

// A process that only reads the hive, while the writer that made it still runs with its commits unsynced, waits
// for no disk at its end: the writer makes its own commits durable when it closes (the test above).
TEST(RegistryHiveClose, AProcessThatOnlyReadsSyncsNothing) {
    const fs::path synced = fs::temp_directory_path() / ("qdx-read-synced-" + std::to_string(::getpid()));
    fs::remove_all(synced);
    fs::create_directories(synced);
    platform::testing::TestMachineRoot machine;
    Key key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Read", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                             key.Out(), nullptr),
              ERROR_SUCCESS);
    SetDword(key.Get(), L"v", 41);
    ProcessOptions options;
    options.arguments = {"read-synced", "SOFTWARE\\Read", "v", "41", synced.string()};
    std::error_code error;
    Process child = Process::Start(platform::testing::TestProgram("registry_worker"), options, error);
    ASSERT_FALSE(error) << error.message();
    const ProcessWaitResult ended = child.Wait(std::chrono::seconds(60));
    const Images images = ReadImages(synced);
    fs::remove_all(synced);
    ASSERT_EQ(ended.exitCode, 0) << "the reader did not read the value";
    EXPECT_TRUE(images.empty()) << images.size() << " hive files synced by a reader, the first " << images.begin()->first;
}

}  // namespace
}  // namespace registry_durability_test
}  // namespace platform
