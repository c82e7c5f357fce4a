// Several processes and threads on one store: nothing committed is lost, a killed writer leaves a readable store,
// and the machine hive is read-only for other users.
#include "platform/process/EnvironmentVariables.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/testing/SharedProgramCopy.h"
#include "platform/testing/TestMachineRoot.h"

#include "ProcessTestPrograms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {
namespace registry_process_test {
namespace {

using platform::testing::ReadAll;
using platform::testing::TestPipe;
using platform::testing::TestProgram;
using ::testing::ElementsAre;

// Upper limit for a worker to finish or to deliver awaited text, so a hung child fails the test
// instead of blocking the whole run.
constexpr auto kChildBound = std::chrono::seconds(60);
// The id conventionally given to the nobody account on Linux. RegistryOtherUser runs the worker
// under it because it owns nothing in the test root.
constexpr std::uint32_t kNobody = 65534;

using Key = platform::testing::RegistryKey;

// Keeps just the result code of a read-only open. The key object is local, so a caller can ask
// whether a path exists without holding a handle to it afterwards.
LSTATUS OpenCode(const wchar_t* path) {
    Key key;
    return RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key.Out());
}

// The DWORD value `name` of `key`, or nothing.
std::optional<DWORD> ReadDword(HKEY key, const std::wstring& name) {
    // A missing value, a type other than REG_DWORD and a length other than 4 all end as nullopt.
    // Callers can therefore compare the result directly with a number: an absent value is unequal
    // to any number, zero included.
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    if (RegQueryValueEx(key, name.c_str(), nullptr, &type, reinterpret_cast<std::uint8_t*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value) {
        return std::nullopt;
    }
    return value;
}

// A failed start is recorded with EXPECT, since the fatal ASSERT macros cannot be used in a
// function that returns a value. The test then goes on with the returned object, and its later
// checks add their own failures.
Process StartWorker(std::vector<std::string> arguments, int stdoutFd = -1,
                    std::optional<ProcessCredentials> credentials = std::nullopt,
                    const std::filesystem::path& program = TestProgram("registry_worker")) {
    ProcessOptions options;
    options.arguments = std::move(arguments);
    options.stdoutFd = stdoutFd;
    options.credentials = std::move(credentials);
    std::error_code error;
    Process process = Process::Start(program, options, error);
    EXPECT_FALSE(error) << error.message();
    return process;
}

// Both checks are needed: a process killed by a signal also counts as Finished, as
// KilledWriterLeavesCommittedValuesReadable shows, so the status alone does not mean success.
void ExpectCleanExit(Process& process) {
    const ProcessWaitResult result = process.Wait(kChildBound);
    EXPECT_EQ(result.status, ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 0);
}

// Runs the worker to its end and returns its stdout lines.
std::vector<std::string> RunWorker(std::vector<std::string> arguments,
                                   std::optional<ProcessCredentials> credentials = std::nullopt,
                                   const std::filesystem::path& program = TestProgram("registry_worker")) {
    TestPipe out;
    Process process = StartWorker(std::move(arguments), out.write.Get(), std::move(credentials), program);
    // The parent's copy of the write end must go before reading. While it is open the pipe never
    // reports its end, and ReadAll would wait forever even after the worker has exited.
    out.write.Reset();
    std::vector<std::string> lines;
    // Output is drained before the wait. A worker that filled the pipe would otherwise block in
    // its write while this process waited for it to exit.
    std::istringstream text(ReadAll(out.read.Get()));
    // The newline that ends the last line adds no empty entry, and a worker that prints nothing
    // gives an empty vector.
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ExpectCleanExit(process);
    return lines;
}

// Waits, within the bound, until `fd` delivers `expected`.
bool WaitForText(int fd, const std::string& expected) {
    // Text is collected across reads because a pipe may deliver it in pieces: "rea" followed by
    // "dy" still matches "ready".
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + kChildBound;
    while (seen.find(expected) == std::string::npos) {
        // The remaining time is worked out anew in each round, so many small reads share one bound
        // instead of each getting a full one. Less than a millisecond left rounds down to zero and
        // counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd poll{fd, POLLIN, 0};
        if (::poll(&poll, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[64];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // Zero means every write end is closed, so a worker that dies early ends the wait at once
        // rather than after the whole bound.
        if (got <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// Changes what the machine hive believes the current boot is, as a restart of the machine would.
void RecordAnotherBoot(const std::filesystem::path& root) {
    sqlite3* db = nullptr;
    const std::string file = (root / "var/lib/qdx-registry/machine.db").string();
    // SQLITE_OPEN_CREATE is left out on purpose of the check: if the hive does not exist yet, the
    // open fails instead of making an empty database. A test must therefore have used the machine
    // hive before calling this.
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Waits up to ten seconds for a lock held by another connection, such as the one this process
    // may still have open, before reporting busy.
    sqlite3_busy_timeout(db, 10000);
    EXPECT_EQ(sqlite3_exec(db, "UPDATE meta SET value = 'an earlier boot' WHERE name = 'boot_id'", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    // An UPDATE that matches no row still returns SQLITE_OK, so the count is what proves that the
    // boot id was there and was changed.
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
}

class RegistryProcesses : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each one gets its own machine root.
    // Keys declared in a test body are destroyed before this member, while the root still exists.
    platform::testing::TestMachineRoot machine_;
};

TEST_F(RegistryProcesses, TwoWritersAtOnceLoseNothing) {
    constexpr int kPerWriter = 300;
    // Both start on an empty machine root, so they also race to make the hive.
    Process first = StartWorker({"write", "SOFTWARE\\Race", "a", std::to_string(kPerWriter)});
    // Started before the first writer is waited for, so that the two can overlap. Waiting in
    // between would turn the race into two runs in sequence.
    Process second = StartWorker({"write", "SOFTWARE\\Race", "b", std::to_string(kPerWriter)});
    ExpectCleanExit(first);
    ExpectCleanExit(second);

    Key race;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Race", 0, KEY_READ, race.Out()), ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKey(race.Get(), nullptr, nullptr, &values, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    // Two writers with 300 values each must give exactly 600. The total catches extra values as
    // well as lost ones, and the loop below then checks each name and its number.
    EXPECT_EQ(values, 2u * kPerWriter);
    for (int i = 0; i < kPerWriter; ++i) {
        EXPECT_EQ(ReadDword(race.Get(), L"a" + std::to_wstring(i)), static_cast<DWORD>(i));
        EXPECT_EQ(ReadDword(race.Get(), L"b" + std::to_wstring(i)), static_cast<DWORD>(i));
    }
}

TEST_F(RegistryProcesses, KilledWriterLeavesCommittedValuesReadable) {
    constexpr int kCommitted = 50;
    TestPipe out;
    Process writer = StartWorker({"hold", "SOFTWARE\\Crash", std::to_string(kCommitted)}, out.write.Get());
    // With the parent's write end closed, a writer that dies before printing "ready" makes
    // WaitForText return false right away.
    out.write.Reset();
    ASSERT_TRUE(WaitForText(out.read.Get(), "ready")) << "the writer never reached its open transaction";

    // This handle is opened while the writer's transaction is still open and is used again after
    // the kill, so the test also covers a reader that lives through another process's crash.
    Key crash;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Crash", 0, KEY_ALL_ACCESS, crash.Out()), ERROR_SUCCESS);
    // Readers are not held up by the open write transaction.
    EXPECT_EQ(ReadDword(crash.Get(), L"committed7"), 7u);
    // A value set inside the unfinished transaction must not show up here even while its writer is
    // alive.
    EXPECT_EQ(ReadDword(crash.Get(), L"uncommitted"), std::nullopt);

    ASSERT_TRUE(writer.Terminate());
    const ProcessWaitResult result = writer.Wait(kChildBound);
    EXPECT_EQ(result.status, ProcessWaitStatus::Finished);
    // Confirms that the writer died from SIGKILL, which a process cannot catch, so it had no
    // chance to roll back or close the store itself.
    EXPECT_EQ(result.signal, SIGKILL);

    for (int i = 0; i < kCommitted; ++i) {
        EXPECT_EQ(ReadDword(crash.Get(), L"committed" + std::to_wstring(i)), static_cast<DWORD>(i));
    }
    DWORD size = 0;
    // Asks for the size through the API itself, because ReadDword would turn any error into
    // nullopt. Here the value must be missing, not merely unreadable.
    EXPECT_EQ(RegQueryValueEx(crash.Get(), L"uncommitted", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);

    // The dead writer's lock is gone: this process and a new one can write again.
    const DWORD after = 99;
    EXPECT_EQ(RegSetValueEx(crash.Get(), L"after", 0, REG_DWORD, reinterpret_cast<const std::uint8_t*>(&after), 4),
              ERROR_SUCCESS);
    // Adds again0, again1 and again2 from a new process. RunWorker also checks the exit code, so a
    // write blocked by a leftover lock would fail here.
    RunWorker({"write", "SOFTWARE\\Crash", "again", "3"});
    EXPECT_EQ(ReadDword(crash.Get(), L"again2"), 2u);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKey(crash.Get(), nullptr, nullptr, &values, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    // 50 committed values, one named "after" and three from the second worker make 54. A surviving
    // "uncommitted" would make it 55.
    EXPECT_EQ(values, kCommitted + 1u + 3u);
}

TEST_F(RegistryProcesses, NewProcessAfterRestartSeesNoVolatileKeys) {
    Key session;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Session", 0, nullptr, REG_OPTION_VOLATILE, KEY_READ,
                             nullptr, session.Out(), nullptr),
              ERROR_SUCCESS);
    // The non-volatile key is the control: it must outlive the boot change, which shows that the
    // cleanup takes volatile keys and not the whole hive.
    Key kept;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kept", 0, nullptr, 0, KEY_READ, nullptr, kept.Out(),
                             nullptr),
              ERROR_SUCCESS);
    // Within the same boot a volatile key is visible to other processes. Without this step the
    // later "open=2" could also mean that the key was never stored.
    EXPECT_THAT(RunWorker({"open", "SOFTWARE\\Session"}), ElementsAre("open=0"));

    RecordAnotherBoot(machine_.Path());
    // 2 is ERROR_FILE_NOT_FOUND. The worker is a new process, so it meets the changed boot id when
    // it first opens the hive.
    EXPECT_THAT(RunWorker({"open", "SOFTWARE\\Session"}), ElementsAre("open=2"));
    // This process must agree, although it created the key and still holds a handle to it.
    EXPECT_EQ(OpenCode(L"SOFTWARE\\Session"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenCode(L"SOFTWARE\\Kept"), ERROR_SUCCESS);
}

// An object destroyed at exit after the store (a log provider logging once more) finds the registry closed instead
// of reaching into freed hives.
TEST_F(RegistryProcesses, AfterTheStoreIsGoneAtExitACallFindsTheRegistryClosed) {
    Key kept;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\Kept", 0, nullptr, 0, KEY_READ, nullptr, kept.Out(),
                             nullptr),
              ERROR_SUCCESS);
    EXPECT_THAT(RunWorker({"open-at-exit", "SOFTWARE\Kept"}),
                ElementsAre("open=0", "exit-open=" + std::to_string(ERROR_REGISTRY_IO_FAILED)));
}

// Runs the worker under a different user id, which takes root. Tests built on this fixture are
// skipped for anyone else.
class RegistryOtherUser : public RegistryProcesses {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so worker_ may stay empty here
        // without being dereferenced later.
        if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
        // The test root is private to its maker; the other user must be able to reach the hive inside it.
        ASSERT_EQ(::chmod(machine_.Path().c_str(), 0755), 0);
        worker_.emplace(TestProgram("registry_worker"));
    }

    // Runs the worker as nobody, from a copy that nobody can reach wherever the build folder lies.
    std::vector<std::string> RunWorkerAsNobody(std::vector<std::string> arguments) {
        return RunWorker(std::move(arguments), ProcessCredentials{kNobody, kNobody, {}}, worker_->Path());
    }

    // Optional because the copy is made in SetUp, after the root check, and not when the fixture
    // is constructed.
    std::optional<platform::testing::SharedProgramCopy> worker_;
};

TEST_F(RegistryOtherUser, MachineHiveIsReadOnlyForOtherUsers) {
    {
        Key shared;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 shared.Out(), nullptr),
                  ERROR_SUCCESS);
        const DWORD value = 5;
        ASSERT_EQ(RegSetValueEx(shared.Get(), L"v", 0, REG_DWORD, reinterpret_cast<const std::uint8_t*>(&value), 4),
                  ERROR_SUCCESS);
    }
    const std::filesystem::path file = machine_.Path() / "var/lib/qdx-registry/machine.db";
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask drops the file type and keeps the permission bits, including setuid, setgid and
    // sticky. 0644 lets other users read the hive and leaves writing to its owner, root.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(status.st_uid, 0u);

    EXPECT_THAT(RunWorkerAsNobody({"probe", "SOFTWARE\\Shared", "v"}),
                ElementsAre("open-read=0", "query=0", "size=4", "set-through-read-handle=5", "open-write=5",
                            "set-through-root=5", "create=5", "delete=5"));
    // Looks at the store itself rather than trusting the codes the worker printed: the key was not
    // deleted and no subkey was added.
    EXPECT_EQ(OpenCode(L"SOFTWARE\\Shared"), ERROR_SUCCESS);
    EXPECT_EQ(OpenCode(L"SOFTWARE\\Shared\\new"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryOtherUser, ReaderAfterRestartDoesNotSeeVolatileKeysItCannotClear) {
    Key session;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Session", 0, nullptr, REG_OPTION_VOLATILE, KEY_READ,
                             nullptr, session.Out(), nullptr),
              ERROR_SUCCESS);
    EXPECT_THAT(RunWorkerAsNobody({"open", "SOFTWARE\\Session"}), ElementsAre("open=0"));
    // No registry call is made as root between this and the next worker. Such a call could clear
    // the stale keys first, and the test would no longer show that a reader without write access
    // hides them by itself.
    RecordAnotherBoot(machine_.Path());
    EXPECT_THAT(RunWorkerAsNobody({"open", "SOFTWARE\\Session"}), ElementsAre("open=2"));
}

// Workers that create one fresh hive at the same moment, round after round: every creation and write succeeds.
class RegistryHiveCreationRace : public RegistryProcesses, public ::testing::WithParamInterface<int> {};

TEST_P(RegistryHiveCreationRace, EveryWorkerCreatesAndWritesTheFreshHive) {
    constexpr int kRounds = 500;
    const int workers = GetParam();
    const std::filesystem::path roots = machine_.Path() / "rounds";
    // The root directories of all rounds are made before any worker starts, so workers race to
    // create hives and not the directories above them.
    for (int round = 0; round < kRounds; ++round) std::filesystem::create_directories(roots / std::to_string(round));
    const std::filesystem::path gate = machine_.Path() / "gate";
    // resize_file needs an existing file, so an empty one is made first. The bytes added by
    // growing it read as zero.
    std::ofstream(gate).close();
    std::filesystem::resize_file(gate, 4096);   // the workers' shared counter, zero

    std::vector<TestPipe> outputs(static_cast<std::size_t>(workers));
    std::vector<Process> running;
    for (int index = 0; index < workers; ++index) {
        running.push_back(StartWorker({"race", gate.string(), roots.string(), std::to_string(kRounds),
                                       std::to_string(workers), std::to_string(index)},
                                      outputs[static_cast<std::size_t>(index)].write.Get()));
        // Closes the parent's copy so that ReadAll on this pipe can reach its end once the worker
        // has exited.
        outputs[static_cast<std::size_t>(index)].write.Reset();
    }
    for (int index = 0; index < workers; ++index) {
        // The bound is longer than kChildBound because one worker goes through all 500 rounds.
        const ProcessWaitResult result = running[static_cast<std::size_t>(index)].Wait(std::chrono::seconds(300));
        EXPECT_EQ(result.status, ProcessWaitStatus::Finished);
        // GoogleTest evaluates the streamed message just when the check fails, so the pipe is read
        // for a failing worker and left alone otherwise.
        EXPECT_EQ(result.exitCode, 0) << "worker " << index << ": "
                                      << ReadAll(outputs[static_cast<std::size_t>(index)].read.Get());
    }

    // Every round's hive holds every worker's value.
    int complete = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Points this process at the root of one round, so the open below reads that round's hive.
        ASSERT_TRUE(WriteEnvironmentVariable("QDX_MACHINE_ROOT", (roots / std::to_string(round)).string()));
        Key race;
        bool all = RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Race", 0, KEY_READ, race.Out()) == ERROR_SUCCESS;
        for (int index = 0; all && index < workers; ++index) {
            // Each worker leaves the round number under its own name: in round 7 with four
            // workers, w0 to w3 must all be 7. A value that landed in another round's hive would
            // not match.
            all = ReadDword(race.Get(), L"w" + std::to_wstring(index)) == static_cast<DWORD>(round);
        }
        // Counting whole rounds gives one failure with a total instead of a message for each
        // missing value.
        if (all) ++complete;
    }
    // Puts the fixture's own root back, so registry calls after the loop do not keep using the
    // last round's hive.
    ASSERT_TRUE(WriteEnvironmentVariable("QDX_MACHINE_ROOT", machine_.Path().string()));
    EXPECT_EQ(complete, kRounds);
}

// The generator turns 2 into "2Workers". Test names may hold only letters, digits and underscores,
// so any new parameter type must be rendered within that set.
INSTANTIATE_TEST_SUITE_P(Workers, RegistryHiveCreationRace, ::testing::Values(2, 4, 8),
                         [](const auto& info) { return std::to_string(info.param) + "Workers"; });

TEST(RegistryThreads, ThreadsShareHandlesAndStores) {
    // Declared before the shared key, so the key is destroyed first, while its root still exists.
    platform::testing::TestMachineRoot machine;
    constexpr int kThreads = 8;
    constexpr int kValuesEach = 100;
    Key shared;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Threads", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                             shared.Out(), nullptr),
              ERROR_SUCCESS);
    // One slot per thread. Each thread writes to its own int, so the counters need no lock.
    std::vector<int> failures(kThreads, 0);
    {
        // The enclosing block matters: jthread joins in its destructor, so all threads have ended
        // before failures and the key's counts are read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it while threads run. The rest is
            // captured by reference and outlives the threads.
            threads.emplace_back([&, t] {
                for (int i = 0; i < kValuesEach; ++i) {
                    const std::wstring name = L"t" + std::to_wstring(t) + L"_" + std::to_wstring(i);
                    // Values differ across threads because i stays below 1000: thread 3 at step 42
                    // stores 3042. A read that returned another thread's value would be noticed.
                    const DWORD value = static_cast<DWORD>(t * 1000 + i);
                    if (RegSetValueEx(shared.Get(), name.c_str(), 0, REG_DWORD,
                                      reinterpret_cast<const std::uint8_t*>(&value), 4) != ERROR_SUCCESS ||
                        ReadDword(shared.Get(), name) != value) {
                        ++failures[t];
                    }
                    // Handles of its own, opened and closed while the others work.
                    Key own;
                    const std::wstring path = L"SOFTWARE\\Threads\\k" + std::to_wstring(t);
                    // The first pass creates the subkey and the later 99 open the existing one, so
                    // each thread adds one subkey in total.
                    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                       own.Out(), nullptr) != ERROR_SUCCESS) {
                        ++failures[t];
                    }
                }
            });
        }
    }
    EXPECT_THAT(failures, ::testing::Each(0));
    DWORD values = 0;
    DWORD subkeys = 0;
    ASSERT_EQ(RegQueryInfoKey(shared.Get(), &subkeys, nullptr, &values, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    // 8 threads with 100 values each give 800 values, and the one subkey per thread gives 8.
    EXPECT_EQ(values, static_cast<DWORD>(kThreads * kValuesEach));
    EXPECT_EQ(subkeys, static_cast<DWORD>(kThreads));
}

}  // namespace
}  // namespace registry_process_test
}  // namespace platform
