#include "platform/process/Process.h"
#include "platform/testing/OutsideVictim.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace setup_program_test {
namespace {

namespace fs = std::filesystem;

// Generous: only a hung program reaches it.
constexpr std::chrono::milliseconds kProgramTimeout{60000};

// The stand-in setups are built beside the test program.
fs::path TestProgram(const char* name) { return fs::path(QDX_SETUP_TEST_BIN_DIR) / name; }

// Empty lines are kept as empty strings, which lets an empty argument show up in the record. A
// missing file gives an empty list.
std::vector<std::string> ReadLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The names in a folder, sorted.
std::vector<std::string> FolderNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // The error code keeps a missing folder from throwing; the list is then empty and the
    // comparison in the test fails with a readable message.
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<char> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const std::vector<char>& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // program must not be open for writing when it is started, or Linux refuses to run it.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    fs::permissions(path, fs::perms(0755));
}

// Owns both ends of a pipe. A closed end is set back to -1, so a test may close it early and the
// destructor does not close that number again.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2] = {-1, -1};
        // Close-on-exec keeps a started program from inheriting ends it was not given. A stray
        // copy of a write end would hold back the end of file that the reader waits for.
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            read = ends[0];
            write = ends[1];
        }
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    void CloseRead() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void CloseWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    // Blocks until the line arrives or the writer is gone.
    std::string ReadLine() {
        std::string line;
        char c = 0;
        while (true) {
            const ssize_t got = ::read(read, &c, 1);
            // A signal may interrupt the read before any byte arrives; that is neither an end nor
            // an error, so it is tried again.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0 || c == '\n') return line;
            line.push_back(c);
        }
    }
};

class SetupProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin_ = TestProgram("QDXSetup-standin");
        ASSERT_TRUE(fs::exists(standin_)) << standin_;
        record_ = root_.Path() / "record.txt";
        programData_ = root_.Path() / "var" / "lib";
    }

    // When the start fails, started stays false and result keeps its defaults, so the result means
    // something only after a successful start.
    struct Run {
        platform::ProcessWaitResult result;
        bool started = false;
    };

    // Returns once the setup itself has ended, which without /wait can be before the installer
    // has. The arguments replace those in options, while the environment entries are added to the
    // caller's, so a test can pass its own variables and descriptors.
    Run Start(const fs::path& program, const std::vector<std::string>& arguments, std::int32_t installerCode,
              platform::ProcessOptions options = {}) {
        options.arguments = arguments;
        options.environment.push_back({"QDX_STANDIN_RECORD", record_.string()});
        options.environment.push_back({"QDX_STANDIN_EXIT_CODE", std::to_string(installerCode)});
        std::error_code error;
        platform::Process child = platform::Process::Start(program, options, error);
        Run run;
        run.started = child.IsValid();
        EXPECT_TRUE(run.started) << program << ": " << error.message();
        if (run.started) run.result = child.Wait(kProgramTimeout);
        return run;
    }

    // The stand-in's arguments, without its own path and the listing of its folder.
    std::vector<std::string> RecordedArguments() const {
        std::vector<std::string> lines = ReadLines(record_);
        std::vector<std::string> arguments;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            if (lines[i].rfind("beside: ", 0) != 0) arguments.push_back(lines[i]);
        }
        return arguments;
    }

    // Compares the whole line, so a file in a subfolder is asked for by its relative path, as in
    // "data/readme.txt".
    bool RecordedBeside(const std::string& name) const {
        const std::vector<std::string> lines = ReadLines(record_);
        return std::find(lines.begin(), lines.end(), "beside: " + name) != lines.end();
    }

    // A copy of a setup program under another name (its file name carries the tokens).
    fs::path CopyAs(const fs::path& program, const std::string& name) {
        const fs::path folder = root_.Path() / "download";
        fs::create_directories(folder);
        fs::copy_file(program, folder / name, fs::copy_options::overwrite_existing);
        return folder / name;
    }

    std::vector<std::string> ProgramDataEntries() const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(programData_, error)) {
            const std::string name = entry.path().filename().string();
            // Matches the prefix alone, so other entries under ProgramData do not disturb the
            // tests. A folder that does not exist also gives an empty list.
            if (name.rfind("QDXInstallerTemp", 0) == 0) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // GoogleTest builds a new fixture for each test, so each starts with a new root; that is why
    // the tests can expect the number 1 in QDXInstallerTemp1.
    platform::testing::TestMachineRoot root_;
    fs::path standin_;
    fs::path record_;
    fs::path programData_;
};

struct CodeCase {
    std::int32_t installerCode;
    std::int32_t setupCode;
};

