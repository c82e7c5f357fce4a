/*
 * Runs the process helpers against real child processes and compares what they report with facts
 * the tests set up themselves. The children are started with known arguments; the helpers then
 * have to find them again by image path, process id and command line, without the test's own
 * process object. Where a refusal matters, a LoggedSession is made before the call so that its
 * captured messages can be checked afterwards. The token tests start no child: they ask for an
 * integrity level and look at the handle or at the logged error.
 */
#include "InstallCore/src/Utility/Process/CurrentProcess.h"
#include "InstallCore/src/Utility/Process/ProcessWait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/process/Process.h"
#include "platform/process/ProcessInfo.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/testing/LoadedProgram.h"
#include "platform/text/TextEncoding.h"

namespace {

using InstallCore::testing::LoggedSession;
using ::testing::Contains;

// The helpers take wide text, while the native form of a path is bytes here; the bytes are read as
// UTF-8.
std::wstring Wide(const std::filesystem::path& path) { return platform::Utf8ToWide(path.native()); }

// A child that waits for ever (until the test ends it): tail -f /dev/null.
struct Follower {
    // A failed start is recorded without ending the test, since a constructor cannot use the
    // ASSERT macros, so tests check process.IsValid() next. The wait for the loaded program
    // matters because a forked child shows its parent's image and command line until it has
    // executed the new program.
    explicit Follower(const std::filesystem::path& program, std::vector<std::string> arguments = {"-f", "/dev/null"}) {
        platform::ProcessOptions options;
        options.arguments = std::move(arguments);
        std::error_code error;
        process = platform::Process::Start(program, options, error);
        EXPECT_FALSE(error) << error.message();
        if (process.IsValid()) {
            EXPECT_TRUE(platform::testing::WaitForLoadedProgram(process.Id()));
        }
    }
    // The order counts: tail -f does not end by itself, so waiting before terminating would block
    // the test. The wait also collects the ended child.
    ~Follower() {
        process.Terminate();
        process.Wait();
    }
    platform::Process process;
};

// Links are resolved because the tests compare this path with the image of the running child.
// canonical throws when the file does not exist, so tail must be present before the first test
// starts.
const std::filesystem::path kTail = std::filesystem::canonical("/usr/bin/tail");

TEST(CurrentProcess, DirectoryIsTheCanonicalFolderWithSeparator) {
    const std::wstring folder = get_process_directory();
    const auto expected = std::filesystem::canonical(platform::CurrentExecutablePath()).parent_path();
    EXPECT_EQ(folder, Wide(expected) + L"/");
    EXPECT_EQ(get_process_directory(), folder);  // computed once
}

// The starting text shows that the call replaces the content and does not append to it.
TEST(CurrentProcess, FileNameOfTheRunningProgram) {
    std::wstring name = L"unchanged";
    get_process_file_name(name);
    EXPECT_EQ(name, Wide(platform::CurrentExecutablePath().filename()));
}

// One expected argument text against a fixed child. The name becomes part of the test name, so it
// is limited to letters, digits and underscores.
struct MatchCase {
    const char* name;
    const wchar_t* expected;
    bool matches;
};

class ProcessMatching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ProcessMatching, ArgumentsInAnyOrderButNoneMissingOrLeftOver) {
    // tail cannot open /a=1 and /b=2 but goes on following /dev/null, so the child stays alive
    // with four arguments to compare.
    Follower child(kTail, {"/a=1", "/b=2", "-f", "/dev/null"});
    ASSERT_TRUE(child.process.IsValid());
    EXPECT_EQ(InstallCore::IsMatchingProcess(Wide(kTail), child.process.Id(), GetParam().expected),
              GetParam().matches);
}

