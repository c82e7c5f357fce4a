/*
 * Starts small helper programs and checks what a child receives from its parent and how its end is
 * reported. process_probe prints its own state as text lines, and exit_with_code ends with a
 * chosen code. Tests normally go through Process::Start; those that must act inside the child
 * before exec call process::SpawnChild with a startHook. Pipes set the pace: a test closes its own
 * copy of a child's pipe end after the start, so that end of file appears once the other side is
 * done.
 */
#include "platform/process/Process.h"
#include "platform/src/process/ChildReaper.h"
#include "platform/src/process/Spawn.h"

#include "ProcessTestPrograms.h"
#include "platform/testing/SharedProgramCopy.h"
#include "platform/testing/TestMachineRoot.h"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace platform {
namespace process_test {
namespace {

using testing::ReadAll;
using testing::TestPipe;
using testing::TestProgram;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Upper limit for waiting on a child that is expected to end. One that hangs shows up as a wrong
// wait status instead of blocking the test run.
constexpr auto kChildBound = std::chrono::seconds(30);

// Runs process_probe with the options, its stdout captured; returns its "key=value" lines.
std::vector<std::string> Probe(ProcessOptions options, std::error_code& error,
                               const std::filesystem::path& program = TestProgram("process_probe")) {
    // Any stdoutFd set by the caller is replaced. On a failed start the result is empty and error
    // is set, so callers check error as well.
    TestPipe out;
    options.stdoutFd = out.write.Get();
    Process child = Process::Start(program, options, error);
    // While we hold a write end ourselves, ReadAll would never reach the end of the data.
    out.write.Reset();
    if (error) return {};
    std::vector<std::string> lines;
    // Reads everything before waiting. A child with more output than the pipe holds would
    // otherwise block in its write, and Wait would time out.
    std::istringstream text(ReadAll(out.read.Get()));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    const ProcessWaitResult result = child.Wait(kChildBound);
    EXPECT_EQ(result.status, ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 0);
    // Holds only with the exit-code channel on, so a test that turns it off has to start the probe
    // itself.
    EXPECT_TRUE(result.fromChannel);
    return lines;
}

// Returns the probe's arguments in their order, for example "two words" for the line "arg=two
// words". An empty argument arrives as "arg=" and gives "". Since the output is split at newlines,
// an argument containing one could not be compared this way.
std::vector<std::string> Arguments(const std::vector<std::string>& lines) {
    std::vector<std::string> arguments;
    for (const std::string& line : lines) {
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test.
        if (line.rfind("arg=", 0) == 0) arguments.push_back(line.substr(4));
    }
    return arguments;
}

TEST(Process, PassesArgumentsVerbatimWithoutAShell) {
    std::error_code error;
    ProcessOptions options;
    // A shell would change nearly all of these: split at the space, drop the empty one, strip
    // quotes, expand $HOME and *, and cut at the semicolon and the pipe.
    options.arguments = {"two words", "", "\"quoted\"", "$HOME", "a;b|c", "\xC3\xA4rger", "*"};
    const auto lines = Probe(options, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(Arguments(lines), options.arguments);
}

TEST(Process, AppliesEnvironmentChanges) {
    testing::TestMachineRoot root;
    ::setenv("QDX_PROCESS_TEST_KEEP", "kept", 1);
    ::setenv("QDX_PROCESS_TEST_DROP", "dropped", 1);
    ::setenv("QDX_EXIT_CODE_FD", "1", 1);  // our own channel must not be passed on
    std::error_code error;
    ProcessOptions options;
    // QDX_PROCESS_TEST_KEEP is also set in our own environment; the value given here has to win
    // over the inherited one.
    options.environment = {{"QDX_PROCESS_TEST_NEW", "new value"}, {"QDX_PROCESS_TEST_KEEP", "replaced"}};
    options.removedEnvironment = {"QDX_PROCESS_TEST_DROP"};
    options.arguments = {"--env", "QDX_PROCESS_TEST_NEW", "--env", "QDX_PROCESS_TEST_KEEP",
                         "--env", "QDX_PROCESS_TEST_DROP", "--env", "QDX_EXIT_CODE_FD"};
    const auto lines = Probe(options, error);
    ::unsetenv("QDX_PROCESS_TEST_KEEP");
    ::unsetenv("QDX_PROCESS_TEST_DROP");
    ::unsetenv("QDX_EXIT_CODE_FD");
    ASSERT_FALSE(error) << error.message();
    EXPECT_THAT(lines, Contains("env=new value"));
    EXPECT_THAT(lines, Contains("env=replaced"));
    EXPECT_THAT(lines, Contains("env-unset=QDX_PROCESS_TEST_DROP"));
    // 1 is our own value of QDX_EXIT_CODE_FD. In the child, descriptor 1 is the stdout pipe, so
    // the value would point it at the wrong channel.
    EXPECT_THAT(lines, Not(Contains("env=1")));
}

TEST(Process, StartsWithAnEmptyEnvironmentWhenAsked) {
    std::error_code error;
    ProcessOptions options;
    options.inheritEnvironment = false;
    // PATH is set in practically every environment, so its absence shows that nothing was
    // inherited.
    options.arguments = {"--env", "PATH"};
    EXPECT_THAT(Probe(options, error), Contains("env-unset=PATH"));
    ASSERT_FALSE(error) << error.message();
}

TEST(Process, RunsInTheWorkingFolder) {
    testing::TestMachineRoot root;
    std::error_code error;
    ProcessOptions options;
    options.workingFolder = root.Path();
    // The child reports a resolved folder, so the expected path is resolved as well; a link on the
    // way to the test root would otherwise make the texts differ.
    EXPECT_THAT(Probe(options, error), Contains("cwd=" + std::filesystem::canonical(root.Path()).string()));
    ASSERT_FALSE(error) << error.message();
}

TEST(Process, PassesOnlyTheChannelAndTheInheritedDescriptors) {
    // A descriptor without close-on-exec must still not leak into the child.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // Opened with close-on-exec, so it reaches the child only if the start arranges that for the
    // descriptors in inheritedFds.
    const int inherited = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(inherited, 0);
    std::error_code error;
    ProcessOptions options;
    options.inheritedFds = {inherited};
    options.arguments = {"--env", "QDX_EXIT_CODE_FD"};
    const auto lines = Probe(options, error);
    ::close(leaky);
    ::close(inherited);
    ASSERT_FALSE(error) << error.message();
    std::vector<std::string> fds;
    // The probe leaves the standard streams out of its fd= lines: its stdout is open here too, yet
    // just two lines are expected.
    for (const std::string& line : lines) {
        if (line.rfind("fd=", 0) == 0) fds.push_back(line);
    }
    // The inherited one and the exit-code channel, nothing else. The child claimed its channel at start-up, so
    // its own children would not get it.
    ASSERT_EQ(fds.size(), 2u) << ::testing::PrintToString(fds);
    EXPECT_THAT(fds, Contains("fd=" + std::to_string(inherited)));
    EXPECT_THAT(fds, Not(Contains(::testing::StartsWith("fd=" + std::to_string(leaky)))));
    // The channel is the line marked cloexec.
    EXPECT_THAT(fds, Contains(::testing::EndsWith(" cloexec")));
    EXPECT_THAT(lines, Contains("env-unset=QDX_EXIT_CODE_FD"));
}

TEST(Process, StartsWithoutTheExitCodeChannelWhenAsked) {
    TestPipe out;
    ProcessOptions options;
    // Without a channel the exit code can come only from the collected wait status, which is why
    // fromChannel is false below. Probe expects true and cannot be used here.
    options.exitCodeChannel = false;
    options.arguments = {"--env", "QDX_EXIT_CODE_FD"};
    options.stdoutFd = out.write.Get();
    std::error_code error;
    Process child = Process::Start(TestProgram("process_probe"), options, error);
    out.write.Reset();
    ASSERT_FALSE(error) << error.message();
    const std::string text = ReadAll(out.read.Get());
    EXPECT_THAT(text, ::testing::HasSubstr("env-unset=QDX_EXIT_CODE_FD"));
    EXPECT_THAT(text, Not(::testing::HasSubstr("fd=")));
    const ProcessWaitResult result = child.Wait(kChildBound);
    EXPECT_EQ(result.status, ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_FALSE(result.fromChannel);
}

TEST(Process, ChildDoesNotInheritIgnoredSigpipe) {
    struct sigaction ignore {}, previous {};
    // Exec resets caught signals to their default but keeps ignored ones ignored. Without a reset
    // in the start, the program would run with SIGPIPE ignored, just as we do here.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    std::error_code error;
    const auto lines = Probe({}, error);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_FALSE(error) << error.message();
    EXPECT_THAT(lines, Contains("sigpipe=default"));
}

TEST(Process, SwapsStandardStreamsWithoutClobbering) {
    // stdout of the child goes where our "stderr" pipe is and the other way round; each source must survive the
    // redirection of the other.
    TestPipe first, second;
    std::error_code error;
    ProcessOptions options;
    options.stdoutFd = first.write.Get();
    options.stderrFd = second.write.Get();
    options.arguments = {"marker"};
    Process child = Process::Start(TestProgram("process_probe"), options, error);
    // Both write ends must go before the reads below, or neither pipe would ever report its end.
    first.write.Reset();
    second.write.Reset();
    ASSERT_FALSE(error) << error.message();
    EXPECT_THAT(ReadAll(first.read.Get()), ::testing::HasSubstr("arg=marker"));
    EXPECT_EQ(ReadAll(second.read.Get()), "");
    EXPECT_EQ(child.Wait(kChildBound).status, ProcessWaitStatus::Finished);
}

// One start that must fail. The paths are functions because the parameters are made before the
// test runs, when its root folder does not exist yet.
struct StartFailureCase {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path& root)> program;
    std::function<std::filesystem::path(const std::filesystem::path& root)> workingFolder;
    std::errc expected;
};

// Found by GoogleTest through the type's namespace, so that a failure shows the case name instead
// of the raw bytes of the struct.
void PrintTo(const StartFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class ProcessStartFailure : public ::testing::TestWithParam<StartFailureCase> {};

// An error met only in the child, such as a failed exec, must come back from Start itself,
// together with an invalid Process and not as an exit code.
TEST_P(ProcessStartFailure, ReportsTheChildsError) {
    testing::TestMachineRoot root;
    std::filesystem::path plain = root.Path() / "not-executable";
    std::ofstream(plain) << "data";
    // No execute bit for anyone, so exec is denied to root as well and the case holds for every
    // user.
    std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::error_code error;
    ProcessOptions options;
    options.workingFolder = GetParam().workingFolder(root.Path());
    Process child = Process::Start(GetParam().program(root.Path()), options, error);
    EXPECT_FALSE(child.IsValid());
    EXPECT_EQ(error, std::make_error_code(GetParam().expected)) << error.message();
}

// A missing program and a missing working folder give the same error. The folder case uses a
// program that exists, so only the folder can be the cause. An empty program path is an invalid
// argument, not a missing file.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessStartFailure,
    ::testing::Values(
        StartFailureCase{"MissingProgram", [](const auto& root) { return root / "missing"; },
                         [](const auto&) { return std::filesystem::path(); }, std::errc::no_such_file_or_directory},
        StartFailureCase{"NotExecutable", [](const auto& root) { return root / "not-executable"; },
                         [](const auto&) { return std::filesystem::path(); }, std::errc::permission_denied},
        StartFailureCase{"MissingWorkingFolder", [](const auto&) { return TestProgram("process_probe"); },
                         [](const auto& root) { return root / "no-such-folder"; },
                         std::errc::no_such_file_or_directory},
        StartFailureCase{"EmptyPath", [](const auto&) { return std::filesystem::path(); },
                         [](const auto&) { return std::filesystem::path(); }, std::errc::invalid_argument}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Process, RefusesADescriptorThatIsNotOpen) {
    std::error_code error;
    ProcessOptions options;
    // A number far above the descriptors in normal use, taken to be closed. The start must fail
    // and not run the program without it.
    options.inheritedFds = {1000000};
    EXPECT_FALSE(Process::Start(TestProgram("process_probe"), options, error).IsValid());
    EXPECT_EQ(error, std::make_error_code(std::errc::bad_file_descriptor));
}

// A child that runs until its stdin closes.
Process StartBlockingChild(TestPipe& input, std::int32_t code, std::error_code& error) {
    // The caller keeps input.write and ends the child by closing it; code is what the child then
    // exits with. If the TestPipe goes away early, the child ends early too.
    ProcessOptions options;
    options.stdinFd = input.read.Get();
    options.arguments = {"--after-stdin", std::to_string(code)};
    Process child = Process::Start(TestProgram("exit_with_code"), options, error);
    input.read.Reset();
    return child;
}

TEST(Process, WaitTimesOutWhileTheChildRunsThenFinishes) {
    TestPipe input;
    std::error_code error;
    Process child = StartBlockingChild(input, 602, error);
    ASSERT_FALSE(error) << error.message();
    // A timeout of zero only looks at the current state and returns at once.
    EXPECT_EQ(child.Wait(std::chrono::milliseconds(0)).status, ProcessWaitStatus::Timeout);
    EXPECT_EQ(child.Wait(std::chrono::milliseconds(30)).status, ProcessWaitStatus::Timeout);
    input.write.Reset();
    const ProcessWaitResult result = child.Wait(kChildBound);
    ASSERT_EQ(result.status, ProcessWaitStatus::Finished);
    // A wait status carries only the low 8 bits of an exit code, so 602 would arrive as 602 - 512
    // = 90. The full number shows that it came through the channel.
    EXPECT_EQ(result.exitCode, 602);
    // The result stays available.
    const ProcessWaitResult again = child.Wait(std::chrono::milliseconds(0));
    EXPECT_EQ(again.status, ProcessWaitStatus::Finished);
    EXPECT_EQ(again.exitCode, 602);
}

TEST(Process, TerminateEndsTheChildWithTheSignalCode) {
    TestPipe input;
    std::error_code error;
    Process child = StartBlockingChild(input, 0, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_TRUE(child.Terminate());
    const ProcessWaitResult result = child.Wait(kChildBound);
    ASSERT_EQ(result.status, ProcessWaitStatus::Finished);
    EXPECT_EQ(result.signal, SIGKILL);
    // 128 + 9 = 137, the number shells use for a child ended by SIGKILL. The child had no chance
    // to report a code, hence no channel result.
    EXPECT_EQ(result.exitCode, 128 + SIGKILL);
    EXPECT_FALSE(result.fromChannel);
    EXPECT_FALSE(child.Terminate());  // already collected
}

TEST(Process, DestroyingARunningChildLeavesNoZombie) {
    TestPipe input;
    std::error_code error;
    int pid = -1;
    {
        Process child = StartBlockingChild(input, 0, error);
        ASSERT_FALSE(error) << error.message();
        pid = static_cast<int>(child.Id());
    }
    // Still running: the destructor neither killed nor collected it.
    siginfo_t info{};
    // WNOWAIT leaves the child collectable, so this look does not disturb the reaper. A return of
    // 0 with si_pid still 0 means that the child exists and has not ended.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0);
    input.write.Reset();
    // A child that outlives its Process object is collected by the ChildReaper. Waiting for it to
    // be idle keeps the check below from running too early.
    ASSERT_TRUE(process::ChildReaper::Instance().WaitUntilIdle(kChildBound));
    errno = 0;
    EXPECT_NE(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG), 0);
    // ECHILD means there is nothing left to wait for under this id: the child was collected and is
    // no zombie.
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, DestroyingAnEndedChildCollectsIt) {
    std::error_code error;
    int pid = -1;
    {
        ProcessOptions options;
        options.arguments = {"0"};
        Process child = Process::Start(TestProgram("exit_with_code"), options, error);
        ASSERT_FALSE(error) << error.message();
        pid = static_cast<int>(child.Id());
        // Wait for the end without collecting, through a pidfd of our own.
        pollfd entry{child.PidFd(), POLLIN, 0};
        // A pidfd becomes readable when the process ends, but polling does not collect it. The
        // destructor therefore meets a child that has ended and is still uncollected.
        ASSERT_EQ(::poll(&entry, 1, 30000), 1);
    }
    siginfo_t info{};
    errno = 0;
    // Checked straight after the destructor, with no wait for the ChildReaper: a child that has
    // already ended must be collected by now.
    EXPECT_NE(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG), 0);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, MovedObjectKeepsTheChild) {
    std::error_code error;
    ProcessOptions options;
    options.arguments = {"302"};
    Process first = Process::Start(TestProgram("exit_with_code"), options, error);
    ASSERT_FALSE(error) << error.message();
    Process second = std::move(first);
    // The moved-from object is used on purpose: it must be invalid, and its Wait must fail at
    // once. The exit-code channel moves along too, as 302 does not fit into a wait status.
    EXPECT_FALSE(first.IsValid());
    EXPECT_EQ(first.Wait(std::chrono::milliseconds(0)).status, ProcessWaitStatus::Failed);
    EXPECT_EQ(second.Wait(kChildBound).exitCode, 302);
}

TEST(Process, StartsANewSessionWhenAsked) {
    std::error_code error;
    // Without the option the child stays in our session, so the 1 below is due to newSession
    // alone.
    EXPECT_THAT(Probe({}, error), Contains("own-session=0"));
    ProcessOptions options;
    options.newSession = true;
    EXPECT_THAT(Probe(options, error), Contains("own-session=1"));
    ASSERT_FALSE(error) << error.message();
}

TEST(Process, RunsAsAnotherUserWhenPrivileged) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    // User 65534 may have no access to the folder the test programs were built in, so a copy is
    // started; the working folder is / for the same reason.
    const testing::SharedProgramCopy probe(TestProgram("process_probe"));
    std::error_code error;
    ProcessOptions options;
    options.credentials = ProcessCredentials{65534, 65534, {}};
    options.workingFolder = "/";
    EXPECT_THAT(Probe(options, error, probe.Path()), Contains("uid=65534 euid=65534"));
    ASSERT_FALSE(error) << error.message();
}

// The pipe a SIGUSR1 handler of the test process writes its process id into.
int handlerPipe = -1;

// Restricted to what a signal handler may do: plain system calls and a global descriptor. The
// process id is asked from the kernel because the handler could run in the child, which shares our
// memory until exec.
void RecordWhereTheHandlerRan(int) {
    const pid_t pid = static_cast<pid_t>(::syscall(SYS_getpid));
    ssize_t ignored = ::write(handlerPipe, &pid, sizeof pid);
    (void)ignored;
}

// Runs in the child right after it was made, before exec: a signal sent to it at that moment.
void SignalTheNewChild() {
    ::syscall(SYS_kill, ::syscall(SYS_getpid), SIGUSR1);
}

// Runs in the child right after it was made: it ends before it ever runs the program.
void EndTheNewChild() {
    ::syscall(SYS_exit_group, 9);
}

// The child signals itself before exec, while our SIGUSR1 handler is installed in the parent. If
// the start left that handler active, our code would run inside the child; the signal has to end
// the child instead.
TEST(Process, ASignalBeforeTheProgramRunsTakesTheChildsDefaultActionNotOurHandler) {
    TestPipe handlerRuns;
    // With no handler run the pipe stays empty while its write end is open. A blocking read would
    // hang at the end of the test; this one returns -1.
    ASSERT_EQ(::fcntl(handlerRuns.read.Get(), F_SETFL, O_NONBLOCK), 0);
    handlerPipe = handlerRuns.write.Get();
    struct sigaction record {}, previous {};
    record.sa_handler = RecordWhereTheHandlerRan;
    ::sigaction(SIGUSR1, &record, &previous);
    sigset_t maskBefore, maskAfter;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);

