// `install` on a machine whose disk is full: the single-instance step still ends as the installer's own codes say,
// but what is logged and said on the console is the full disk, never another installer or a planted link. The
// machine root is a small file system of its own (a tmpfs that this test mounts, so it runs as root), filled to its
// last byte or its last inode before the run; the test's log session writes to a second, roomy one inside it.
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "QDXInstaller/src/Flows/ResultCodes.h"
#include "QDXInstaller/tests/Installer/InstallProgramSupport.h"
#include "platform/testing/SmallFileSystem.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/tests/TraceTestSupport.h"
#include "platform/trace/TraceSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace full_disk_run_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kProgramTimeout = 60s;
constexpr wchar_t kSessionName[] = L"full disk log";

struct InstallRun {
    platform::ProcessWaitResult result;
    std::string console;
    std::vector<std::string> lines;  // "<level> <message>" of what `install` logged, in order
};

class FullDiskRun : public ::testing::Test {
protected:
    // Mounts the small file system (with `options`) at `place` of the machine root, the whole root when empty, and
    // the log's file system inside the root, and starts the session that records what `install` logs. Skips where
    // this process may not mount.
    void Prepare(const std::string& options, const fs::path& place = {}) {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        ASSERT_FALSE(install_program_support::BuildBin().empty()) << "QDX_BIN_DIR is not set";
        if (!place.empty()) {
            fs::create_directories(root_.Path() / place);
            // The folders above it as `install` makes them: root's, open to all.
            for (fs::path folder = place; !folder.empty(); folder = folder.parent_path()) {
                fs::permissions(root_.Path() / folder, fs::perms(0755));
            }
        }
        machine_.emplace(root_.Path() / place, options + (place.empty() ? ",mode=0755" : ""));
        if (!machine_->Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(machine_->Error());
        ASSERT_TRUE(fs::create_directory(root_.Path() / "log"));
        logs_.emplace(root_.Path() / "log", "size=16m,mode=0755");
        ASSERT_TRUE(logs_->Mounted()) << std::strerror(logs_->Error());
        session_.emplace(kSessionName, root_.Path() / "log/log.etl");
        ASSERT_EQ(session_->Result(), platform::ERROR_SUCCESS);
        const auto control = platform::trace::GuidFromString(InstallCore::testing::kProductControlGuid);
        ASSERT_TRUE(control.has_value());
        session_->Enable(*control, 6, 0);
    }

    InstallRun RunInstall() {
        install_program_support::ProgramOutput output = install_program_support::RunProgram(
            install_program_support::BuildBin() / "install", {"/silent=1"},
            {{"QDX_MACHINE_ROOT", root_.Path().string()}}, kProgramTimeout);
        InstallRun run{output.result, std::move(output.err), {}};
        std::cout << "console of the run:\n" << run.console;
        EXPECT_EQ(platform::trace::FlushTraceSession(kSessionName), platform::ERROR_SUCCESS);
        for (const auto& record : platform::trace::testing::ReadAllRecords(root_.Path() / "log/log.etl")) {
            etw_logging::v1::log_event event;
            if (etw_logging::v1::decode_log_event(record, event) && event.process_file_name == "install") {
                run.lines.push_back(std::to_string(event.level) + " " + event.message);
            }
        }
        return run;
    }

    // Declared so that the session ends before its file system goes, and both file systems before the root.
    platform::testing::TestMachineRoot root_;
    std::optional<platform::testing::SmallFileSystem> machine_;
    std::optional<platform::testing::SmallFileSystem> logs_;
    std::optional<platform::trace::testing::ScopedSession> session_;
};

// No byte left (folders and empty files can still be made): the single-instance object cannot be written, which
// ends the run with 301 as every failure to make it does; the log names the full disk's error 112, and so does the
// console, since the run's own log session could not start either.
TEST_F(FullDiskRun, NoByteLeftLogsTheFullDiskAndSaysItOnTheConsole) {
    ASSERT_NO_FATAL_FAILURE(Prepare("size=2m"));
    if (IsSkipped()) return;
    ASSERT_TRUE(platform::testing::SmallFileSystem::FillBytes(root_.Path() / "filler"));

    const InstallRun run = RunInstall();
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished) << run.console;
    EXPECT_EQ(run.result.exitCode, Installer::kResultInstallerAlreadyRunning) << run.console;
    EXPECT_THAT(run.lines, Contains(std::string("4 Failed to create mutex. Error: 112"))) << run.console;
    EXPECT_THAT(run.console, HasSubstr("Logging is off: the log session did not start: the disk is full (error 112)"));
    EXPECT_THAT(run.console,
                HasSubstr("The installer's single-instance lock could not be made: the disk is full (error 112)."));
    EXPECT_THAT(run.console, Not(HasSubstr("writer program was refused")));
}

// No inode left: the session's runtime folder cannot be made, which ends the run with the installer's general
// failure; what it says is the full disk, not a refused link.
TEST_F(FullDiskRun, NoInodeLeftSaysTheRuntimeFolderCannotBeMadeOnAFullDisk) {
    ASSERT_NO_FATAL_FAILURE(Prepare("size=8m,nr_inodes=256"));
    if (IsSkipped()) return;
    ASSERT_TRUE(platform::testing::SmallFileSystem::FillInodes(root_.Path()));

    const InstallRun run = RunInstall();
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished) << run.console;
    EXPECT_EQ(run.result.exitCode, Installer::kResultInstallerGeneralFailure) << run.console;
    EXPECT_THAT(run.console, HasSubstr("The installer cannot run: its runtime folder below " +
                                       (root_.Path() / "run/qdx").string() + " cannot be made"));
    EXPECT_THAT(run.console, HasSubstr("the disk is full."));
    EXPECT_THAT(run.console, HasSubstr("Logging is off: the log folder " +
                                       (root_.Path() / "var/lib/Corvane/qdx/log").string() +
                                       " cannot be made: the disk is full"));
    EXPECT_THAT(run.console, Not(HasSubstr("symbolic link")));
    EXPECT_THAT(run.lines, Contains(::testing::StartsWith("4 Couldn't use the runtime folder below ")));
}

// The installer's temporary folder has one inode left: the first of the run's own folders is made under its staging
// name but gets no owner lock, and the second cannot be made at all. Each line says what happened in words, as the
// system's message for the full disk, never as a bare error number.
TEST_F(FullDiskRun, TheInstallersFoldersOnAFullDiskAreLoggedWithTheErrorsText) {
    ASSERT_NO_FATAL_FAILURE(Prepare("size=1m,nr_inodes=16,mode=0711", "run/qdx/tmp"));
    if (IsSkipped()) return;
    const fs::path temp = root_.Path() / "run/qdx/tmp";
    ASSERT_TRUE(platform::testing::SmallFileSystem::FillInodes(temp));
    ASSERT_TRUE(fs::remove(temp / "inode-0"));

    const InstallRun run = RunInstall();
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished) << run.console;
    const std::string full = std::strerror(ENOSPC);
    EXPECT_THAT(run.lines, Contains(AllOf(StartsWith("4 Failed to take the owner lock of installer folder .qdxc"),
                                          EndsWith(".new. Error: " + full))))
        << run.console;
    EXPECT_THAT(run.lines, Contains(AllOf(StartsWith("4 Failed to create directory. Error: " + full + ", path: " +
                                                     temp.string() + "/.qdxc"),
                                          EndsWith(".new"))))
        << run.console;
    EXPECT_THAT(run.lines, Not(Contains(HasSubstr("Error: 28")))) << run.console;
}

}  // namespace
}  // namespace full_disk_run_test
