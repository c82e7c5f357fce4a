#include "platform/processlist/HostAccount.h"

#include "platform/ipc/PipesFolder.h"
#include "platform/ipc/SeqPacketSocket.h"
#include "platform/processlist/TransientSweep.h"
#include "platform/processlist/UserIpc.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/Process.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/testing/UserLeftovers.h"
#include "platform/usertask/UserTask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mqueue.h>
#include <set>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace host_account_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A narrow range of three free uids inside the transient range, away from those other tests' hosts may hold.
std::uint32_t FreeNarrowRange() {
    const std::set<std::uint32_t> held = IdsHeldByProcesses(kTransientUidFirst, kTransientUidLast);
    const std::uint32_t span = kTransientUidLast - kTransientUidFirst - 2;
    const std::uint32_t start = static_cast<std::uint32_t>(::getpid()) % span;
    for (std::uint32_t i = 0; i < span; ++i) {
        const std::uint32_t first = kTransientUidFirst + (start + i) % span;
        bool free = true;
        for (std::uint32_t uid = first; uid < first + 3 && free; ++uid) {
            free = held.count(uid) == 0 && !IsKnownAccountId(uid);
        }
        if (free) return first;
    }
    return 0;
}

// A process that holds `uid` until it is ended.
Process HoldUid(std::uint32_t uid) {
    ProcessOptions options;
    options.arguments = {"600"};
    options.credentials = ProcessCredentials{uid, uid, {}};
    options.workingFolder = "/";
    options.exitCodeChannel = false;
    std::error_code error;
    Process process = Process::Start("/bin/sleep", options, error);
    EXPECT_TRUE(process.IsValid()) << error.message();
    return process;
}

class HostAccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!IsPrivileged()) GTEST_SKIP() << "needs root to hand folders and processes to other users";
        first_ = FreeNarrowRange();
        if (first_ == 0) GTEST_SKIP() << "no three free uids in a row in the transient range";
        tmp_ = root_.Path() / "tmp";
        fs::create_directories(tmp_);
        options_.first = first_;
        options_.last = first_ + 2;
        options_.fileFolders = {tmp_};
    }

    fs::path Homes() const { return MachinePath(MachinePlace::Runtime) / "uihost"; }

    platform::testing::TestMachineRoot root_;
    fs::path tmp_;
    TransientUserOptions options_;
    std::uint32_t first_ = 0;  // the first of the three uids the test works with
};