    std::error_code error;
    process::SpawnExtras extras;
    extras.startHook = SignalTheNewChild;
    ProcessOptions options;
    options.arguments = {"0"};
    process::SpawnedChild child = process::SpawnChild(TestProgram("exit_with_code"), options, error, extras);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
    ::sigaction(SIGUSR1, &previous, nullptr);
    // A child that dies before exec is not a start error: the start succeeds, and the end is seen
    // by waiting on the pidfd.
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(child.pidFd.IsValid());
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(child.pidFd.Get()), &info, WEXITED), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGUSR1);
    pid_t ranIn = 0;
    EXPECT_EQ(::read(handlerRuns.read.Get(), &ranIn, sizeof ranIn), -1) << "our handler ran in process " << ranIn;
    // The start must leave the calling thread's signal mask as it found it; this compares the
    // standard signals 1 to 31.
    for (int signal = 1; signal < 32; ++signal) {
        EXPECT_EQ(sigismember(&maskBefore, signal), sigismember(&maskAfter, signal)) << "signal " << signal;
    }
}

// Set by a child before it execs: seen here only when the child ran in this process's memory.
volatile pid_t childWroteHere = 0;

// With a copied address space this write would land in the child's copy, and the parent would go
// on reading 0.
void WriteIntoTheParentsMemory() {
    childWroteHere = static_cast<pid_t>(::syscall(SYS_getpid));
}

