/*
 * Checks how a full 32-bit exit code gets from a child to its parent although the wait status
 * carries just the low byte. The ExitCodeChannel tests take the parent's side: they start
 * exit_with_code and look at what Wait reports and where it got the code. The FinishProcess tests
 * take the child's side in this process, putting a pipe's descriptor number in the variable
 * kExitCodeFdVariable names and reading back the text. The rest covers thread shutdown and the
 * parser for that text.
 */
#include "platform/process/ExitCode.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryChange.h"
#include "platform/trace/TraceProvider.h"
#include "platform/src/process/ExitCodeWriter.h"

#include "ProcessTestPrograms.h"
#include "platform/testing/TestMachineRoot.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace platform {
namespace {

using testing::ReadAll;
using testing::TestPipe;
using testing::TestProgram;

constexpr auto kChildBound = std::chrono::seconds(30);

struct ChannelCase {
    const char* name;
    std::int32_t code;
};

void PrintTo(const ChannelCase& c, std::ostream* os) {
    *os << c.name;
}

class ExitCodeChannel : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ExitCodeChannel, ParentReadsTheFullCode) {
    std::error_code error;
    ProcessOptions options;
    options.arguments = {std::to_string(GetParam().code)};
    Process child = Process::Start(TestProgram("exit_with_code"), options, error);
    ASSERT_FALSE(error) << error.message();
    const ProcessWaitResult result = child.Wait(kChildBound);
    ASSERT_EQ(result.status, ProcessWaitStatus::Finished);
    // The wait status alone would give 302 & 0xFF = 46, so for codes outside 0 to 255 this match
    // needs the text from the channel.
    EXPECT_EQ(result.exitCode, GetParam().code);
    EXPECT_TRUE(result.fromChannel);
    EXPECT_EQ(result.signal, 0);
}

