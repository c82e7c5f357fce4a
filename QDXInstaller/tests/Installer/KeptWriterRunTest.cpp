#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "QDXInstaller/tests/Installer/InstallProgramSupport.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/Process.h"
#include "platform/trace/TraceSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

// `install` leaves its log writer on the machine at each start: whatever lies at the copy's name is replaced
// without waiting on it, and a keep it must refuse says why.
namespace kept_writer_run_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Generous, and well inside the test's own time-out, so that a run that waits on what lies at the writer's name
// fails the test and its machine root still goes.
constexpr auto kProgramTimeout = 25s * QDX_TEST_TIMEOUT_SCALE;
constexpr char kKeepRefused[] = "4 Couldn't keep the log session's writer on the machine. Error: ";

fs::path KeptWriter() { return platform::MachinePath(platform::MachinePlace::System32) / "qdx-trace-writer"; }

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void CopyProgram(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(to.c_str(), 0755), 0);
}

struct KeptCase {
    const char* label;
    std::function<void()> make;  // what lies at the copy's name, and its folder
    const char* refusal;         // what the refused keep's line says; empty: the writer is kept
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.label; }

const KeptCase kCases[] = {
    {"Nothing", [] {}, ""},
    {"Fifo", [] { ASSERT_EQ(::mkfifo(KeptWriter().c_str(), 0644), 0); }, ""},
    {"Folder",
     [] {
         fs::create_directories(KeptWriter() / "a" / "b");
         std::ofstream(KeptWriter() / "a" / "b" / "file") << "x";
     },
     ""},
    {"Device", [] { ASSERT_EQ(::mknod(KeptWriter().c_str(), S_IFCHR | 0644, ::makedev(1, 3)), 0); }, ""},
    {"Socket", [] { ASSERT_EQ(::mknod(KeptWriter().c_str(), S_IFSOCK | 0644, 0), 0); }, ""},
    // Replaced because its bytes differ; that only the writer itself runs is the start's check, tested with it.
    {"ASignedProgramWithOtherBytes",
     [] { CopyProgram(install_program_support::BuildBin() / "qdx-trace", KeptWriter()); }, ""},
    {"FolderOfAnotherUser",
     [] { ASSERT_EQ(::chown(KeptWriter().parent_path().c_str(), 65534, 65534), 0); },
     "is refused: Operation not permitted)"},
    {"StickyFolderOpenToAll",
     [] { ASSERT_EQ(::chmod(KeptWriter().parent_path().c_str(), 01777), 0); },
     "is refused: Operation not permitted)"},
};

class InstallKeptWriter : public ::testing::TestWithParam<KeptCase> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "only root keeps the writer on the machine";
        ASSERT_EQ(log_.StartResult(), platform::ERROR_SUCCESS);
        ASSERT_FALSE(install_program_support::BuildBin().empty()) << "QDX_BIN_DIR is not set";
        fs::create_directories(KeptWriter().parent_path());
        ASSERT_EQ(::chmod(KeptWriter().parent_path().c_str(), 0755), 0);
    }
    void TearDown() override { platform::trace::StopTraceSession(install_program_support::kInstallerLogSession); }

    InstallCore::testing::LoggedSession log_;
};

// The run's start is bounded whatever lies at the name; what may be replaced is replaced by the writer, and a
// folder others may change is refused with its cause in the log.
TEST_P(InstallKeptWriter, TheStartReplacesWhatItMayAndSaysWhyWhenItMayNot) {
    GetParam().make();
    // Media with no archives: the run ends right after its start, where the keep is.
    const fs::path media = log_.Root().Path() / "media";
    fs::create_directories(media);
    CopyProgram(install_program_support::BuildBin() / "install", media / "install");
    CopyProgram(install_program_support::BuildBin() / "qdx-trace-writer", media / "qdx-trace-writer");

    const install_program_support::ProgramOutput run = install_program_support::RunProgram(
        media / "install", {"/silent=2", "/offline"}, {{"QDX_MACHINE_ROOT", log_.Root().Path().string()}},
        kProgramTimeout, [](platform::Process&) {});
    if (run.result.status == platform::ProcessWaitStatus::Timeout) {
        const int release = ::open(KeptWriter().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (release >= 0) ::close(release);
        FAIL() << "the run waited on what lies at " << KeptWriter();
    }
    EXPECT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);

    std::vector<std::string> refusals;
    for (const auto& event : install_program_support::InstallerEvents(log_)) {
        const std::string line = std::to_string(event.level) + " " + event.message;
        if (line.starts_with(kKeepRefused)) refusals.push_back(line);
    }
    struct stat status {};
    if (std::string(GetParam().refusal).empty()) {
        EXPECT_THAT(refusals, ::testing::IsEmpty());
        ASSERT_EQ(::lstat(KeptWriter().c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0755u);
        EXPECT_EQ(ReadText(KeptWriter()), ReadText(install_program_support::BuildBin() / "qdx-trace-writer"));
    } else {
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_THAT(refusals[0], HasSubstr("(the folder " + KeptWriter().parent_path().string() + " "));
        EXPECT_THAT(refusals[0], HasSubstr(GetParam().refusal));
        EXPECT_NE(::lstat(KeptWriter().c_str(), &status), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(AtTheName, InstallKeptWriter, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kept_writer_run_test
