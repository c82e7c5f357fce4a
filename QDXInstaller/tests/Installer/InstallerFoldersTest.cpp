#include "QDXInstaller/src/Installer/InstallerFolders.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"

#include "platform/filelock/FileLock.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/Process.h"
#include "platform/process/ProcessInfo.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/tests/ProcessTestPrograms.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace Installer {
namespace {

namespace fs = std::filesystem;

constexpr auto kChildBound = std::chrono::seconds(60);
constexpr char kFreshProcessVariable[] = "QDX_INSTALLER_FOLDERS_FRESH_PROCESS";
constexpr char kFreshProcessTest[] = "InstallerFoldersFreshProcess.DISABLED_ProcessFoldersAreMadeOnceWithTheirOwners";
constexpr char kFreshLogTest[] = "InstallerFoldersFreshProcess.DISABLED_OnlyAFolderThisRunDidNotMakeIsSaidToExist";
constexpr char kFreshOpenTempTest[] = "InstallerFoldersFreshProcess.DISABLED_AnOpenTemporaryFolderIsNarrowed";
constexpr char kTempModeVariable[] = "QDX_INSTALLER_FOLDERS_TEMP_MODE";

fs::path ToPath(const std::wstring& text) { return fs::path(platform::WideToUtf8(text)); }

void MakeFolderWithFile(const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "payload.bin") << "data";
}

struct stat StatOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

struct CleanupCase {
    const char* path;  // relative to ProgramData
    enum Kind { Folder, File } kind;
    bool removed;
};

TEST(InstallerFoldersTest, CleanupRemovesOnlyExtractionSiblingsOfOurOwnFolder) {
    platform::testing::TestMachineRoot root;
    const fs::path programData = platform::MachinePath(platform::MachinePlace::ProgramData);
    const CleanupCase cases[] = {
        {"QDXInstallerTemp7", CleanupCase::Folder, false},  // our own
        {"QDXInstallerTemp3", CleanupCase::Folder, true},
        {"QDXInstallerTemp12", CleanupCase::Folder, true},
        {"QDXInstallerTempX", CleanupCase::Folder, true},
        {"qdxinstallertemp3", CleanupCase::Folder, false},  // other case
        {"QDXInstallerTemp4", CleanupCase::File, false},
        {"QDXInstallerTem", CleanupCase::Folder, false},    // shorter than the prefix
        {"Other/QDXInstallerTemp5", CleanupCase::Folder, false},
    };
    for (const CleanupCase& c : cases) {
        if (c.kind == CleanupCase::Folder) {
            MakeFolderWithFile(programData / c.path);
        } else {
            std::ofstream(programData / c.path) << "file";
        }
    }
    // A link named like an extraction folder is left alone, and so is what it points at.
    const fs::path outside = root.Path() / "outside";
    MakeFolderWithFile(outside);
    fs::create_directory_symlink(outside, programData / "QDXInstallerTemp9");

    CleanupPreviousInstallerFolders(programData / "QDXInstallerTemp7/", programData);

    for (const CleanupCase& c : cases) {
        EXPECT_EQ(fs::exists(fs::symlink_status(programData / c.path)), !c.removed) << c.path;
    }
    EXPECT_TRUE(fs::exists(programData / "QDXInstallerTemp7" / "payload.bin"));
    EXPECT_TRUE(fs::is_symlink(programData / "QDXInstallerTemp9"));
    EXPECT_TRUE(fs::exists(outside / "payload.bin"));
}

TEST(InstallerFoldersTest, CleanupFromAFolderNotDirectlyUnderProgramDataRemovesNothing) {
    platform::testing::TestMachineRoot root;
    const fs::path programData = platform::MachinePath(platform::MachinePlace::ProgramData);
    MakeFolderWithFile(programData / "QDXInstallerTemp3");
    const fs::path elsewhere = root.Path() / "opt";
    MakeFolderWithFile(elsewhere / "QDXInstallerTemp7");
    MakeFolderWithFile(elsewhere / "QDXInstallerTemp8");
    MakeFolderWithFile(programData / "Nested" / "QDXInstallerTemp7");

    CleanupPreviousInstallerFolders(elsewhere / "QDXInstallerTemp7", programData);
    CleanupPreviousInstallerFolders(programData / "Nested" / "QDXInstallerTemp7", programData);
    CleanupPreviousInstallerFolders(root.Path() / "missing", programData);

    EXPECT_TRUE(fs::exists(programData / "QDXInstallerTemp3" / "payload.bin"));
    EXPECT_TRUE(fs::exists(elsewhere / "QDXInstallerTemp8" / "payload.bin"));
}

