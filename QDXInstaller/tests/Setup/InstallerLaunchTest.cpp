#include "QDXInstaller/src/Setup/InstallerLaunch.h"

#include "InstallCore/src/Utility/Security/FileLocker.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/core/UniqueFd.h"
#include "platform/testing/FileInspection.h"
#include "platform/text/TextEncoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace installer_launch_test {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kChildBound{30};
constexpr const char* kScript = "#!/bin/sh\nexit 9\n";

// An extraction folder with the signed stand-in installer as `install`, opened as the setup program holds it.
class InstallerLaunchTest : public ::testing::Test {
protected:
    void SetUp() override { PlaceInstaller(); }
    void TearDown() override { InstallCore::FileLocker::SetCheckedHookForTesting({}); }

    void PlaceInstaller() {
        folder_ = log_.Root().Path() / "QDXInstallerTemp1";
        fs::create_directories(folder_);
        fs::copy_file(fs::path(QDX_SETUP_TEST_BIN_DIR) / "setup_standin_install", Installer());
        ::chmod(Installer().c_str(), 0755);
        folderFd_ = platform::UniqueFd(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folderFd_);
        record_ = log_.Root().Path() / "record.txt";
    }

    fs::path Installer() const { return folder_ / "install"; }

    platform::Process Start() const {
        platform::ProcessOptions launch;
        launch.arguments = {"/wait"};
        launch.environment = {{"QDX_STANDIN_RECORD", record_.string()}, {"QDX_STANDIN_EXIT_CODE", "5"}};
        return Installer::StartInstaller(folderFd_.Get(), "install", platform::Utf8ToWide(Installer().string()),
                                         launch);
    }

    InstallCore::testing::LoggedSession log_;
    fs::path folder_;
    fs::path record_;
    platform::UniqueFd folderFd_;
};

TEST_F(InstallerLaunchTest, TheCheckedInstallerRunsWithItsArguments) {
    platform::Process installer = Start();
    ASSERT_TRUE(installer.IsValid());
    EXPECT_EQ(installer.Wait(kChildBound).exitCode, 5);
    EXPECT_EQ(platform::testing::FileContent(record_).find("/wait\n") != std::string::npos, true);
}

// The path is taken over between the check and the start: the checked installer runs, not what now lies there.
TEST_F(InstallerLaunchTest, AnInstallerSwappedInAfterItsCheckIsNotWhatRuns) {
    const fs::path intruder = folder_ / "intruder";
    std::ofstream(intruder) << kScript;
    ::chmod(intruder.c_str(), 0755);
    int checks = 0;
    InstallCore::FileLocker::SetCheckedHookForTesting([&] {
        ++checks;
        fs::rename(intruder, Installer());
    });
    platform::Process installer = Start();
    ASSERT_TRUE(installer.IsValid());
    EXPECT_EQ(checks, 1);
    // The script would end with 9 and record nothing; the checked stand-in ends with 5 and records its start.
    EXPECT_EQ(installer.Wait(kChildBound).exitCode, 5);
    EXPECT_TRUE(fs::exists(record_));
    // The path itself now names the script (only its first line is shown, not a whole program on failure).
    EXPECT_EQ(platform::testing::FileContent(Installer()).substr(0, 9), "#!/bin/sh");
}

// What is not started: a missing installer, an unsigned one, one others may change, a link.
TEST_F(InstallerLaunchTest, AnInstallerThatIsMissingUnsignedWritableByOthersOrALinkIsNeverStarted) {
    struct Case {
        const char* what;
        void (*prepare)(const fs::path& installer);
        const char* logged;
    };
    const Case cases[] = {
        {"missing", [](const fs::path& installer) { fs::remove(installer); }, "Installer file missing: "},
        {"unsigned",
         [](const fs::path& installer) {
             fs::remove(installer);
             std::ofstream(installer) << kScript;
             ::chmod(installer.c_str(), 0755);
         },
         "Invalid (unsigned) installer: "},
        {"group-writable", [](const fs::path& installer) { ::chmod(installer.c_str(), 0775); },
         "Invalid (unsigned) installer: "},
        {"world-writable", [](const fs::path& installer) { ::chmod(installer.c_str(), 0757); },
         "Invalid (unsigned) installer: "},
        {"a link",
         [](const fs::path& installer) {
             fs::rename(installer, installer.parent_path() / "real");
             fs::create_symlink(installer.parent_path() / "real", installer);
         },
         "Invalid (unsigned) installer: "},
    };
    for (const Case& c : cases) {
        fs::remove_all(folder_);
        PlaceInstaller();
        c.prepare(Installer());
        platform::Process installer = Start();
        EXPECT_FALSE(installer.IsValid()) << c.what;
        EXPECT_FALSE(fs::exists(record_)) << c.what;
        EXPECT_THAT(log_.Messages(), ::testing::Contains(c.logged + Installer().string())) << c.what;
    }
}

}  // namespace
}  // namespace installer_launch_test