// The base fixture derives from the plain Test class, so the parameter comes in through the
// separate interface.
class SetupProgramCodes : public SetupProgramTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(SetupProgramCodes, AfterAWaitTheInstallersCodeFollowsTheRangeRules) {
    const CodeCase& c = GetParam();
    const Run run = Start(standin_, {"/wait"}, c.installerCode);
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, c.setupCode);
    // A POSIX exit status keeps eight bits, so 302 would arrive as 46. The full code has to come
    // by the channel, and this makes sure it did.
    EXPECT_TRUE(run.result.fromChannel);
    const std::vector<std::string> lines = ReadLines(record_);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(fs::path(lines[0]), programData_ / "QDXInstallerTemp1" / "install");
    EXPECT_EQ(RecordedArguments(), std::vector<std::string>{"/wait"});
    EXPECT_TRUE(RecordedBeside("data/readme.txt"));
    EXPECT_TRUE(RecordedBeside("QDXInstaller.CAB"));
    // The folder is gone after a completed wait.
    EXPECT_TRUE(ProgramDataEntries().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SetupProgramCodes,
                         ::testing::Values(CodeCase{0, 0}, CodeCase{1, 1}, CodeCase{302, 302}, CodeCase{602, 602},
                                           CodeCase{-1, -1}, CodeCase{10000, 10000}, CodeCase{20000, 102},
                                           CodeCase{-2, 102}));

// The file name's pairs become /name=value arguments placed after the caller's own, and the
// extension does not end up in the last value.
TEST_F(SetupProgramTest, TokensOfTheFileNameFollowTheOwnArguments) {
    const fs::path copy = CopyAs(standin_, "QDXSetup_affid_123_culture_de-DE.run");
    const Run run = Start(copy, {"/silent", "/wait"}, 0);
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(RecordedArguments(),
              (std::vector<std::string>{"/silent", "/wait", "/affid=123", "/culture=de-DE"}));
}

// The semicolon makes the whole affid pair disappear instead of being cut to "1", and the culture
// pair after it still arrives.
TEST_F(SetupProgramTest, ATokenWithOtherCharactersIsDropped) {
    const fs::path copy = CopyAs(standin_, "QDXSetup_affid_1;x_culture_fr-FR.bin");
    const Run run = Start(copy, {"/wait"}, 0);
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(RecordedArguments(), (std::vector<std::string>{"/wait", "/culture=fr-FR"}));
}

// Blanks, a quote, an empty string and leading backslashes are the values that joining and
// splitting a command line would damage. "/Wait" is passed on with its capital although it does
// not count as the wait switch.
TEST_F(SetupProgramTest, EachArgumentArrivesWhole) {
    const std::vector<std::string> arguments = {"/wait", "/name=a b", "x\"y", "", "\\\\server\\share", "/Wait"};
    const Run run = Start(standin_, arguments, 0);
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(RecordedArguments(), arguments);
}

TEST_F(SetupProgramTest, WithoutWaitItReturnsAtOnceAndLeavesTheFolder) {
    Pipe input;
    Pipe output;
    platform::ProcessOptions options;
    options.stdinFd = input.read;
    options.stdoutFd = output.write;
    options.environment.push_back({"QDX_STANDIN_WAIT_FOR_INPUT", "1"});
    const Run run = Start(standin_, {}, 0, options);
    // The test drops its copies of the ends the programs use. With the write end still open here,
    // ReadLine would block forever if the installer died without a word.
    output.CloseWrite();
    input.CloseRead();
    EXPECT_EQ(run.result.exitCode, 0);
    // The installer is still running (it waits for its input) and runs from the folder.
    EXPECT_EQ(output.ReadLine(), "recorded");
    // The record is read only after the "recorded" line, since the setup's return says nothing
    // about how far the installer has come.
    EXPECT_TRUE(RecordedArguments().empty());
    EXPECT_EQ(ProgramDataEntries(), std::vector<std::string>{"QDXInstallerTemp1"});
    EXPECT_TRUE(fs::exists(programData_ / "QDXInstallerTemp1" / "install"));
    // Closing the last write end gives the installer an end of file, which releases it from its
    // wait.
    input.CloseWrite();
}

TEST_F(SetupProgramTest, AWaitThatTimesOutReturns103AndLeavesTheFolder) {
    Pipe input;
    Pipe output;
    platform::ProcessOptions options;
    options.stdinFd = input.read;
    options.stdoutFd = output.write;
    options.environment.push_back({"QDX_STANDIN_WAIT_FOR_INPUT", "1"});
    // The installer is held on its input, so the 50 ms limit is sure to run out however fast the
    // machine is.
    const Run run = Start(standin_, {"/wait=50"}, 0, options);
    output.CloseWrite();
    input.CloseRead();
    EXPECT_EQ(run.result.exitCode, 103);
    EXPECT_EQ(ProgramDataEntries(), std::vector<std::string>{"QDXInstallerTemp1"});
    input.CloseWrite();
    // The 50 ms may end before the installer has written its record. Blocking here keeps the
    // machine root in place until it has.
    EXPECT_EQ(output.ReadLine(), "recorded");
}

