// Hive folders reached one checked folder at a time: a link planted on the way, before or after the check, never
// makes a hive file appear where the link points, and a user's hive in folders of another user is refused.
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/testing/TestMachineRoot.h"

#include "ProcessTestPrograms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace registry_hive_folder_test {
namespace {

using Key = platform::testing::RegistryKey;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr auto kChildBound = std::chrono::seconds(60);

// A folder on the way to a hive moved aside and a link to an empty decoy folder put in its place.
struct PlantedLink {
    fs::path component;
    fs::path moved;
    fs::path decoy;
};

PlantedLink PlanFor(const fs::path& root, const fs::path& component) {
    return PlantedLink{root / component, root / (component.string() + ".moved"), root / "decoy"};
}

void Plant(const PlantedLink& link) {
    fs::rename(link.component, link.moved);
    fs::create_directories(link.decoy);
    fs::create_directory_symlink(link.decoy, link.component);
}

std::optional<PlantedLink> g_pending;

// Plants the pending link once, at the moment the store has checked a hive folder.
void PlantPendingLink() {
    if (!g_pending) return;
    Plant(*g_pending);
    g_pending.reset();
}

void RunWorkerWrite(const char* key) {
    ProcessOptions options;
    options.arguments = {"write", key, "w", "3"};
    std::error_code error;
    Process worker = Process::Start(platform::testing::TestProgram("registry_worker"), options, error);
    ASSERT_FALSE(error) << error.message();
    const ProcessWaitResult result = worker.Wait(kChildBound);
    ASSERT_EQ(result.status, ProcessWaitStatus::Finished);
    ASSERT_EQ(result.exitCode, 0);
}

fs::path HiveFolder(const fs::path& root, HKEY hive) {
    return hive == HKEY_CURRENT_USER ? root / "home/user/.local/share/qdx-registry" : root / "var/lib/qdx-registry";
}

class RegistryHiveFolder : public ::testing::Test {
protected:
    void TearDown() override {
        registry_testing::SetFolderCheckedHook(nullptr);
        g_pending.reset();
    }

    platform::testing::TestMachineRoot machine_;
};

struct PlantedCase {
    const char* name;
    HKEY hive;
    const char* component;   // the folder swapped for a link, below the machine root
    bool madeBefore;         // another process made the hive; this one opens it
    const char* removed;     // a side file removed before this process opens the hive, so that it is made again
    const char* file;        // the file that must be made in the checked folder
};

class LinkPlantedBetweenCheckAndOpen : public RegistryHiveFolder,
                                       public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(LinkPlantedBetweenCheckAndOpen, EveryFileIsMadeInTheCheckedFolder) {
    const PlantedCase& param = GetParam();
    const fs::path folder = HiveFolder(machine_.Path(), param.hive);
    if (param.madeBefore) {
        RunWorkerWrite("SOFTWARE\\Planted");
        fs::remove(folder / param.removed);
    }
    const PlantedLink link = PlanFor(machine_.Path(), param.component);
    g_pending = link;
    registry_testing::SetFolderCheckedHook(&PlantPendingLink);

    Key key;
    EXPECT_EQ(RegCreateKeyEx(param.hive, L"SOFTWARE\\Planted", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Out(),
                             nullptr),
              ERROR_SUCCESS);
    const DWORD value = 7;
    EXPECT_EQ(RegSetValueEx(key.Get(), L"v", 0, REG_DWORD, reinterpret_cast<const std::uint8_t*>(&value), 4),
              ERROR_SUCCESS);

    ASSERT_FALSE(g_pending) << "the store never checked the hive folder";
    EXPECT_TRUE(fs::is_empty(link.decoy)) << "a file was made through the link";
    const fs::path checked = link.moved / folder.lexically_relative(link.component);
    EXPECT_TRUE(fs::is_regular_file(checked / param.file)) << checked / param.file;
}

INSTANTIATE_TEST_SUITE_P(
    Files, LinkPlantedBetweenCheckAndOpen,
    ::testing::Values(
        PlantedCase{"Database", HKEY_LOCAL_MACHINE, "var/lib/qdx-registry", false, "", "machine.db"},
        PlantedCase{"WriteAheadLog", HKEY_LOCAL_MACHINE, "var/lib", true, "machine.db-wal", "machine.db-wal"},
        PlantedCase{"SharedMemory", HKEY_LOCAL_MACHINE, "var", true, "machine.db-shm", "machine.db-shm"},
        PlantedCase{"WatchMark", HKEY_LOCAL_MACHINE, "var/lib", true, "machine.db-watch", "machine.db-watch"},
        PlantedCase{"UserDatabase", HKEY_CURRENT_USER, "home/user/.local", false, "", "user.db"}),
    [](const ::testing::TestParamInfo<PlantedCase>& info) { return std::string(info.param.name); });

class LinkPlantedAfterUse : public RegistryHiveFolder, public ::testing::WithParamInterface<const char*> {};

TEST_P(LinkPlantedAfterUse, HiveIsRefusedAndNothingIsMadeThroughTheLink) {
    {
        Key before;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Before", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 before.Out(), nullptr),
                  ERROR_SUCCESS);
    }
    const PlantedLink link = PlanFor(machine_.Path(), GetParam());
    Plant(link);