// A start copies nothing of the parent (no page tables, no copy-on-write pages in a large installer): the new
// child runs in our memory until it execs, and the start returns once it has, with the program then running on
// its own.
TEST(Process, TheChildRunsInOurMemoryUntilItExecsSoNothingOfOursIsCopied) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "sanitizer builds copy the parent for each child";
#endif
    childWroteHere = 0;
    std::error_code error;
    process::SpawnExtras extras;
    extras.startHook = WriteIntoTheParentsMemory;
    ProcessOptions options;
    options.arguments = {"7"};
    process::SpawnedChild child = process::SpawnChild(TestProgram("exit_with_code"), options, error, extras);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(child.pidFd.IsValid());
    EXPECT_EQ(childWroteHere, child.pid) << "the child worked on a copy of our memory";
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(child.pidFd.Get()), &info, WEXITED), 0);
    // The exit with 7 shows that the program itself ran after the hook.
    EXPECT_EQ(info.si_code, CLD_EXITED);
    EXPECT_EQ(info.si_status, 7);
}

TEST(Process, ThePidFdNamesTheChildEvenWhenTheKernelCollectedItFirst) {
    // With SIGCHLD ignored nobody waits: a child that ends is gone at once, and its number free for reuse.
    struct sigaction ignore {}, previous {};
    // Ignoring SIGCHLD makes the kernel collect ended children itself, without any wait call.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &previous);
    std::error_code error;
    process::SpawnExtras extras;
    // The child exits before exec, so it can be gone before SpawnChild returns. A pidfd opened
    // afterwards by number could fail or name another process.
    extras.startHook = EndTheNewChild;
    process::SpawnedChild child = process::SpawnChild(TestProgram("exit_with_code"), {}, error, extras);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(child.pidFd.IsValid());
    pollfd ended{child.pidFd.Get(), POLLIN, 0};
    // The descriptor still reports the end, even though the process behind it has already been
    // collected.
    EXPECT_EQ(::poll(&ended, 1, 30000), 1);
    siginfo_t info{};
    errno = 0;
    EXPECT_NE(::waitid(P_PIDFD, static_cast<id_t>(child.pidFd.Get()), &info, WEXITED | WNOHANG), 0);
    EXPECT_EQ(errno, ECHILD);
    ::sigaction(SIGCHLD, &previous, nullptr);
}

TEST(Process, StartsTheProgramFileThatWasOpenedNotWhatItsPathNamesLater) {
    testing::TestMachineRoot root;
    const std::filesystem::path copy = root.Path() / "program";
    std::filesystem::copy_file(TestProgram("exit_with_code"), copy);
    // The open descriptor keeps the program's file alive after its name is removed.
    UniqueFd opened(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened.IsValid());
    // The path is taken over by something else after the check.
    std::filesystem::remove(copy);
    // The replacement exits with 5 and the opened program with 302, so the exit code tells which
    // of the two ran.
    std::ofstream(copy) << "#!/bin/sh\nexit 5\n";
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    std::error_code error;
    ProcessOptions options;
    options.arguments = {"302"};
    Process child = Process::StartOpenedProgram(opened.Get(), copy, options, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(child.Wait(kChildBound).exitCode, 302);
}

}  // namespace
}  // namespace process_test
}  // namespace platform
