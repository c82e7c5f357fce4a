#include "InstallCore/tests/Utility/Registry/RegistryTestSupport.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/Process.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/trace/DebugOutput.h"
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

// The setup program carries no log writer beside it: it runs the one the installer kept on the machine, and only
// when that copy is the writer, in a folder root alone may change.
namespace setup_kept_writer_test {
namespace {

namespace fs = std::filesystem;

// Generous, and well inside the test's own time-out, so that a setup that waits on what lies at the writer's name
// fails the test and its machine root still goes.
constexpr std::chrono::milliseconds kProgramTimeout{25000 * QDX_TEST_TIMEOUT_SCALE};
constexpr int kMigrationDataMissing = 105;  // the setup's code for a run that ends right after its session start

const fs::path kWriter = QDX_TRACE_WRITER_PROGRAM;
const fs::path kLogReader = QDX_TRACE_PROGRAM;

fs::path KeptWriter() { return platform::MachinePath(platform::MachinePlace::System32) / "qdx-trace-writer"; }

void CopyProgram(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(to.c_str(), 0755), 0);
}

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct KeptCase {
    const char* label;
    std::function<void()> make;  // what lies at the kept writer's name, and its folder
    const char* refusal;         // what the setup's debugger line says; empty: the session starts
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.label; }

const KeptCase kCases[] = {
    {"TheWriter", [] { CopyProgram(kWriter, KeptWriter()); }, ""},
    {"Fifo", [] { ASSERT_EQ(::mkfifo(KeptWriter().c_str(), 0644), 0); }, "is a FIFO"},
    {"Folder", [] { fs::create_directories(KeptWriter() / "inside"); }, "is a folder"},
    {"Device", [] { ASSERT_EQ(::mknod(KeptWriter().c_str(), S_IFCHR | 0644, ::makedev(1, 3)), 0); }, "is a device"},
    {"Socket", [] { ASSERT_EQ(::mknod(KeptWriter().c_str(), S_IFSOCK | 0644, 0), 0); }, "is a socket"},
    {"TheLogReader", [] { CopyProgram(kLogReader, KeptWriter()); }, "it is not the writer but qdx-trace"},
    {"FolderOfAnotherUser",
     [] {
         CopyProgram(kWriter, KeptWriter());
         ASSERT_EQ(::chown(KeptWriter().parent_path().c_str(), 65534, 65534), 0);
     },
     "is refused"},
    {"StickyFolderOpenToAll",
     [] {
         CopyProgram(kWriter, KeptWriter());
         ASSERT_EQ(::chmod(KeptWriter().parent_path().c_str(), 01777), 0);
     },
     "is refused"},
};

class SetupKeptWriter : public ::testing::TestWithParam<KeptCase> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the kept writer is root's";
        setup_ = root_.Path() / "download" / "QDXSetup";
        fs::create_directories(setup_.parent_path());
        CopyProgram(fs::path(QDX_SETUP_TEST_BIN_DIR) / "QDXSetup-standin", setup_);
        fs::create_directories(KeptWriter().parent_path());
        ASSERT_EQ(::chmod(KeptWriter().parent_path().c_str(), 0755), 0);
        // The product is on the machine: only then does the setup start the log session.
        registry_test::WriteRaw(L"SOFTWARE\\Corvane\\qdx", L"version", platform::REG_SZ,
                                registry_test::Utf16Sz(u"25.1.0.1"));
    }

    platform::testing::TestMachineRoot root_;
    fs::path setup_;
};

// Whatever lies at the name, the setup's start is bounded and runs nothing refused; the refusal names its cause
// in the setup's debugger lines.
TEST_P(SetupKeptWriter, RunsOnlyTheWriterFromAFolderRootAloneMayChange) {
    GetParam().make();
    const fs::path debugLines = root_.Path() / "debug.txt";
    platform::ProcessOptions options;
    options.arguments = {"/migration", "/wait"};
    options.environment.push_back({platform::kDebugOutputVariable, debugLines.string()});
    std::error_code error;
    platform::Process setup = platform::Process::Start(setup_, options, error);
    ASSERT_TRUE(setup.IsValid()) << error.message();
    const platform::ProcessWaitResult result = setup.Wait(kProgramTimeout);
    if (result.status == platform::ProcessWaitStatus::Timeout) {
        setup.Terminate();
        const int release = ::open(KeptWriter().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (release >= 0) ::close(release);
        FAIL() << "the setup waited on what lies at " << KeptWriter();
    }
    EXPECT_EQ(result.exitCode, kMigrationDataMissing);

    const std::vector<platform::trace::TraceSessionInfo> sessions = platform::trace::ListTraceSessions();
    const std::string said = ReadText(debugLines);
    if (std::string(GetParam().refusal).empty()) {
        ASSERT_EQ(sessions.size(), 1u) << said;
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(sessions[0].writerProcessId) + "/exe"), KeptWriter());
    } else {
        EXPECT_TRUE(sessions.empty());
        EXPECT_THAT(said, ::testing::HasSubstr("[InstallCore] the log session's writer program was refused: "));
        EXPECT_THAT(said, ::testing::HasSubstr(GetParam().refusal));
    }
}

INSTANTIATE_TEST_SUITE_P(AtTheName, SetupKeptWriter, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace setup_kept_writer_test