TEST(InstallerFoldersTest, NumberedFolderIsNewPrivateAndSkipsATakenName) {
    platform::testing::TestMachineRoot root;
    const fs::path parent = root.Path() / "tmp";
    fs::create_directories(parent / "qdxcache_100");
    fs::permissions(parent / "qdxcache_100", fs::perms::all);

    const std::wstring made = CreateNumberedPrivateFolder(parent, kCacheFolderPrefix, 100, 0, 0);
    ASSERT_EQ(ToPath(made), parent / "qdxcache_101");
    const struct stat info = StatOf(ToPath(made));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, 0u);
    // The folder that was already there is left exactly as it was.
    EXPECT_EQ(StatOf(parent / "qdxcache_100").st_mode & 07777, 0777u);

    RemoveInstallerFolder(made);
    EXPECT_FALSE(fs::exists(ToPath(made)));
    RemoveInstallerFolder(made);  // already gone: nothing to do
}

TEST(InstallerFoldersTest, NumberedFolderNeverFollowsAPlantedLink) {
    platform::testing::TestMachineRoot root;
    const fs::path parent = root.Path() / "tmp";
    const fs::path target = root.Path() / "victim";
    fs::create_directories(parent);
    fs::create_directories(target);
    fs::permissions(target, fs::perms::all);
    fs::create_directory_symlink(target, parent / "qdxcwd_200");

    const std::wstring made = CreateNumberedPrivateFolder(parent, kWorkingFolderPrefix, 200, 65534, 65534);
    ASSERT_EQ(ToPath(made), parent / "qdxcwd_201");
    const struct stat info = StatOf(ToPath(made));
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_symlink(parent / "qdxcwd_200"));
    const struct stat victim = StatOf(target);
    EXPECT_EQ(victim.st_uid, 0u);
    EXPECT_EQ(victim.st_mode & 07777, 0777u);
}

TEST(InstallerFoldersTest, NumberedFolderFailsWhenTheParentIsMissing) {
    platform::testing::TestMachineRoot root;
    EXPECT_TRUE(CreateNumberedPrivateFolder(root.Path() / "absent", kCacheFolderPrefix, 1, 0, 0).empty());
}

TEST(InstallerFoldersTest, CreateInstallerFolderReplacesAFileAndRefusesAnEmptyPath) {
    platform::testing::TestMachineRoot root;
    const fs::path path = root.Path() / "tmp" / "cache";
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "in the way";
    const std::wstring wide = platform::Utf8ToWide(path.native());
    EXPECT_TRUE(CreateInstallerFolder(wide, true));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
    EXPECT_EQ(StatOf(path).st_mode & 022, 0u);  // writable by root only
    EXPECT_TRUE(CreateInstallerFolder(wide, true));  // an existing folder is fine
    EXPECT_FALSE(CreateInstallerFolder(L"", true));
}

// A link anywhere on the way to an installer folder is refused; nothing is made in its target.
struct LinkOnTheWayCase {
    const char* name;
    const char* link;    // below the root, made a link to the victim folder
    const char* folder;  // below the root
};

class InstallerFolderLinkTest : public ::testing::TestWithParam<LinkOnTheWayCase> {};

TEST_P(InstallerFolderLinkTest, CreateInstallerFolderRefusesIt) {
    platform::testing::TestMachineRoot root;
    const fs::path victim = root.Path() / "victim";
    fs::create_directories(victim);
    fs::create_directories((root.Path() / GetParam().link).parent_path());
    fs::create_directory_symlink(victim, root.Path() / GetParam().link);
    EXPECT_FALSE(CreateInstallerFolder(platform::Utf8ToWide((root.Path() / GetParam().folder).native()), true));
    EXPECT_TRUE(fs::is_empty(victim));
}