// 255 and -1 share the low byte 255, and 256 has the low byte 0, which by status alone would pass
// for success. The lowest value is written as a subtraction because the literal 2147483648 does
// not fit in an int.
INSTANTIATE_TEST_SUITE_P(Codes, ExitCodeChannel,
                         ::testing::Values(ChannelCase{"StartupFailure", 302}, ChannelCase{"InstallFailure", 602},
                                           ChannelCase{"MinusOne", -1}, ChannelCase{"Zero", 0},
                                           ChannelCase{"Byte", 255}, ChannelCase{"LowByteZero", 256},
                                           ChannelCase{"AllBitsButSign", 2147483647},
                                           ChannelCase{"Lowest", -2147483647 - 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExitCodeChannelFallback, StatusByteWhenTheChildWroteNothing) {
    std::error_code error;
    ProcessOptions options;
    options.arguments = {"--status-only", "7"};
    Process child = Process::Start(TestProgram("exit_with_code"), options, error);
    ASSERT_FALSE(error) << error.message();
    const ProcessWaitResult result = child.Wait(kChildBound);
    ASSERT_EQ(result.status, ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 7);
    EXPECT_FALSE(result.fromChannel);
}

// The code in the channel must agree with the exit status: text planted by another writer is ignored.
TEST(ExitCodeChannelFallback, TextThatDisagreesWithTheStatusIsIgnored) {
    std::error_code error;
    ProcessOptions options;
    // The child ends with status 3, while the low byte of 302 is 46, so the two cannot belong to
    // the same exit.
    options.arguments = {"--mismatch", "302", "3"};
    Process child = Process::Start(TestProgram("exit_with_code"), options, error);
    ASSERT_FALSE(error) << error.message();
    const ProcessWaitResult result = child.Wait(kChildBound);
    ASSERT_EQ(result.status, ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_FALSE(result.fromChannel);
}

// Sets a variable for one scope and puts back the earlier state at its end. The environment
// belongs to the whole process, so objects for the same name must end in reverse order of
// creation. The name pointer must stay valid until the destructor has run.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) saved_ = old;
        hadValue_ = std::getenv(name) != nullptr;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvironmentVariable() {
        if (hadValue_) {
            ::setenv(name_, saved_.c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::string saved_;
    // Tells a variable that was set but empty from one that was not set, since saved_ is empty in
    // both cases.
    bool hadValue_ = false;
};

TEST(FinishProcess, WritesDecimalTextAndReturnsTheLowByte) {
    TestPipe pipe;
    EnvironmentVariable variable(kExitCodeFdVariable, std::to_string(pipe.write.Get()));
    // 602 is 0x25A, so the return value is 0x5A = 90, while the pipe gets the full number.
    EXPECT_EQ(FinishProcess(602), 602 & 0xFF);
    EXPECT_EQ(FinishProcess(-1), 255);
    // A pipe reports end of file only after its last write end is closed, so this has to precede
    // the read.
    pipe.write.Reset();
    EXPECT_EQ(ReadAll(pipe.read.Get()), "602\n-1\n");
}

TEST(FinishProcess, IgnoresUnusableDescriptors) {
    testing::TestMachineRoot root;
    TestPipe pipe;
    // A stale number that now names an ordinary file must not get a code written into it.
    const std::filesystem::path logFile = root.Path() / "log.txt";
    UniqueFd log(::open(logFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(log);
    const std::string readOnly = std::to_string(pipe.read.Get());
    // Besides text that is no plain number, the list holds 99999999999, which does not fit in 32
    // bits, an open descriptor that cannot be written, and a writable one that is no pipe. The
    // return value must be 302 & 0xFF = 46 regardless.
    for (const std::string& value : {std::string(""), std::string("abc"), std::string("-3"), std::string("3x"),
                                     std::string("99999999999"), std::string("1000000"), readOnly,
                                     std::to_string(log.Get())}) {
        EnvironmentVariable variable(kExitCodeFdVariable, value);
        EXPECT_EQ(FinishProcess(302), 302 & 0xFF) << value;
    }
    EXPECT_EQ(FinishProcess(302), 302 & 0xFF);
    EXPECT_EQ(std::filesystem::file_size(logFile), 0u);
    pipe.write.Reset();
    EXPECT_EQ(ReadAll(pipe.read.Get()), "");
}

TEST(FinishProcess, SurvivesAReaderThatWentAway) {
    TestPipe pipe;
    pipe.read.Reset();
    EnvironmentVariable variable(kExitCodeFdVariable, std::to_string(pipe.write.Get()));
    // Without SIGPIPE held back this would end the test program.
    EXPECT_EQ(FinishProcess(505), 505 & 0xFF);
    // A signal that was blocked during the write and left pending would strike as soon as it is
    // unblocked, so none may remain.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(FinishProcess, GivesUpOnAFullPipe) {
    TestPipe pipe;
    // Without O_NONBLOCK the filling loop would block on the full pipe; with it, write returns -1
    // and the loop ends.
    ASSERT_EQ(::fcntl(pipe.write.Get(), F_SETFL, O_NONBLOCK), 0);
    char block[4096];
    std::memset(block, 'x', sizeof block);
    while (::write(pipe.write.Get(), block, sizeof block) > 0) {
    }
    EXPECT_FALSE(WriteExitCodeText(pipe.write.Get(), 302, 20));
}

std::size_t ThreadsOfThisProcess() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

std::uint32_t IgnoreControl(std::uint32_t, void*, std::uint32_t*, void*) { return 0; }

// The threads the platform keeps for itself (the registry's change watcher, the watch of other processes' trace
// sessions, the reaper of a child left running) end and are joined in FinishProcess, before the exit that destroys
// what they use: the process has its main thread alone when FinishProcess returns.
TEST(FinishProcess, EndsThePlatformsOwnThreadsBeforeTheExit) {
    testing::TestMachineRoot root;
    // Taken before the services start, so the later checks compare differences and do not depend
    // on threads that already ran.
    const std::size_t alone = ThreadsOfThisProcess();

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\Watched", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr),
              ERROR_SUCCESS);
    const UniqueFd event = CreateNotificationEvent();
    ASSERT_EQ(RegNotifyChangeKeyValue(key, false, REG_NOTIFY_CHANGE_LAST_SET, event.Get(), true), ERROR_SUCCESS);

    GUID control{0x5e1f0001, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    trace::TRACEHANDLE registration = 0;
    ASSERT_EQ(trace::RegisterTraceGuidsW(&IgnoreControl, nullptr, &control, 0, nullptr, nullptr, nullptr, &registration),
              ERROR_SUCCESS);

    // The test keeps the write end open and sends nothing, so the child gets neither data nor end
    // of file on its stdin and is still running when its Process object goes away.
    TestPipe input;
    {
        std::error_code error;
        ProcessOptions options;
        options.stdinFd = input.read.Get();
        options.arguments = {"--after-stdin", "0"};
        Process child = Process::Start(TestProgram("exit_with_code"), options, error);
        ASSERT_FALSE(error) << error.message();
        input.read.Reset();
    }  // dropped while it runs: the reaper takes it

    EXPECT_EQ(ThreadsOfThisProcess(), alone + 3);
    EXPECT_EQ(FinishProcess(0), 0);
    EXPECT_EQ(ThreadsOfThisProcess(), alone);
    // The process is ending: a new change registration is refused instead of starting the watcher again.
    const UniqueFd later = CreateNotificationEvent();
    EXPECT_NE(RegNotifyChangeKeyValue(key, false, REG_NOTIFY_CHANGE_LAST_SET, later.Get(), true), ERROR_SUCCESS);
    trace::UnregisterTraceGuids(registration);
    RegCloseKey(key);
}

struct ParseCase {
    const char* text;
    bool valid;
    std::int32_t code;
};

TEST(ParseExitCodeText, AcceptsExactlyASignedDecimal) {
    // The limits of std::int32_t are accepted and the next value on either side is refused. A plus
    // sign and a leading space, which strtol would take, are refused too.
    const ParseCase cases[] = {
        {"0", true, 0},           {"302", true, 302},        {"-1", true, -1},
        {"2147483647", true, 2147483647}, {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0}, {"-2147483649", false, 0}, {"", false, 0},
        {"-", false, 0},          {"+5", false, 0},          {" 5", false, 0},
        {"5 ", false, 0},         {"0x10", false, 0},        {"99999999999999999999", false, 0},
    };
    for (const ParseCase& c : cases) {
        // No case uses 12345, so a parser that returns true without storing a code fails the check
        // below.
        std::int32_t code = 12345;
        EXPECT_EQ(ParseExitCodeText(c.text, std::strlen(c.text), code), c.valid) << '"' << c.text << '"';
        if (c.valid) {
            EXPECT_EQ(code, c.code) << c.text;
        }
    }
}

}  // namespace
}  // namespace platform