// A uid that owns a file, one that a process holds and one taken by a live run are never chosen; the one that is
// left is, every time; with none left the claim fails.
TEST_F(HostAccountTest, AUidThatAFileOrAProcessOrARunHoldsIsNeverChosen) {
    const fs::path left = tmp_ / "deep/left-behind";
    fs::create_directories(left.parent_path());
    std::ofstream(left) << "by an earlier run";
    ASSERT_EQ(::chown(left.c_str(), first_, first_), 0);
    Process holder = HoldUid(first_ + 1);
    for (int round = 0; round < 5; ++round) {
        std::error_code error;
        auto account = HostAccount::ClaimTransient(options_, error);
        ASSERT_NE(account, nullptr) << error.message();
        EXPECT_EQ(account->Uid(), first_ + 2);
        EXPECT_EQ(account->Gid(), first_ + 2);
        EXPECT_TRUE(account->IsTransient());
        // While this run holds it, no other run gets it, nor any other.
        auto second = HostAccount::ClaimTransient(options_, error);
        EXPECT_EQ(second, nullptr);
        EXPECT_EQ(error, std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    holder.Terminate();
    holder.Wait(10s);
}

// The home is made by root and handed over whole: 0700, the account's, with what root put in it; the end of the
// run ends every process of the uid and removes the home.
TEST_F(HostAccountTest, TheHomeIsHandedOverAndEverythingEndsWithTheRun) {
    std::error_code error;
    auto account = HostAccount::ClaimTransient(options_, error);
    ASSERT_NE(account, nullptr) << error.message();
    const std::uint32_t uid = account->Uid();
    const fs::path home = account->Home();
    EXPECT_EQ(home.parent_path(), Homes());
    ASSERT_TRUE(account->WriteHomeFile(".Xauthority", "cookie", error)) << error.message();
    ASSERT_TRUE(account->MakeHomeFolder("runtime", error)) << error.message();
    // A tmpfs of its own that no path reaches: only the host's view attaches it.
    const int homeFd = account->HomeFolderFd();
    struct statfs volume {};
    ASSERT_EQ(::fstatfs(homeFd, &volume), 0);
    EXPECT_EQ(volume.f_type, TMPFS_MAGIC);
    EXPECT_FALSE(fs::exists(fs::symlink_status(home)));
    struct stat status {};
    ASSERT_EQ(::fstat(homeFd, &status), 0);
    EXPECT_EQ(status.st_uid, 0u);  // root's until handed over
    ASSERT_TRUE(account->HandOverHome(error)) << error.message();
    for (const char* name : {"", ".Xauthority", "runtime"}) {
        ASSERT_EQ(::fstatat(homeFd, name, &status, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH), 0) << name;
        EXPECT_EQ(status.st_uid, uid) << name;
        EXPECT_EQ(status.st_gid, uid) << name;
        EXPECT_EQ(status.st_mode & 07777, S_ISDIR(status.st_mode) ? 0700u : 0600u) << name;
    }
    EXPECT_FALSE(account->WriteHomeFile("late", "x", error));  // nothing of root's goes in once it is theirs

    Process first = HoldUid(uid);
    Process second = HoldUid(uid);
    std::string problem;
    EXPECT_TRUE(account->End(problem)) << problem;
    EXPECT_EQ(first.Wait(10s).signal, SIGKILL);
    EXPECT_EQ(second.Wait(10s).signal, SIGKILL);
    EXPECT_FALSE(fs::exists(home));
    EXPECT_TRUE(IdsHeldByProcesses(uid, uid).empty());
}

// Another run's uid lock (as another installer holds it while its host runs) keeps that uid from this run, even
// where nothing else shows the uid in use; two claims at once never share a uid.
TEST_F(HostAccountTest, AUidWhoseLockAnotherRunHoldsIsNeverChosen) {
    const fs::path locks = MachinePath(MachinePlace::Runtime) / "uids";
    fs::create_directories(locks);
    ASSERT_EQ(::chmod(locks.c_str(), 0700), 0);
    std::vector<UniqueFd> held;
    for (const std::uint32_t uid : {first_, first_ + 1}) {
        held.emplace_back(::open((locks / (std::to_string(uid) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(held.back());
        ASSERT_EQ(::flock(held.back().Get(), LOCK_EX | LOCK_NB), 0);
    }
    for (int round = 0; round < 5; ++round) {
        std::error_code error;
        auto account = HostAccount::ClaimTransient(options_, error);
        ASSERT_NE(account, nullptr) << error.message();
        EXPECT_EQ(account->Uid(), first_ + 2);
        // Its own lock is held for the run.
        const UniqueFd mine(::open((locks / (std::to_string(first_ + 2) + ".lock")).c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(mine);
        EXPECT_NE(::flock(mine.Get(), LOCK_EX | LOCK_NB), 0);
    }
    held.clear();

    std::unique_ptr<HostAccount> claimed[2];
    std::error_code errors[2];
    {
        std::thread other([&] { claimed[1] = HostAccount::ClaimTransient(options_, errors[1]); });
        claimed[0] = HostAccount::ClaimTransient(options_, errors[0]);
        other.join();
    }
    ASSERT_NE(claimed[0], nullptr) << errors[0].message();
    ASSERT_NE(claimed[1], nullptr) << errors[1].message();
    EXPECT_NE(claimed[0]->Uid(), claimed[1]->Uid());
}

// As `uid`, in a child: a System V shared memory segment, semaphore set and message queue, and the POSIX message
// queue `queue`.
testing::IpcObjects MakeIpcAs(std::uint32_t uid, const std::string& queue) {
    testing::IpcObjects objects;
    int pipeEnds[2];
    EXPECT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::syscall(SYS_setresgid, uid, uid, uid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0) ::_exit(1);
        const int made[3] = {::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600), ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600),
                             ::msgget(IPC_PRIVATE, IPC_CREAT | 0600)};
        const mqd_t posix = ::mq_open(queue.c_str(), O_CREAT | O_RDWR, 0600, nullptr);
        if (::write(pipeEnds[1], made, sizeof made) != sizeof made) ::_exit(1);
        ::_exit(posix == static_cast<mqd_t>(-1) ? 2 : 0);
    }
    ::close(pipeEnds[1]);
    int ids[3] = {-1, -1, -1};
    EXPECT_EQ(::read(pipeEnds[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
    ::close(pipeEnds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const int id : ids) EXPECT_GE(id, 0);
    struct shmid_ds segment {};
    EXPECT_EQ(::shmctl(ids[0], IPC_STAT, &segment), 0);
    EXPECT_EQ(segment.shm_perm.uid, uid);
    objects = {ids[0], ids[1], ids[2], queue};
    return objects;
}

// What a uid can own besides files goes with its run: its System V shared memory, semaphores and message queues
// and its POSIX message queues.
TEST_F(HostAccountTest, TheEndRemovesTheUidsIpcObjects) {
    std::error_code error;
    auto account = HostAccount::ClaimTransient(options_, error);
    ASSERT_NE(account, nullptr) << error.message();
    const testing::IpcObjects objects =
        MakeIpcAs(account->Uid(), "/qdx-host-account-test-" + std::to_string(::getpid()));
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(testing::IpcObjectsLeft(objects).size(), 4u);

    std::string problem;
    EXPECT_TRUE(account->End(problem)) << problem;
    EXPECT_THAT(testing::IpcObjectsLeft(objects), ::testing::IsEmpty());
}

// A run that ended without cleaning up left its home: the next run removes it, unless a process still holds its uid.
TEST_F(HostAccountTest, HomesOfEndedRunsAreRemovedUnlessTheirUidIsStillHeld) {
    fs::create_directories(Homes() / (std::to_string(first_) + "-0000000000000001") / "inner");
    fs::create_directories(Homes() / (std::to_string(first_ + 1) + "-0000000000000002"));
    Process holder = HoldUid(first_ + 1);
    std::error_code error;
    auto account = HostAccount::ClaimTransient(options_, error);
    ASSERT_NE(account, nullptr) << error.message();
    EXPECT_NE(account->Uid(), first_ + 1);
    EXPECT_FALSE(fs::exists(Homes() / (std::to_string(first_) + "-0000000000000001")));
    EXPECT_TRUE(fs::exists(Homes() / (std::to_string(first_ + 1) + "-0000000000000002")));
    holder.Terminate();
    holder.Wait(10s);
}

// What a run of `uid` killed before its end leaves: a home with a file of the uid in it, the pipe socket made for the
// uid, and IPC objects of the uid.
struct Leftovers {
    fs::path home;
    fs::path socket;
    testing::IpcObjects ipc;
};

Leftovers LeaveRunOf(std::uint32_t uid, const fs::path& homes) {
    Leftovers left;
    left.home = homes / (std::to_string(uid) + "-00000000000000aa");
    fs::create_directories(left.home / "tmp");
    std::ofstream(left.home / "tmp/file") << "of the host";
    EXPECT_EQ(::chown((left.home / "tmp/file").c_str(), uid, uid), 0);
    EXPECT_EQ(::chown(left.home.c_str(), uid, uid), 0);
    std::error_code error;
    const UniqueFd pipes = OpenPipesFolder(error);
    EXPECT_TRUE(pipes) << error.message();
    const std::string name = PipeSocketName("sweep-test-" + std::to_string(uid));
    // Listening, then dropped as a killed server drops it: the file, the uid's, stays.
    EXPECT_TRUE(ListenSeqPacket(pipes.Get(), name, uid, error)) << error.message();
    left.socket = PipesFolderPath() / name;
    left.ipc = MakeIpcAs(uid, "/qdx-sweep-test-" + std::to_string(uid));
    return left;
}

bool AllThere(const Leftovers& left) {
    return fs::exists(left.home) && fs::exists(left.socket) && testing::IpcObjectsLeft(left.ipc).size() == 4;
}

bool NoneThere(const Leftovers& left) {
    return !fs::exists(left.home) && !fs::exists(left.socket) && testing::IpcObjectsLeft(left.ipc).empty();
}

std::vector<std::uint32_t> SweptUids(const TransientSweep& sweep) {
    std::vector<std::uint32_t> uids;
    for (const SweptTransientUid& swept : sweep.uids) {
        EXPECT_EQ(swept.problem, "") << swept.uid;
        uids.push_back(swept.uid);
    }
    return uids;
}

// Runs killed before their end: the sweep removes what one left (home, pipe socket, IPC, lock file) once no run
// holds its uid's lock and no process its uid, and then that uid can be claimed again; a uid that has no lock file
// of ours is never touched.
TEST_F(HostAccountTest, TheSweepRemovesWhatKilledRunsLeftOnceTheirUidIsFree) {
    const std::uint32_t ended = first_, live = first_ + 1, foreign = first_ + 2;
    const fs::path locks = HostAccount::UidLocksFolder();
    fs::create_directories(locks);
    ASSERT_EQ(::chmod(locks.c_str(), 0700), 0);
    const auto lockFile = [&](std::uint32_t uid) { return locks / (std::to_string(uid) + ".lock"); };
    std::ofstream(lockFile(ended)).close();
    UniqueFd liveLock(::open(lockFile(live).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(liveLock);
    ASSERT_EQ(::flock(liveLock.Get(), LOCK_EX | LOCK_NB), 0);  // another run's, while its host runs
    std::map<std::uint32_t, Leftovers> left;
    for (const std::uint32_t uid : {ended, live, foreign}) left[uid] = LeaveRunOf(uid, Homes());
    ASSERT_FALSE(HasFailure());

    EXPECT_THAT(SweptUids(SweepEndedTransientRuns()), ::testing::ElementsAre(ended));
    EXPECT_TRUE(NoneThere(left[ended]));
    EXPECT_FALSE(fs::exists(lockFile(ended)));
    EXPECT_TRUE(AllThere(left[live]));
    EXPECT_TRUE(AllThere(left[foreign]));

    // The live run ends without its clean-up, but a process of its uid lives on: still nothing is touched, and the
    // sweep says why.
    liveLock.Reset();
    Process holder = HoldUid(live);
    const TransientSweep held = SweepEndedTransientRuns();
    ASSERT_EQ(held.uids.size(), 1u);
    EXPECT_EQ(held.uids[0].uid, live);
    EXPECT_THAT(held.uids[0].removed, ::testing::IsEmpty());
    EXPECT_EQ(held.uids[0].problem,
              "processes of the uid still run, so nothing of it is removed and its lock file is kept");
    EXPECT_TRUE(AllThere(left[live]));
    EXPECT_TRUE(fs::exists(lockFile(live)));
    holder.Terminate();
    holder.Wait(10s);
    EXPECT_THAT(SweptUids(SweepEndedTransientRuns()), ::testing::ElementsAre(live));
    EXPECT_TRUE(NoneThere(left[live]));
    EXPECT_FALSE(fs::exists(lockFile(live)));
    EXPECT_TRUE(AllThere(left[foreign]));

    // Nothing of theirs keeps the swept uids out of use (the search of R/run/qdx included).
    for (const std::uint32_t uid : {ended, live}) {
        std::error_code error;
        EXPECT_NE(HostAccount::ClaimTransient({uid, uid, {}, {}}, error), nullptr) << uid << ": " << error.message();
    }
    std::string problem;
    EXPECT_TRUE(RemoveIpcOfUser(foreign, problem)) << problem;
}

// A run that takes a uid and the sweep of ended runs agree on the uid's lock: while a run lives the sweep leaves its
// uid alone, and a run gone without its clean-up (as a killed one is) left the lock the sweep finds and frees, so that
// the uid can be claimed again.
TEST_F(HostAccountTest, TheSweepKnowsTheLockARunTakes) {
    std::error_code error;
    auto live = HostAccount::ClaimTransient(options_, error);
    ASSERT_NE(live, nullptr) << error.message();
    // Another run, in a child that ends without the run's clean-up.
    const TransientUserOptions options = options_;
    const std::uint32_t first = first_;
    const int claimed = RunTaskAsUser(
        ProcessCredentials{0, 0, {}},
        [&options, first] {
            std::error_code claimError;
            const HostAccount* killed = HostAccount::ClaimTransient(options, claimError).release();
            return killed == nullptr ? 255 : static_cast<int>(killed->Uid() - first);
        },
        error);
    ASSERT_TRUE(claimed >= 0 && claimed <= 2) << claimed << " " << error.message();
    const std::uint32_t ended = first_ + static_cast<std::uint32_t>(claimed);
    ASSERT_NE(ended, live->Uid());

    EXPECT_THAT(SweptUids(SweepEndedTransientRuns()), ::testing::ElementsAre(ended));
    EXPECT_THAT(SweptUids(SweepEndedTransientRuns()), ::testing::IsEmpty());
    auto again = HostAccount::ClaimTransient({ended, ended, {}, {}}, error);
    EXPECT_NE(again, nullptr) << error.message();
    // The live run's uid stays its own until its end.
    EXPECT_EQ(HostAccount::ClaimTransient({live->Uid(), live->Uid(), {}, {}}, error), nullptr);
    std::string problem;
    EXPECT_TRUE(live->End(problem)) << problem;
    if (again) EXPECT_TRUE(again->End(problem)) << problem;
}

constexpr std::uint32_t kLocalUser = 54321;  // a local user who wants a uid that owns files handed to the next host
constexpr int kChainDepth = 300;            // far below where a walk counting its depth would have stopped

// As the local user: a chain of kChainDepth folders "d" in the open folder, the last one open to everyone (where an
// earlier host left its program); made one step at a time by descriptor, as the user would.
int MakeChain(const fs::path& where) {
    int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < kChainDepth && fd >= 0; ++level) {
        const int next = ::mkdirat(fd, "d", 0755) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        ::close(fd);
        fd = next;
    }
    if (fd < 0 || ::fchmod(fd, 0777) != 0) return 1;
    ::close(fd);
    return 0;
}

// As the earlier host's uid: its program at the end of the chain.
int LeaveProgram(const fs::path& where) {
    int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < kChainDepth && fd >= 0; ++level) {
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    const int file = fd < 0 ? -1 : ::openat(fd, "left-program", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 04755);
    const bool made = file >= 0 && ::fchmod(file, 04755) == 0;
    if (file >= 0) ::close(file);
    if (fd >= 0) ::close(fd);
    return made ? 0 : 1;
}

int AsUser(std::uint32_t uid, const std::function<int()>& task) {
    std::error_code error;
    const int status = RunTaskAsUser(ProcessCredentials{uid, uid, {}}, task, error);
    EXPECT_FALSE(error) << error.message();
    return status;
}

// A uid that owns a file at the end of a deep chain a local user made is found: the search counts entries, not
// depth, so the chain cannot blind it, and the uid is never handed out; with every other uid taken the claim fails.
TEST_F(HostAccountTest, AUidOwningAFileAtTheEndOfADeepChainIsNeverChosen) {
    fs::permissions(root_.Path(), fs::perms(0755));
    fs::permissions(tmp_, fs::perms(01777));
    ASSERT_EQ(AsUser(kLocalUser, [&] { return MakeChain(tmp_); }), 0);
    ASSERT_EQ(AsUser(first_, [&] { return LeaveProgram(tmp_); }), 0);
    const fs::path shallow = tmp_ / "shallow";
    std::ofstream(shallow) << "by another earlier run";
    ASSERT_EQ(::chown(shallow.c_str(), first_ + 1, first_ + 1), 0);
    for (int round = 0; round < 8; ++round) {
        std::error_code error;
        auto account = HostAccount::ClaimTransient(options_, error);
        ASSERT_NE(account, nullptr) << error.message();
        EXPECT_EQ(account->Uid(), first_ + 2);
    }
    Process holder = HoldUid(first_ + 2);
    std::error_code error;
    EXPECT_EQ(HostAccount::ClaimTransient(options_, error), nullptr);
    EXPECT_EQ(error, std::make_error_code(std::errc::resource_unavailable_try_again)) << error.message();
    holder.Terminate();
    holder.Wait(10s);
}

// A search that cannot see every entry refuses, whatever uid looks free, and says why; nothing is claimed.
TEST_F(HostAccountTest, ASearchPushedPastItsEntryBoundRefusesWithItsReason) {
    fs::permissions(root_.Path(), fs::perms(0755));
    fs::permissions(tmp_, fs::perms(01777));
    ASSERT_EQ(AsUser(kLocalUser, [&] { return MakeChain(tmp_); }), 0);
    options_.fileScan.maxEntries = kChainDepth / 2;
    std::error_code error;
    EXPECT_EQ(HostAccount::ClaimTransient(options_, error), nullptr);
    EXPECT_EQ(error, HostAccountError::FileSearchTooLarge);
    EXPECT_THAT(error.message(), ::testing::HasSubstr("could not finish"));
    EXPECT_TRUE(!fs::exists(Homes()) || fs::is_empty(Homes()));
    // With room for every entry the same folders are searched to their end.
    options_.fileScan.maxEntries = kChainDepth + 1;
    auto account = HostAccount::ClaimTransient(options_, error);
    EXPECT_NE(account, nullptr) << error.message();
}

enum class Refused { PlantedHomes, NoFreeUid, SearchTooLarge, PlantedLocks, ForeignLocks };

struct RefusalCase {
    const char* name;
    Refused refused;
};

class HostAccountRefusal : public HostAccountTest, public ::testing::WithParamInterface<RefusalCase> {};

// Every refusal of a transient uid says what was refused, in words a user can act on (the UI host's console line).
TEST_P(HostAccountRefusal, SaysWhatWasRefused) {
    const RefusalCase& c = GetParam();
    std::string expected;
    if (c.refused == Refused::PlantedHomes) {
        fs::create_directories(Homes().parent_path());
        fs::create_directories(root_.Path() / "elsewhere");
        fs::create_directory_symlink(root_.Path() / "elsewhere", Homes());
        expected = "the homes folder " + Homes().string() + " cannot be used: " +
                   std::generic_category().message(ELOOP);
    } else if (c.refused == Refused::NoFreeUid) {
        for (std::uint32_t uid = first_; uid <= first_ + 2; ++uid) {
            const fs::path left = tmp_ / ("left-" + std::to_string(uid));
            std::ofstream(left) << "by an earlier run";
            ASSERT_EQ(::chown(left.c_str(), uid, uid), 0);
        }
        expected = "no transient uid from " + std::to_string(first_) + " to " + std::to_string(first_ + 2) + " is free";
    } else if (c.refused == Refused::PlantedLocks || c.refused == Refused::ForeignLocks) {
        const fs::path locks = MachinePath(MachinePlace::Runtime) / "uids";
        fs::create_directories(locks.parent_path());
        if (c.refused == Refused::PlantedLocks) {
            fs::create_directories(root_.Path() / "elsewhere");
            fs::create_directory_symlink(root_.Path() / "elsewhere", locks);
        } else {
            fs::create_directories(locks);
            ASSERT_EQ(::chown(locks.c_str(), kLocalUser, kLocalUser), 0);
        }
        expected = "the lock folder " + locks.string() + " cannot be used: " +
                   std::generic_category().message(c.refused == Refused::PlantedLocks ? ELOOP : EPERM);
    } else {
        for (int i = 0; i < 4; ++i) std::ofstream(tmp_ / ("entry-" + std::to_string(i))).close();
        options_.fileScan.maxEntries = 2;
        expected = make_error_code(HostAccountError::FileSearchTooLarge).message();
    }
    std::error_code error;
    std::string refusal;
    EXPECT_EQ(HostAccount::ClaimTransient(options_, error, &refusal), nullptr);
    EXPECT_TRUE(error);
    EXPECT_EQ(refusal, expected);
    if (c.refused != Refused::PlantedHomes) {
        EXPECT_TRUE(!fs::exists(Homes()) || fs::is_empty(Homes()));
    } else {
        EXPECT_TRUE(fs::is_empty(root_.Path() / "elsewhere"));
        // A fixed account's home goes there too, and is refused alike.
        EXPECT_EQ(HostAccount::ForAccount(65534, 65534, error, &refusal), nullptr);
        EXPECT_EQ(refusal, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostAccountRefusal,
                         ::testing::Values(RefusalCase{"PlantedHomesFolder", Refused::PlantedHomes},
                                           RefusalCase{"NoFreeUid", Refused::NoFreeUid},
                                           RefusalCase{"SearchTooLarge", Refused::SearchTooLarge},
                                           RefusalCase{"PlantedLockFolder", Refused::PlantedLocks},
                                           RefusalCase{"ForeignLockFolder", Refused::ForeignLocks}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostAccountTest, AFixedAccountIsNeverRoot) {
    std::error_code error;
    EXPECT_EQ(HostAccount::ForAccount(0, 65534, error), nullptr);
    EXPECT_EQ(HostAccount::ForAccount(65534, 0, error), nullptr);
    auto account = HostAccount::ForAccount(65534, 65534, error);
    ASSERT_NE(account, nullptr) << error.message();
    EXPECT_FALSE(account->IsTransient());
    EXPECT_TRUE(fs::is_directory(account->Home()));
    const fs::path home = account->Home();
    account.reset();
    EXPECT_FALSE(fs::exists(home));
}

TEST(HostAccountLookUp, ByNameOrByUid) {
    std::uint32_t uid = 1;
    std::uint32_t gid = 1;
    ASSERT_TRUE(LookUpAccount("root", uid, gid));
    EXPECT_EQ(uid, 0u);
    ASSERT_TRUE(LookUpAccount("65534", uid, gid));
    EXPECT_EQ(uid, 65534u);
    EXPECT_FALSE(LookUpAccount("no-such-account-here", uid, gid));
    EXPECT_FALSE(LookUpAccount("", uid, gid));
}

}  // namespace
}  // namespace host_account_test
}  // namespace platform