// Arguments pair up one to one. Quotes are taken off before comparing, so "/a=1" in quotes equals
// the bare form. With three expected, the child's /a=1 is left over; with five, /c finds no
// partner; both fail, as does a difference in case alone.
INSTANTIATE_TEST_SUITE_P(Table, ProcessMatching,
                         ::testing::Values(MatchCase{"same_order", L"/a=1 /b=2 -f /dev/null", true},
                                           MatchCase{"other_order", L"/dev/null -f /b=2 /a=1", true},
                                           MatchCase{"quoted_same_text", L"\"/a=1\" /b=2 -f /dev/null", true},
                                           MatchCase{"one_missing_leaves_two", L"/b=2 -f /dev/null", false},
                                           MatchCase{"extra_expected", L"/a=1 /b=2 -f /dev/null /c", false},
                                           MatchCase{"case_differs", L"/A=1 /b=2 -f /dev/null", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The copy has the same file name and arguments as the system's tail, so the folder alone decides.
// The second check shows that the refusal came from the path and not from the arguments.
TEST(ProcessMatching, SameFileNameInAnotherFolderDoesNotMatch) {
    LoggedSession session;
    const auto copy = session.Root().Path() / "tail";
    std::filesystem::copy_file(kTail, copy);
    Follower child(copy);
    ASSERT_TRUE(child.process.IsValid());
    EXPECT_FALSE(InstallCore::IsMatchingProcess(Wide(kTail), child.process.Id(), L"-f /dev/null"));
    EXPECT_TRUE(InstallCore::IsMatchingProcess(Wide(copy), child.process.Id(), L"-f /dev/null"));
}

TEST(ProcessMatching, ImageAndCommandLineOfAnotherProcess) {
    Follower child(kTail, {"-f", "/dev/null", "two words"});
    std::wstring image;
    std::wstring commandLine;
    ASSERT_EQ(InstallCore::GetProcessImageAndCommandLine(child.process.Id(), image, commandLine), 0u);
    EXPECT_EQ(image, Wide(kTail));
    // The line is put together from the image path and the arguments, with quotes just around the
    // one that contains a space.
    EXPECT_EQ(commandLine, Wide(kTail) + L" -f /dev/null \"two words\"");
}

TEST(ProcessMatching, GoneProcessIsAnErrorNotAMatch) {
    LoggedSession session;
    std::wstring image = L"x";
    std::wstring commandLine = L"y";
    // The id is 2147483632, far above the largest process id Linux hands out (4194304), so no
    // process can have it. The image text must survive the failure.
    EXPECT_NE(InstallCore::GetProcessImageAndCommandLine(0x7FFFFFF0u, image, commandLine), 0u);
    EXPECT_EQ(image, L"x");
    EXPECT_FALSE(InstallCore::IsMatchingProcess(Wide(kTail), 0x7FFFFFF0u, L""));
    EXPECT_THAT(session.Messages(), Contains(::testing::HasSubstr("Failed to get process command line. Error: ")));
}

TEST(WaitForRunningProcess, WaitsForTheMatchingChildAndTakesItsExitCode) {
    LoggedSession session;
    const auto shell = std::filesystem::canonical("/bin/sh");
    // A unique script text keeps other shells on the machine from matching.
    const std::string script = "sleep 0.3; exit 7 # " + std::to_string(std::random_device()());
    platform::ProcessOptions options;
    options.arguments = {"-c", script};
    std::error_code error;
    platform::Process child = platform::Process::Start(shell, options, error);
    ASSERT_FALSE(error) << error.message();
    std::uint32_t exitCode = 0;
    // The child is searched for by image and arguments; its process object is not handed over. The
    // script contains spaces and therefore has to be quoted to count as one argument.
    ASSERT_TRUE(InstallCore::WaitForRunningProcess(Wide(shell), L"-c \"" + platform::Utf8ToWide(script) + L"\"",
                                                   exitCode));
    EXPECT_EQ(exitCode, 7u);
    EXPECT_THAT(session.Messages(), Contains("Process exit code: 7"));
}

TEST(WaitForRunningProcess, NoMatchingProcessFails) {
    LoggedSession session;
    std::uint32_t exitCode = 99;
    EXPECT_FALSE(InstallCore::WaitForRunningProcess(Wide(kTail), L"--no-such-process-argument", exitCode));
    // On failure the caller's exit code is left as it was, so the return value has to be checked
    // first.
    EXPECT_EQ(exitCode, 99u);
    EXPECT_THAT(session.Messages(),
                Contains("Failed to find a running process for \"" + kTail.string() + "\""));
}

// A row gives the requested level and whether a token is expected; the message is compared just
// for refusals.
struct TokenCase {
    const char* name;
    const wchar_t* sid;
    bool made;
    const char* message;  // expected log line when refused
};

class DuplicateProcessToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(DuplicateProcessToken, LevelsAndRefusals) {
    LoggedSession session;
    const ProcessTokenHandle token = duplicate_process_token(GetParam().sid);
    EXPECT_EQ(token != nullptr, GetParam().made);
    if (!GetParam().made) {
        // The whole logged line has to be equal, including the error number.
        EXPECT_THAT(session.Messages(), Contains(GetParam().message));
    }
}

// The refusals come from two steps. Text that does not parse as a SID stops at the conversion with
// 1337. S-1-5-32-544 does parse but is no integrity label, so setting it fails with 87. 20480 is a
// proper label above the caller's level and gives 1314.
INSTANTIATE_TEST_SUITE_P(
    Table, DuplicateProcessToken,
    ::testing::Values(TokenCase{"own_level", L"", true, ""}, TokenCase{"medium", L"S-1-16-8192", true, ""},
                      TokenCase{"low", L"S-1-16-4096", true, ""},
                      TokenCase{"garbage", L"not a sid", false, "ConvertStringSidToSid() failed. Error: 1337"},
                      TokenCase{"trailing_dash", L"S-1-16-", false, "ConvertStringSidToSid() failed. Error: 1337"},
                      TokenCase{"not_a_label", L"S-1-5-32-544", false, "SetTokenInformation() failed. Error: 87"},
                      TokenCase{"above_own_level", L"S-1-16-20480", false,
                                "SetTokenInformation() failed. Error: 1314"}),
    [](const auto& info) { return std::string(info.param.name); });

// A medium token carries the desktop user's credentials, whoever runs the test, while a token for
// the own level keeps the current user. The own level depends on privilege: 12288 with it, 8192
// without.
TEST(DuplicateProcessToken, MediumRunsAsTheDesktopUser) {
    const ProcessTokenHandle token = duplicate_process_token(L"S-1-16-8192");
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->integrityLevel, 8192u);
    EXPECT_EQ(token->credentials.uid, platform::DesktopUserCredentials().uid);
    const ProcessTokenHandle own = duplicate_process_token(L"");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->credentials.uid, platform::CurrentCredentials().uid);
    EXPECT_EQ(own->integrityLevel, platform::IsPrivileged() ? 12288u : 8192u);
}

}  // namespace