TEST_F(SetupProgramTest, OneChangedByteOfTheEmbeddedCabinetIsRefused) {
    std::vector<char> program = ReadBytes(standin_);
    const std::vector<char> cabinet = ReadBytes(QDX_SETUP_STANDIN_CAB);
    ASSERT_GT(cabinet.size(), 4096u);
    // The first 4096 bytes are enough to find where the cabinet starts inside the program; the
    // size check above keeps that range valid.
    const auto found = std::search(program.begin(), program.end(), cabinet.begin(), cabinet.begin() + 4096);
    ASSERT_NE(found, program.end());
    // Flips one bit halfway through the cabinet and leaves its length alone, so the refusal cannot
    // come from a short or shifted payload.
    found[static_cast<std::ptrdiff_t>(cabinet.size() / 2)] ^= 0x01;
    const fs::path copy = root_.Path() / "download" / "QDXSetup";
    fs::create_directories(copy.parent_path());
    WriteBytes(copy, program);
    const Run run = Start(copy, {"/wait"}, 0);
    EXPECT_EQ(run.result.exitCode, 101);
    EXPECT_FALSE(fs::exists(record_));
    // The folder stays as the extractor left it: the written cabinet alone, nothing expanded.
    EXPECT_EQ(FolderNames(programData_ / "QDXInstallerTemp1"), std::vector<std::string>{"QDXInstaller.CAB"});
    // The full size shows that the cabinet was written out whole before it was refused.
    EXPECT_EQ(ReadBytes(programData_ / "QDXInstallerTemp1" / "QDXInstaller.CAB").size(), cabinet.size());
}

TEST_F(SetupProgramTest, AnUnsignedPayloadIsNeverExpanded) {
    const Run run = Start(TestProgram("QDXSetup-standin-unsigned"), {"/wait"}, 0);
    EXPECT_EQ(run.result.exitCode, 101);
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_EQ(FolderNames(programData_ / "QDXInstallerTemp1"), std::vector<std::string>{"QDXInstaller.CAB"});
}

// Unlike a refused cabinet, which gives 101 and leaves its folder, an altered installer gives 102
// and its folder is removed.
TEST_F(SetupProgramTest, AnAlteredInstallerIsNotStarted) {
    const Run run = Start(TestProgram("QDXSetup-tampered"), {"/wait"}, 0);
    EXPECT_EQ(run.result.exitCode, 102);
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_TRUE(ProgramDataEntries().empty());
}

TEST_F(SetupProgramTest, APlantedLinkAtTheNextFolderIsSkipped) {
    const fs::path outside = root_.Path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(programData_);
    fs::create_directory_symlink(outside, programData_ / "QDXInstallerTemp1");
    // Code 7 is neither success nor one of the setup's own codes checked here, so getting it back
    // shows that the installer ran.
    const Run run = Start(standin_, {"/wait"}, 7);
    EXPECT_EQ(run.result.exitCode, 7);
    const std::vector<std::string> lines = ReadLines(record_);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(fs::path(lines[0]), programData_ / "QDXInstallerTemp2" / "install");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(programData_ / "QDXInstallerTemp1"));
    // The setup's own QDXInstallerTemp2 is gone after the wait, and the planted link is neither
    // followed nor deleted.
    EXPECT_EQ(ProgramDataEntries(), std::vector<std::string>{"QDXInstallerTemp1"});
}

// A link planted on the way to the maker's folder under ProgramData (the machine's "var" folder leads outside the
// root, where a "lib/Corvane" link stands) is never walked through at start: the link it would reach stays, and the
// setup ends as it does when ProgramData cannot be used.
TEST_F(SetupProgramTest, ALinkOnTheWayToTheMakersFolderRemovesNothingOutside) {
    const platform::testing::OutsideVictim victim("lib/Corvane");
    // The real folder has to go first, because a link cannot be made at a name that is taken.
    fs::remove_all(root_.Path() / "var");
    fs::create_directory_symlink(victim.Folder(), root_.Path() / "var");

    const Run run = Start(standin_, {"/wait"}, 0);
    EXPECT_EQ(run.result.exitCode, 101);
    EXPECT_TRUE(victim.Untouched()) << victim.Listing();
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(SetupProgramTest, MigrationWithoutItsFileStopsBeforeAnythingIsWritten) {
    // The copy gets a folder of its own, with no pending-merge.dat beside it. The 105 comes before
    // any QDXInstallerTemp folder is made.
    const fs::path copy = CopyAs(standin_, "QDXSetup");
    const Run run = Start(copy, {"/migration", "/wait"}, 0);
    EXPECT_EQ(run.result.exitCode, 105);
    EXPECT_TRUE(ProgramDataEntries().empty());
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(SetupProgramTest, MigrationFileIsCopiedBesideTheInstaller) {
    const fs::path copy = CopyAs(standin_, "QDXSetup");
    // The setup looks for this file beside its own program, hence the copy's parent folder. The
    // temporary stream closes at the end of the statement, so the file is complete before the
    // start.
    std::ofstream(copy.parent_path() / "pending-merge.dat") << "settings";
    const Run run = Start(copy, {"/migration", "/wait"}, 0);
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_TRUE(RecordedBeside("pending-merge.dat"));
    EXPECT_EQ(RecordedArguments(), (std::vector<std::string>{"/migration", "/wait"}));
}

}  // namespace
}  // namespace setup_program_test