TEST_P(InstallerFolderLinkTest, NumberedFolderRefusesIt) {
    platform::testing::TestMachineRoot root;
    const fs::path victim = root.Path() / "victim";
    fs::create_directories(victim);
    fs::create_directories((root.Path() / GetParam().link).parent_path());
    fs::create_directory_symlink(victim, root.Path() / GetParam().link);
    EXPECT_TRUE(CreateNumberedPrivateFolder((root.Path() / GetParam().folder).parent_path(), kCacheFolderPrefix, 1, 0, 0)
                    .empty());
    EXPECT_TRUE(fs::is_empty(victim));
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallerFolderLinkTest,
                         ::testing::Values(LinkOnTheWayCase{"AboveTheParent", "tmp", "tmp/inner/cache"},
                                           LinkOnTheWayCase{"TheParent", "tmp/inner", "tmp/inner/cache"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The cache and working folders of runs that were killed are removed at the next start; those of a live run (its
// owner lock held) and ones still being made stay, and nothing is followed out of the temporary folder.
TEST(InstallerFoldersTest, FoldersOfEndedRunsAreRemovedByTheirOwnerLock) {
    platform::testing::TestMachineRoot root;
    const fs::path temp = platform::MachinePath(platform::MachinePlace::Temp);
    const fs::path outside = root.Path() / "var/lib/precious";
    MakeFolderWithFile(outside);
    enum Lock { Held, Free, NoLockFile, NoLockFileOld };
    struct FolderCase {
        const char* name;
        Lock lock;
        bool removed;
    };
    const FolderCase cases[] = {
        {"qdxcwd_100", Held, false},          {"qdxcwd_101", Free, true},
        {"qdxcache_102", Free, true},         {"qdxcache_103", Held, false},
        // A folder gets its name only after its lock: one without is left over.
        {"qdxcwd_104", NoLockFile, true},
        // One in the making (its staging name) may not have its lock yet.
        {".qdxcwd_105.new", NoLockFile, false},   {".qdxcache_106.new", NoLockFileOld, true},
        {".qdxcwd_109.new", Held, false},         {"other_110", Free, false},
    };
    std::vector<platform::UniqueFd> held;
    for (const FolderCase& folder : cases) {
        const fs::path path = temp / folder.name;
        MakeFolderWithFile(path / "profile");
        if (folder.lock == Held || folder.lock == Free) {
            int error = 0;
            platform::UniqueFd lock = platform::OpenLockFile(path / kOwnerLockName, error);
            ASSERT_TRUE(lock) << error;
            if (folder.lock == Held) {
                ASSERT_EQ(platform::LockFirstByte(lock.Get(), 0, -1, -1, error), platform::LockOutcome::Acquired);
                held.push_back(std::move(lock));
            }
        }
        if (folder.lock == NoLockFileOld) {
            fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(2));
        }
    }
    // Neither a link nor a file of the name is an installer folder.
    fs::create_directory_symlink(outside, temp / "qdxcwd_107");
    std::ofstream(temp / "qdxcache_108") << "file";

    CleanupAbandonedInstallerFolders(temp);

    for (const FolderCase& folder : cases) {
        EXPECT_EQ(fs::exists(temp / folder.name), !folder.removed) << folder.name;
    }
    EXPECT_TRUE(fs::is_symlink(temp / "qdxcwd_107"));
    EXPECT_TRUE(fs::is_regular_file(temp / "qdxcache_108"));
    EXPECT_TRUE(fs::is_regular_file(outside / "payload.bin"));
}

// Runs one of the disabled tests below in a fresh copy of this program: the folders are made once per process, and
// other tests of this program (the entry's, run in process) ask for them first under machine roots of their own.
void RunInFreshProcess(const std::string& test, const std::string& tempMode = "") {
    platform::testing::TestPipe output;
    platform::ProcessOptions options;
    options.arguments = {"--gtest_also_run_disabled_tests", "--gtest_filter=" + test};
    options.environment = {{kFreshProcessVariable, "1"}, {kTempModeVariable, tempMode}};
    options.stdoutFd = output.write.Get();
    options.stderrFd = output.write.Get();
    std::error_code error;
    platform::Process child = platform::Process::Start(platform::CurrentExecutablePath(), options, error);
    ASSERT_FALSE(error) << error.message();
    output.write.Reset();
    const std::string text = platform::testing::ReadAll(output.read.Get());
    const platform::ProcessWaitResult result = child.Wait(kChildBound);
    ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished) << text;
    EXPECT_EQ(result.exitCode, 0) << text;
    // The filter found the test and it ran to its end.
    EXPECT_NE(text.find("[       OK ] " + test), std::string::npos) << text;
}

TEST(InstallerFoldersTest, ProcessFoldersAreMadeOnceWithTheirOwners) {
    RunInFreshProcess(kFreshProcessTest);
}

// A folder is said to exist only when it was there before: the run's own folders, made when their paths were first
// asked for, are found again without a word.
TEST(InstallerFoldersTest, OnlyAFolderThisRunDidNotMakeIsSaidToExist) {
    RunInFreshProcess(kFreshLogTest);
}

// A temporary folder of root's that others may write (made so beforehand) is narrowed before a run uses it, and the
// log says so: users could otherwise take the names a run wants.
TEST(InstallerFoldersTest, AnOpenTemporaryFolderIsNarrowed) {
    for (const char* mode : {"1777", "777", "733"}) {
        SCOPED_TRACE(mode);
        RunInFreshProcess(kFreshOpenTempTest, mode);
    }
}

// The child sides of the tests above; each runs only when its test starts it.
TEST(InstallerFoldersFreshProcess, DISABLED_ProcessFoldersAreMadeOnceWithTheirOwners) {
    if (std::getenv(kFreshProcessVariable) == nullptr) GTEST_SKIP() << "runs only in the process a test starts";
    platform::testing::TestMachineRoot root;
    const fs::path temp = InstallerTempFolder();
    std::vector<std::wstring> seen(4);
    {
        std::vector<std::jthread> threads;
        for (std::wstring& slot : seen) threads.emplace_back([&slot] { slot = GetInstallerCacheFolder(); });
    }
    const std::wstring cache = GetInstallerCacheFolder();
    for (const std::wstring& path : seen) EXPECT_EQ(path, cache);
    ASSERT_FALSE(cache.empty());
    EXPECT_EQ(ToPath(cache).parent_path(), temp);
    // The folder they are made in is root's, and no other user may make a name in it.
    EXPECT_EQ(StatOf(temp).st_uid, 0u);
    EXPECT_EQ(StatOf(temp).st_mode & 07777, 0711u);
    EXPECT_EQ(ToPath(cache).filename().native().rfind("qdxcache_", 0), 0u);
    EXPECT_TRUE(fs::is_regular_file(ToPath(cache) / kOwnerLockName));
    EXPECT_EQ(StatOf(ToPath(cache)).st_uid, 0u);
    EXPECT_EQ(StatOf(ToPath(cache)).st_mode & 07777, 0700u);
    EXPECT_TRUE(CreateInstallerFolder(cache, true));

    const std::wstring working = GetInstallerWorkingFolder();
    ASSERT_FALSE(working.empty());
    EXPECT_EQ(&GetInstallerWorkingFolder(), &GetInstallerWorkingFolder());
    EXPECT_EQ(working, GetInstallerWorkingFolder());
    EXPECT_EQ(ToPath(working).filename().native().rfind("qdxcwd_", 0), 0u);
    EXPECT_EQ(StatOf(ToPath(working)).st_uid, platform::DesktopUserCredentials().uid);
    EXPECT_EQ(StatOf(ToPath(working)).st_mode & 07777, 0700u);
    // This run holds both folders: a start meanwhile keeps them.
    CleanupAbandonedInstallerFolders(temp);
    EXPECT_TRUE(fs::exists(ToPath(cache)));
    EXPECT_TRUE(fs::exists(ToPath(working)));

    RemoveInstallerFolder(cache);
    RemoveInstallerFolder(working);
    EXPECT_FALSE(fs::exists(ToPath(cache)));
    EXPECT_FALSE(fs::exists(ToPath(working)));
}

TEST(InstallerFoldersFreshProcess, DISABLED_OnlyAFolderThisRunDidNotMakeIsSaidToExist) {
    if (std::getenv(kFreshProcessVariable) == nullptr) GTEST_SKIP() << "runs only in the process a test starts";
    InstallCore::testing::LoggedSession log;
    const fs::path temp = platform::MachinePath(platform::MachinePlace::Temp);
    const fs::path earlier = temp / "qdxcache_1";
    fs::create_directories(earlier);
    const std::wstring cache = GetInstallerCacheFolder();
    const std::wstring working = GetInstallerWorkingFolder();
    ASSERT_FALSE(cache.empty());
    ASSERT_FALSE(working.empty());
    EXPECT_TRUE(CreateInstallerFolder(cache, true));
    EXPECT_TRUE(CreateInstallerFolder(working, false));
    EXPECT_TRUE(CreateInstallerFolder(platform::Utf8ToWide(earlier.native()), true));

    std::vector<std::string> said;
    for (const std::string& message : log.Messages()) {
        if (message.find("already exists") != std::string::npos) said.push_back(message);
    }
    EXPECT_EQ(said, std::vector<std::string>{"Path " + earlier.string() + " already exists"});
    RemoveInstallerFolder(cache);
    RemoveInstallerFolder(working);
}

TEST(InstallerFoldersFreshProcess, DISABLED_AnOpenTemporaryFolderIsNarrowed) {
    if (std::getenv(kFreshProcessVariable) == nullptr) GTEST_SKIP() << "runs only in the process a test starts";
    InstallCore::testing::LoggedSession log;
    const fs::path temp = InstallerTempFolder();
    fs::create_directories(temp);
    ASSERT_EQ(::chmod(temp.c_str(), static_cast<mode_t>(std::stoul(std::getenv(kTempModeVariable), nullptr, 8))), 0);
    const std::wstring cache = GetInstallerCacheFolder();
    EXPECT_FALSE(cache.empty());
    EXPECT_EQ(StatOf(temp).st_mode & 07777, 0711u);
    std::vector<std::string> said;
    for (const std::string& message : log.Messages()) {
        if (message.find("open to other users") != std::string::npos) said.push_back(message);
    }
    EXPECT_EQ(said, std::vector<std::string>{"The installer's temporary folder " + temp.string() +
                                             " was open to other users; it is now 0711"});
    RemoveInstallerFolder(cache);
}

}  // namespace
}  // namespace Installer