    Key after;
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\After", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                             after.Out(), nullptr),
              ERROR_ACCESS_DENIED);
    Key before;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Before", 0, KEY_READ, before.Out()), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::is_empty(link.decoy)) << "a file was made through the link";
}

INSTANTIATE_TEST_SUITE_P(Components, LinkPlantedAfterUse,
                         ::testing::Values("var/lib/qdx-registry", "var/lib", "var"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (c == '/' || c == '-') c = '_';
                             }
                             return name;
                         });

// Folders as a profile has them: nobody but their owner may change them.
void MakeProfileFolder(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
}

TEST_F(RegistryHiveFolder, UserHiveReachedThroughALinkIsRefused) {
    MakeProfileFolder(machine_.Path() / "home/user");
    const PlantedLink link = PlanFor(machine_.Path(), "home/user/.local");
    fs::create_directories(link.decoy);
    fs::create_directory_symlink(link.decoy, link.component);

    Key key;
    EXPECT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, L"Software\\Refused", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                             key.Out(), nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, key.Out()), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::is_empty(link.decoy)) << "a file was made through the link";
}

// Root running with another user's $HOME (or with a folder of that user on the way) leaves that user's files alone.
class UserHiveInFoldersOfAnotherUser : public RegistryHiveFolder,
                                       public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    }
};

TEST_P(UserHiveInFoldersOfAnotherUser, IsRefused) {
    const fs::path foreign = machine_.Path() / GetParam();
    MakeProfileFolder(machine_.Path() / "home/user");
    MakeProfileFolder(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);

    Key key;
    EXPECT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, L"Software\\Refused", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                             key.Out(), nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, key.Out()), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::is_empty(foreign)) << "root made files in a folder of another user";
}

TEST_P(UserHiveInFoldersOfAnotherUser, IsMadeByThatUserItself) {
    // The other user reaches the machine root and a copy of the helper that does not depend on where the build is.
    ASSERT_EQ(::chmod(machine_.Path().c_str(), 0755), 0);
    const fs::path helper = machine_.Path() / "registry_worker";
    fs::copy_file(platform::testing::TestProgram("registry_worker"), helper);
    fs::permissions(helper, fs::perms(0755));
    MakeProfileFolder(machine_.Path() / "home");
    MakeProfileFolder(machine_.Path() / "home/user");
    const fs::path own = machine_.Path() / GetParam();
    MakeProfileFolder(own);
    ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);

    platform::testing::TestPipe out;
    ProcessOptions options;
    options.arguments = {"user-create", "Software\\Own"};
    options.stdoutFd = out.write.Get();
    options.credentials = ProcessCredentials{kNobody, kNobody, {}};
    std::error_code error;
    Process worker = Process::Start(helper, options, error);
    ASSERT_FALSE(error) << error.message();
    out.write.Reset();
    EXPECT_EQ(platform::testing::ReadAll(out.read.Get()), "create=0\n");
    EXPECT_EQ(worker.Wait(kChildBound).exitCode, 0);

    struct stat status {};
    const fs::path file = machine_.Path() / "home/user/.local/share/qdx-registry/user.db";
    ASSERT_EQ(::stat(file.c_str(), &status), 0) << file;
    EXPECT_EQ(status.st_uid, kNobody);
}

INSTANTIATE_TEST_SUITE_P(Folders, UserHiveInFoldersOfAnotherUser,
                         ::testing::Values("home/user", "home/user/.local"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "Home" : "DataFolder");
                         });

}  // namespace
}  // namespace registry_hive_folder_test
}  // namespace platform
