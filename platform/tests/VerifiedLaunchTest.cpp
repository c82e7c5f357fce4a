/*
 * Checks that the program that runs is the very file a callback has looked at, even when its path
 * or folder is taken over in between. A launch opens the program, passes its descriptor to the
 * callback and starts it only on true; the reported step and error tell where it stopped. The
 * tests copy two helper programs into a test machine root: one ends with the code it is given, the
 * other prints what it finds and ends with 0. Exit code and output therefore show which one ran. A
 * test closes its own write end of a pipe before it reads the output.
 */
#include "platform/process/VerifiedLaunch.h"

#include "ProcessTestPrograms.h"
#include "platform/testing/FileInspection.h"
#include "platform/testing/TestMachineRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace platform {
namespace verified_launch_test {
namespace {

using testing::ReadAll;
using testing::TestPipe;
using testing::TestProgram;

// Given to each wait for a child, so that a hanging program does not hold up the tests without
// end.
constexpr auto kChildBound = std::chrono::seconds(30);

// Everything readable through `fd` from its start (what a check sees).
std::string DescriptorText(int fd) {
    std::string text;
    char buffer[65536];
    off_t at = 0;
    while (true) {
        // pread works with its own offset and leaves the descriptor's file position alone, so
        // looking at the file does not disturb the start that follows.
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        // An error ends the reading just like the end of the file. The text is then short and
        // fails the caller's comparison.
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

// Tests work on copies in their own root, so they can rename, replace and delete programs without
// touching the built ones.
class VerifiedLaunchTest : public ::testing::Test {
protected:
    std::filesystem::path Copy(const char* program, const char* name) {
        const auto path = root_.Path() / name;
        // The copy keeps the permissions of the built program and so stays executable.
        std::filesystem::copy_file(TestProgram(program), path, std::filesystem::copy_options::overwrite_existing);
        return path;
    }
    static VerifiedLaunchOptions WithArguments(std::vector<std::string> arguments) {
        VerifiedLaunchOptions options;
        options.process.arguments = std::move(arguments);
        options.waitTimeout = kChildBound;
        return options;
    }

    testing::TestMachineRoot root_;
};

struct ExitCase {
    const char* name;
    std::vector<std::string> arguments;
    std::int32_t code;
    // True when the code came over the exit-code channel, which carries all 32 bits. Otherwise it
    // comes from the child's exit status, which keeps only the low eight.
    bool fromChannel;
};

class VerifiedLaunchExit : public VerifiedLaunchTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(VerifiedLaunchExit, ReportsTheWholeExitCode) {
    const auto program = Copy("exit_with_code", "program");
    // No descriptor is -1, so the later comparison shows that the check was called and got an open
    // file.
    int checkedFd = -1;
    const VerifiedLaunchResult result = RunVerifiedProgram(program, WithArguments(GetParam().arguments), [&](int fd) {
        checkedFd = fd;
        return true;
    });
    ASSERT_EQ(result.failedStep, LaunchStep::None) << result.error.message();
    EXPECT_GE(checkedFd, 0);
    EXPECT_EQ(result.exit.exitCode, GetParam().code);
    EXPECT_EQ(result.exit.fromChannel, GetParam().fromChannel);
}

// Through the exit status alone 3010 would arrive as 194 and -1 as 255, so these two cases prove
// that the channel is used. The last case has no channel and shows the loss: 300 becomes 44.
INSTANTIATE_TEST_SUITE_P(Cases, VerifiedLaunchExit,
                         ::testing::Values(ExitCase{"Zero", {"0"}, 0, true},
                                           ExitCase{"WiderThanEightBits", {"3010"}, 3010, true},
                                           ExitCase{"AllBitsSet", {"-1"}, -1, true},
                                           ExitCase{"ForeignChildStatusOnly", {"--status-only", "300"}, 300 & 0xFF,
                                                    false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VerifiedLaunchTest, ProgramReplacedAfterTheCheckNeverRuns) {
    const auto program = Copy("exit_with_code", "program");
    const auto intruder = Copy("process_probe", "intruder");
    // Read before the launch, because afterwards the path holds the other program.
    const std::string original = testing::FileContent(program);
    std::string checked;
    TestPipe out;
    VerifiedLaunchOptions options = WithArguments({"7"});
    // The options carry only the number of the descriptor; the pipe object still owns it and has
    // to outlive the start.
    options.process.stdoutFd = out.write.Get();
    const VerifiedLaunchResult result = RunVerifiedProgram(program, options, [&](int fd) {
        checked = DescriptorText(fd);
        // The path is taken over between the check and the start.
        std::filesystem::rename(intruder, program);
        return true;
    });
    // A pipe reports its end only when all write ends are closed. With ours open, reading to the
    // end would never finish.
    out.write.Reset();
    ASSERT_EQ(result.failedStep, LaunchStep::None) << result.error.message();
    EXPECT_EQ(checked, original);
    // The probe would have printed its arguments and ended with 0; the checked program ends with 7 and prints
    // nothing.
    EXPECT_EQ(result.exit.exitCode, 7);
    EXPECT_EQ(ReadAll(out.read.Get()), "");
    // Makes sure the takeover really happened; without it the test would pass without having tried
    // anything.
    EXPECT_EQ(testing::FileContent(program), testing::FileContent(TestProgram("process_probe")));
}

TEST_F(VerifiedLaunchTest, RefusedProgramIsNotStarted) {
    const auto program = Copy("process_probe", "program");
    TestPipe out;
    VerifiedLaunchOptions options = WithArguments({});
    options.process.stdoutFd = out.write.Get();
    // The check refuses whatever the file holds, so the file itself gives no reason for the
    // failure.
    const VerifiedLaunchResult result = RunVerifiedProgram(program, options, [](int) { return false; });
    out.write.Reset();
    EXPECT_EQ(result.failedStep, LaunchStep::Check);
    EXPECT_EQ(result.error, std::errc::permission_denied);
    // When this program runs without arguments it prints at least one line about a descriptor, as
    // a later test relies on. No output therefore means that it did not start.
    EXPECT_EQ(ReadAll(out.read.Get()), "");
}

TEST_F(VerifiedLaunchTest, OpenRefusesLinksFoldersAndMissingFiles) {
    const auto program = Copy("exit_with_code", "program");
    const auto link = root_.Path() / "link";
    std::filesystem::create_symlink(program, link);
    bool checked = false;
    // The assignment is also the return value, so this check would allow the start, and a failure
    // can only come from elsewhere.
    const auto check = [&](int) { return checked = true; };

    struct Case {
        std::filesystem::path path;
        bool followLinks;
        LaunchStep step;
        std::errc error;
    };
    // A link is refused with the link-level error even though its target is a good program. An
    // empty path counts as a missing file.
    const Case cases[] = {{link, false, LaunchStep::Open, std::errc::too_many_symbolic_link_levels},
                          {root_.Path(), false, LaunchStep::Open, std::errc::is_a_directory},
                          {root_.Path() / "missing", false, LaunchStep::Open, std::errc::no_such_file_or_directory},
                          {std::filesystem::path(), false, LaunchStep::Open, std::errc::no_such_file_or_directory}};
    for (const Case& c : cases) {
        VerifiedLaunchOptions options = WithArguments({"1"});
        options.followLinks = c.followLinks;
        const VerifiedLaunchResult result = RunVerifiedProgram(c.path, options, check);
        EXPECT_EQ(result.failedStep, c.step) << c.path;
        EXPECT_EQ(result.error, c.error) << c.path;
    }
    // Opening comes before the check, so a path that cannot be opened must not reach the callback.
    EXPECT_FALSE(checked);

    VerifiedLaunchOptions follow = WithArguments({"4"});
    // The same link and the same check succeed once links may be followed, so the refusal above
    // was due to the link alone.
    follow.followLinks = true;
    const VerifiedLaunchResult followed = RunVerifiedProgram(link, follow, check);
    ASSERT_EQ(followed.failedStep, LaunchStep::None) << followed.error.message();
    EXPECT_EQ(followed.exit.exitCode, 4);
}

TEST_F(VerifiedLaunchTest, ChildHoldsNoDescriptorOfOursAfterExec) {
    const auto program = Copy("process_probe", "program");
    int leaked[2] = {-1, -1};
    // Plain pipe sets no close-on-exec flag, so both ends would reach the child unless the launch
    // keeps them back.
    ASSERT_EQ(::pipe(leaked), 0);  // inheritable on purpose
    const UniqueFd leakedRead(leaked[0]), leakedWrite(leaked[1]);
    TestPipe out;
    VerifiedLaunchOptions options = WithArguments({});
    options.process.stdoutFd = out.write.Get();
    const VerifiedLaunchResult result = RunVerifiedProgram(program, options, [](int) { return true; });
    out.write.Reset();
    ASSERT_EQ(result.failedStep, LaunchStep::None) << result.error.message();
    std::istringstream lines(ReadAll(out.read.Get()));
    int descriptors = 0;
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 compares only the start of the line; the program's other output is
        // skipped.
        if (line.rfind("fd=", 0) != 0) continue;
        ++descriptors;
        // Only the exit-code channel comes through, and the child's platform claims it close-on-exec.
        EXPECT_THAT(line, ::testing::EndsWith(" cloexec"));
    }
    // The leaked pipe would raise the count to 3. A count of 0 would mean that the channel is
    // missing and the loop above checked nothing.
    EXPECT_EQ(descriptors, 1);
}

TEST_F(VerifiedLaunchTest, ThroughAnOpenFolderTheFolderThatWasOpenedIsTheOneUsed) {
    const auto checkedFolder = root_.Path() / "checked";
    std::filesystem::create_directories(checkedFolder);
    std::filesystem::copy_file(TestProgram("exit_with_code"), checkedFolder / "program");
    // The descriptor stands for the folder itself and not for its name, so it still leads there
    // after the rename below.
    const UniqueFd folder(::open(checkedFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    // The folder's path is taken over after it was opened: a folder of the same name with another program.
    std::filesystem::rename(checkedFolder, root_.Path() / "moved");
    std::filesystem::create_directories(checkedFolder);
    std::filesystem::copy_file(TestProgram("process_probe"), checkedFolder / "program");
    // The link points to the right program in the opened folder, so being a link is the only
    // reason to refuse it.
    std::filesystem::create_symlink(root_.Path() / "moved" / "program", root_.Path() / "moved" / "link");

    struct Case {
        const char* name;
        LaunchStep step;
        std::errc error;
    };
    // The double dot would lead out of the opened folder and the empty name means the folder
    // itself; both are answered like a missing file.
    const Case cases[] = {{"program", LaunchStep::None, std::errc()},
                          {"link", LaunchStep::Open, std::errc::too_many_symbolic_link_levels},
                          {"missing", LaunchStep::Open, std::errc::no_such_file_or_directory},
                          {"..", LaunchStep::Open, std::errc::no_such_file_or_directory},
                          {"", LaunchStep::Open, std::errc::no_such_file_or_directory}};
    for (const Case& c : cases) {
        std::string checked;
        // Starts with a step that no case expects, so the comparison holds only if the call stores
        // its own.
        LaunchStep step = LaunchStep::Check;
        std::error_code error;
        VerifiedLaunchOptions options = WithArguments({"6"});
        // In the first case the full path passed along leads to the other program by now. The
        // folder descriptor and the name must decide which file is opened.
        Process child = StartVerifiedProgramAt(folder.Get(), c.name, checkedFolder / c.name, options,
                                               [&](int fd) {
                                                   checked = DescriptorText(fd);
                                                   return true;
                                               },
                                               step, error);
        EXPECT_EQ(step, c.step) << c.name;
        if (c.step != LaunchStep::None) {
            EXPECT_EQ(error, c.error) << c.name << ": " << error.message();
            EXPECT_FALSE(child.IsValid()) << c.name;
            // Still empty, so the check was not called for a name that could not be opened.
            EXPECT_EQ(checked, "") << c.name;
            continue;
        }
        ASSERT_TRUE(child.IsValid()) << c.name << ": " << error.message();
        // The probe now at the path would end with 0; the program of the opened folder ends with 6.
        EXPECT_EQ(child.Wait(kChildBound).exitCode, 6);
        // The check saw the same file that ran, not the one now at the path.
        EXPECT_EQ(checked, testing::FileContent(TestProgram("exit_with_code")));
    }
}

TEST_F(VerifiedLaunchTest, ChildEndedBySignalReportsOneHundredTwentyEightPlusTheSignal) {
    const auto program = Copy("exit_with_code", "program");
    TestPipe in;
    // The program waits for its input, and the write end stays open in the pipe object. It is
    // therefore still running when the signal is sent and cannot end with 0 first.
    VerifiedLaunchOptions options = WithArguments({"--after-stdin", "0"});
    options.process.stdinFd = in.read.Get();
    LaunchStep step = LaunchStep::None;
    std::error_code error;
    Process child = StartVerifiedProgram(program, options, [](int) { return true; }, step, error);
    ASSERT_TRUE(child.IsValid()) << error.message();
    EXPECT_TRUE(child.SendSignal(SIGTERM));
    const ProcessWaitResult end = child.Wait(kChildBound);
    EXPECT_EQ(end.signal, SIGTERM);
    // Follows the shell's way of reporting: SIGTERM is 15, so the code is 143.
    EXPECT_EQ(end.exitCode, 128 + SIGTERM);
}

TEST_F(VerifiedLaunchTest, RemovesTheProgramAfterTheRunOnlyWhileItIsTheFileThatRan) {
    const auto program = Copy("exit_with_code", "program");
    VerifiedLaunchOptions options = WithArguments({"0"});
    options.removeAfterRun = true;
    VerifiedLaunchResult result = RunVerifiedProgram(program, options, [](int) { return true; });
    ASSERT_EQ(result.failedStep, LaunchStep::None);
    EXPECT_FALSE(result.removalError);
    EXPECT_FALSE(std::filesystem::exists(program));

    // The first run removed the file, so the second part needs a new copy at the same path.
    Copy("exit_with_code", "program");
    const auto other = Copy("process_probe", "other");
    // The swap happens after the program was opened: the checked file runs, but the path now names
    // a different one.
    result = RunVerifiedProgram(program, options, [&](int) {
        std::filesystem::rename(other, program);
        return true;
    });
    ASSERT_EQ(result.failedStep, LaunchStep::None);
    // Only the removal reports an error, while the launch itself still counts as successful. The
    // file that took the path was not the one that ran, so it must stay.
    EXPECT_EQ(result.removalError, std::errc::file_exists);
    EXPECT_TRUE(std::filesystem::exists(program));
}

}  // namespace
}  // namespace verified_launch_test
}  // namespace platform
