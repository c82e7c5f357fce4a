/*
 * Checks named mutexes inside one process, between its threads and between processes, together
 * with the lock files behind them. Cross-process tests start a mutex_holder child through
 * MutexHolder and read its status and wait lines before acting, so the child's progress is known
 * at each step. The fixture holds a test machine root, and the path tests look for lock files
 * below it. A testing hook swaps a folder in the middle of a creation, and it must be cleared
 * again because it refers to locals of the test. The last test checks the SHA-256 code directly.
 */
#include "platform/filesystem/CheckedFolder.h"
#include "platform/mutex/NamedMutex.h"
#include "platform/process/Process.h"
#include "platform/runtime/RuntimeFolder.h"
#include "platform/src/mutex/Sha256.h"
#include "platform/text/TextEncoding.h"

#include "ProcessTestPrograms.h"
#include "platform/testing/TestMachineRoot.h"

#include <atomic>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>

namespace platform {
namespace named_mutex_test {
namespace {

using testing::TestPipe;
using testing::TestProgram;

// Limits a single poll or wait on a child, in milliseconds; the hand-over test between threads
// uses it too.
constexpr int kChildBoundMs = 30000;
constexpr DWORD kSuccess = static_cast<DWORD>(ERROR_SUCCESS);
constexpr DWORD kAlreadyExists = static_cast<DWORD>(ERROR_ALREADY_EXISTS);

// A mutex_holder child driven line by line; every read is bounded.
class MutexHolder {
public:
    // The child gets the read end of input_ as its stdin and the write end of output_ as its
    // stdout, and the mutex name as its argument.
    explicit MutexHolder(const std::string& name) {
        ProcessOptions options;
        options.arguments = {name};
        options.stdinFd = input_.read.Get();
        options.stdoutFd = output_.write.Get();
        std::error_code error;
        child_ = Process::Start(TestProgram("mutex_holder"), options, error);
        EXPECT_FALSE(error) << error.message();
        // The parent drops its copies of the child's ends once the child has them. If
        // output_.write stayed open here, a dead child would never show up as end of file, and
        // ReadLine would sit out the whole bound.
        input_.read.Reset();
        output_.write.Reset();
    }

    // One read may bring several lines or a part of one, so the rest stays in buffer_: from
    // "status=0\nwa" this returns "status=0" and keeps "wa" for the next call. Failures come back
    // as "<no answer>" or "<end>", which match no expected line and so show up in the caller's
    // comparison.
    std::string ReadLine() {
        while (true) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd entry{output_.read.Get(), POLLIN, 0};
            // A time-out gives 0 and an error -1. A pipe closed by the child still counts as 1, so
            // that case goes on to the read and ends as "<end>". The bound applies to each poll,
            // not to the whole line.
            if (::poll(&entry, 1, kChildBoundMs) != 1) return "<no answer>";
            char chunk[256];
            const ssize_t got = ::read(output_.read.Get(), chunk, sizeof chunk);
            if (got <= 0) return "<end>";
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    void Send(const std::string& command) {
        const std::string line = command + "\n";
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(::write(input_.write.Get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // Ends the child the normal way (end of stdin) and waits for it.
    void Finish() {
        // Closing the write end is what the child sees as end of input, so nothing can be sent
        // after this.
        input_.write.Reset();
        EXPECT_EQ(child_.Wait(std::chrono::milliseconds(kChildBoundMs)).status, ProcessWaitStatus::Finished);
    }

    // SIGKILL can't be caught, so the child runs no cleanup of its own. Waiting for it here means
    // that the process is gone before the test takes its next step.
    void Kill() {
        EXPECT_TRUE(child_.Terminate());
        EXPECT_EQ(child_.Wait(std::chrono::milliseconds(kChildBoundMs)).signal, SIGKILL);
    }

private:
    TestPipe input_;
    TestPipe output_;
    Process child_;
    // Bytes received after the last line that was returned.
    std::string buffer_;
};

// Builds the line the child prints for a wait, with the result as a plain number: a result of
// value 5 would read "wait=5".
std::string WaitLine(MutexWaitResult result) {
    return "wait=" + std::to_string(static_cast<std::uint32_t>(result));
}

class NamedMutexTest : public ::testing::Test {
protected:
    // Outlives the locals of each test body, so their mutex handles are closed before the root
    // goes away.
    testing::TestMachineRoot root_;
};

TEST_F(NamedMutexTest, ReportsWhetherAHandleIsAlreadyOpen) {
    NamedMutex first = NamedMutex::Create(L"single-instance");
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Status(), kSuccess);
    NamedMutex second = NamedMutex::Create(L"single-instance");
    // ERROR_ALREADY_EXISTS is not a failure here: the handle is valid and can be used.
    ASSERT_TRUE(second);
    EXPECT_EQ(second.Status(), kAlreadyExists);
    EXPECT_TRUE(second.AlreadyExisted());
    NamedMutex local = NamedMutex::Create(L"Local\\single-instance");
    EXPECT_EQ(local.Status(), kAlreadyExists);
    // Once every handle is closed the name is free again, even though the lock file stays.
    first.Close();
    second.Close();
    local.Close();
    NamedMutex again = NamedMutex::Create(L"single-instance");
    EXPECT_EQ(again.Status(), kSuccess);
}

TEST_F(NamedMutexTest, OpenNeedsAnExistingMutex) {
    EXPECT_EQ(NamedMutex::Open(L"nobody").Status(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Has to stay open for the next line to succeed, as a mutex exists only while some handle to
    // it is open.
    NamedMutex created = NamedMutex::Create(L"somebody");
    NamedMutex opened = NamedMutex::Open(L"somebody");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened.Status(), kSuccess);
    EXPECT_EQ(NamedMutex::Create(L"").Status(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(NamedMutexTest, OwnershipIsRecursiveAndPerThread) {
    NamedMutex mutex = NamedMutex::Create(L"recursive");
    ASSERT_EQ(mutex.Wait(0), MutexWaitResult::Acquired);
    ASSERT_EQ(mutex.Wait(0), MutexWaitResult::Acquired);
    // A second handle in the same process refers to the same mutex: the owner gets it again at once.
    NamedMutex other = NamedMutex::Create(L"recursive");
    ASSERT_EQ(other.Wait(0), MutexWaitResult::Acquired);

    // Both start with values the checks below reject, so a thread that never set them would fail
    // the test.
    MutexWaitResult fromOtherThread = MutexWaitResult::Failed;
    bool releasedByOtherThread = true;
    std::thread([&] {
        fromOtherThread = other.Wait(20);
        releasedByOtherThread = mutex.Release();
    }).join();
    EXPECT_EQ(fromOtherThread, MutexWaitResult::Timeout);
    EXPECT_FALSE(releasedByOtherThread);

    // Three waits need three releases, and either handle may give them, because the count belongs
    // to the mutex and not to the handle.
    EXPECT_TRUE(mutex.Release());
    EXPECT_TRUE(other.Release());
    EXPECT_TRUE(mutex.Release());
    EXPECT_FALSE(mutex.Release());  // no longer owned
    std::thread([&] {
        // With no time-out, this returns only if the three releases really freed the mutex; one
        // level left over would hang the test here.
        fromOtherThread = other.Wait(NamedMutex::kInfinite);
        other.Release();
    }).join();
    EXPECT_EQ(fromOtherThread, MutexWaitResult::Acquired);
}

// Whether thread `tid` of this process is asleep in a futex wait, as a thread waiting for a mutex that another
// thread of its process owns is.
bool AsleepInFutexWait(std::uint32_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    // The thread name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is the one that ends it. In "42 (a) b) S 1" that is index 8, and the state letter is at
    // index 10. A thread that is gone gives an empty line and so false.
    const std::size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= line.size() || line[nameEnd + 2] != 'S') return false;
    // The call it sleeps in; "running" when it is not in one.
    std::ifstream call(task + "/syscall");
    long number = -1;
    // Reading "running" as a number fails, which gives false.
    return static_cast<bool>(call >> number) && number == SYS_futex;
}

TEST_F(NamedMutexTest, WaitingThreadGetsTheMutexWhenTheOwnerReleases) {
    // Far beyond the bound for the wake-up below: a waiter that only its own time-out ends fails the test.
    constexpr std::uint32_t kWaiterTimeoutMs = 2 * kChildBoundMs;
    NamedMutex mutex = NamedMutex::Create(L"handover", true);
    ASSERT_EQ(mutex.Status(), kSuccess);
    // Zero means that the waiter has not stored its id yet.
    std::atomic<std::uint32_t> waiterId{0};
    // A future can be waited for with a bound, which joining the thread can't.
    std::promise<MutexWaitResult> outcome;
    std::future<MutexWaitResult> handedOver = outcome.get_future();
    // Declared after the mutex and the promise, so it is destroyed, and thereby joined, before
    // them. When an ASSERT ends the test early, that join lasts until the waiter's own time-out.
    std::jthread waiter([&] {
        waiterId.store(CurrentThreadId());
        // Nothing between here and the wait takes a lock, so a futex sleep of this thread is the wait itself.
        const MutexWaitResult got = mutex.Wait(kWaiterTimeoutMs);
        // Released on the waiter's own thread, since no other thread could do it, and before the
        // result is published.
        if (got == MutexWaitResult::Acquired) mutex.Release();
        outcome.set_value(got);
    });
    // Release only once the waiter is really blocked in the wait, so the hand-over is to a waiting thread.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildBoundMs);
    while (waiterId.load() == 0 || !AsleepInFutexWait(waiterId.load())) {
        ASSERT_LT(std::chrono::steady_clock::now(), bound) << "the waiter never blocked";
        std::this_thread::yield();
    }
    // A zero wait only asks for the state: the waiter must not have a result while the mutex is
    // still owned.
    ASSERT_EQ(handedOver.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(mutex.Release());  // the initial ownership
    ASSERT_EQ(handedOver.wait_for(std::chrono::milliseconds(kChildBoundMs)), std::future_status::ready)
        << "the release did not wake the waiting thread";
    EXPECT_EQ(handedOver.get(), MutexWaitResult::Acquired);
}

TEST_F(NamedMutexTest, SecondProcessTimesOutWhileTheFirstOwns) {
    MutexHolder holder("shared-name");
    // Reading both lines first makes sure that the child created the mutex and owns it before this
    // process opens its handle.
    ASSERT_EQ(holder.ReadLine(), "status=0");
    ASSERT_EQ(holder.ReadLine(), WaitLine(MutexWaitResult::Acquired));

    NamedMutex mine = NamedMutex::Create(L"shared-name");
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine.Status(), kAlreadyExists);
    EXPECT_EQ(mine.Wait(0), MutexWaitResult::Timeout);
    EXPECT_EQ(mine.Wait(30), MutexWaitResult::Timeout);

    holder.Send("release");
    ASSERT_EQ(holder.ReadLine(), "released=1");
    EXPECT_EQ(mine.Wait(kChildBoundMs), MutexWaitResult::Acquired);
    EXPECT_TRUE(mine.Release());
    holder.Finish();
}

TEST_F(NamedMutexTest, AbandonedWhenTheOwnerIsKilled) {
    MutexHolder holder("abandoned-name");
    ASSERT_EQ(holder.ReadLine(), "status=0");
    ASSERT_EQ(holder.ReadLine(), WaitLine(MutexWaitResult::Acquired));
    // Opened before the kill on purpose: this handle keeps the mutex in existence past its owner,
    // so the abandonment has somebody to be reported to.
    NamedMutex mine = NamedMutex::Create(L"abandoned-name");
    ASSERT_EQ(mine.Status(), kAlreadyExists);

    holder.Kill();
    EXPECT_EQ(mine.Wait(kChildBoundMs), MutexWaitResult::Abandoned);
    // Abandonment is reported once: after a proper release the next wait is normal.
    EXPECT_TRUE(mine.Release());
    EXPECT_EQ(mine.Wait(0), MutexWaitResult::Acquired);
    EXPECT_TRUE(mine.Release());
}

TEST_F(NamedMutexTest, AbandonedWhenTheOwnerEndsWithoutReleasing) {
    MutexHolder holder("left-owned");
    ASSERT_EQ(holder.ReadLine(), "status=0");
    ASSERT_EQ(holder.ReadLine(), WaitLine(MutexWaitResult::Acquired));
    NamedMutex mine = NamedMutex::Create(L"left-owned");
    // The child was never told to release, so it exits as the owner; Finish returns only after
    // that exit.
    holder.Finish();
    EXPECT_EQ(mine.Wait(kChildBoundMs), MutexWaitResult::Abandoned);
}

TEST_F(NamedMutexTest, MutexOfADeadOwnerWithNoHandleLeftIsFresh) {
    {
        MutexHolder holder("gone");
        ASSERT_EQ(holder.ReadLine(), "status=0");
        ASSERT_EQ(holder.ReadLine(), WaitLine(MutexWaitResult::Acquired));
        holder.Kill();
    }
    // No handle was open when the owner died, so nothing of the old mutex is left: the status is
    // that of a new one, and the wait gives Acquired instead of Abandoned.
    NamedMutex mine = NamedMutex::Create(L"gone");
    EXPECT_EQ(mine.Status(), kSuccess);
    EXPECT_EQ(mine.Wait(0), MutexWaitResult::Acquired);
}

TEST_F(NamedMutexTest, ChildSeesTheParentsMutexAsExisting) {
    NamedMutex mine = NamedMutex::Create(L"Global\\machine-wide", true);
    ASSERT_EQ(mine.Status(), kSuccess);
    MutexHolder holder("Global\\machine-wide");
    // The child prints its status before its wait ends, so this line arrives while the parent
    // still owns the mutex. Its wait line can come only after the release below.
    EXPECT_EQ(holder.ReadLine(), "status=" + std::to_string(kAlreadyExists));
    EXPECT_TRUE(mine.Release());
    EXPECT_EQ(holder.ReadLine(), WaitLine(MutexWaitResult::Acquired));
    holder.Finish();
}

TEST_F(NamedMutexTest, NamespacesPickTheirFolders) {
    const std::filesystem::path global = NamedMutex::LockFilePath(L"Global\\x");
    const std::filesystem::path session = NamedMutex::LockFilePath(L"x");
    EXPECT_EQ(global.parent_path(), MachineRuntimeFolder() / "mutex");
    EXPECT_EQ(session.parent_path(), SessionRuntimeFolder() / "mutex");
    EXPECT_EQ(NamedMutex::LockFilePath(L"Local\\x"), session);
    NamedMutex a = NamedMutex::Create(L"Global\\x");
    NamedMutex b = NamedMutex::Create(L"x");
    // Both handles are open at once and both count as new, so x in the machine namespace and x in
    // the session are two mutexes.
    EXPECT_EQ(a.Status(), kSuccess);
    EXPECT_EQ(b.Status(), kSuccess);
    struct stat info {};
    ASSERT_EQ(::stat(session.c_str(), &info), 0);
    // The mask drops the file type bits: 0100600 & 07777 is 0600, access for the owner only.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(NamedMutexTest, EveryNameIsOneFileInsideTheFolder) {
    const std::wstring longName(300, L'n');
    // Differs from longName in its last character only, so cutting long names short would make the
    // two collide.
    const std::wstring longOther = std::wstring(299, L'n') + L"m";
    // These names contain separators, parent steps, an embedded NUL, a lone surrogate and a pair
    // that differs only in letter case. The NUL name needs its explicit length of 10, or the
    // string would end at "nul" and equal the next entry.
    const std::vector<std::wstring> names = {
        L"..", L".", L"../escape", L"a/b", L"a_b", L"a~b", L"/", L"Global", L"Global\\..\\..\\x",
        std::wstring(L"nul\0inside", 10), std::wstring(L"nul", 3), L"Zt3mQe8RvLw0nPc2Yk7sHd5Bf1Gj4Xa6Uo9Ir0Tq1Vy=",
        L"zt3mqe8rvlw0npc2yk7shd5bf1gj4xa6uo9ir0tq1vy=", L"\x00E4rger", L"\xD800", L"\x1F600", L"a b", longName,
        longOther, std::wstring(80, L'/'), std::wstring(81, L'/')};
    const std::filesystem::path sessionFolder = SessionRuntimeFolder() / "mutex";
    const std::filesystem::path machineFolder = MachineRuntimeFolder() / "mutex";
    std::set<std::filesystem::path> files;
    // Keeps every mutex open through the loop. If two names meant the same mutex, the later Create
    // would then report that it already exists.
    std::vector<NamedMutex> handles;
    for (const std::wstring& name : names) {
        const std::filesystem::path file = NamedMutex::LockFilePath(name);
        // Only the prefix with its backslash selects the machine folder; plain "Global" is an
        // ordinary session name.
        const bool global = name.rfind(L"Global\\", 0) == 0;
        EXPECT_EQ(file.parent_path(), global ? machineFolder : sessionFolder) << WideToUtf8(name);
        // 255 bytes is the usual limit for one file name on Linux, below the 300 characters of the
        // long names.
        EXPECT_LE(file.filename().string().size(), 255u);
        EXPECT_TRUE(files.insert(file).second) << "two names share " << file;
        handles.push_back(NamedMutex::Create(name));
        EXPECT_EQ(handles.back().Status(), kSuccess) << WideToUtf8(name);
    }
    // Nothing was made anywhere else in the machine root but the runtime folders and these files.
    std::size_t lockFiles = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.Path())) {
        if (entry.is_regular_file()) {
            EXPECT_TRUE(entry.path().parent_path() == sessionFolder || entry.path().parent_path() == machineFolder)
                << entry.path();
            ++lockFiles;
        }
    }
    EXPECT_EQ(lockFiles, names.size());
}

TEST_F(NamedMutexTest, RefusesALinkPlantedAsTheLockFile) {
    const std::filesystem::path file = NamedMutex::LockFilePath(L"planted");
    // Does not exist, so the link dangles. An open that followed it and created the file would
    // make "victim" appear, which the last check would notice.
    const std::filesystem::path target = root_.Path() / "victim";
    std::filesystem::create_symlink(target, file);
    NamedMutex mutex = NamedMutex::Create(L"planted");
    EXPECT_FALSE(mutex);
    EXPECT_EQ(mutex.Status(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(std::filesystem::exists(target));
}

// The "mutex" folder is swapped for a link right after it passed its check: the lock file is still made in the
// folder that was checked, never in the link's target.
struct SwapCase {
    const char* name;
    const wchar_t* mutexName;
    // Chooses the runtime folder in which the test looks for the moved folder.
    bool machine;
};

class NamedMutexSwapTest : public NamedMutexTest, public ::testing::WithParamInterface<SwapCase> {
protected:
    // Runs after a failed ASSERT too, so the hook can't outlast the locals it captured by
    // reference.
    void TearDown() override { SetFolderCheckedHookForTesting({}); }
};

TEST_P(NamedMutexSwapTest, ALinkPlantedAfterTheCheckIsNotFollowed) {
    const std::filesystem::path target = root_.Path() / "victim";
    // A real folder, so that following the link would work and leave a file behind for the
    // emptiness check to find.
    std::filesystem::create_directories(target);
    std::filesystem::path moved;
    bool swapped = false;
    SetFolderCheckedHookForTesting([&](int parentFd, const std::string& name) {
        // Acts on the first check of "mutex" only; the checks of other folders pass through, and a
        // second swap would fail on the existing names.
        if (name != "mutex" || swapped) return;
        swapped = true;
        ASSERT_EQ(::renameat(parentFd, "mutex", parentFd, "mutex.moved"), 0);
        ASSERT_EQ(::symlinkat(target.c_str(), parentFd, "mutex"), 0);
    });
    NamedMutex mutex = NamedMutex::Create(GetParam().mutexName);
    // Cleared before the folder lookups below, so that they can't call it.
    SetFolderCheckedHookForTesting({});
    ASSERT_TRUE(swapped);
    EXPECT_EQ(mutex.Status(), kSuccess);
    EXPECT_TRUE(std::filesystem::is_empty(target));
    const std::filesystem::path runtime = GetParam().machine ? MachineRuntimeFolder() : SessionRuntimeFolder();
    // The folder that passed the check now goes by "mutex.moved", and the lock file has to be in
    // there.
    EXPECT_TRUE(std::filesystem::is_regular_file(runtime / "mutex.moved" / "m-swapped.lock"));
}

INSTANTIATE_TEST_SUITE_P(Namespaces, NamedMutexSwapTest,
                         ::testing::Values(SwapCase{"Session", L"swapped", false},
                                           SwapCase{"Machine", L"Global\\swapped", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NamedMutexTest, FailsWithoutAUsableRuntimeFolder) {
    std::filesystem::create_directories(root_.Path() / "run");
    // A regular file stands where a folder is needed, so the runtime folder can't be made.
    std::ofstream(root_.Path() / "run/qdx") << "not a folder";
    NamedMutex mutex = NamedMutex::Create(L"x");
    EXPECT_FALSE(mutex);
    EXPECT_EQ(mutex.Status(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // A handle that failed to open stays harmless to call: the wait reports Failed and the release
    // reports false.
    EXPECT_EQ(mutex.Wait(0), MutexWaitResult::Failed);
    EXPECT_FALSE(mutex.Release());
}

// Long names are stored under this digest; the known answers cover the padding boundaries.
TEST(MutexNameDigest, MatchesKnownAnswers) {
    struct DigestCase {
        std::string input;
        const char* hex;
    };
    // SHA-256 adds one marker byte and an 8-byte length, then fills up to 64-byte blocks. 55 bytes
    // just fit into one block (55 + 1 + 8 = 64), the 56-byte text spills into a second one, and 64
    // bytes fill a block before any padding. The million bytes run through many blocks.
    const DigestCase cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const DigestCase& c : cases) {
        std::string hex;
        for (std::uint8_t byte : mutex::Sha256(c.input)) {
            // The high half comes first: 0xba gives 'b', then 'a'.
            hex.push_back("0123456789abcdef"[byte >> 4]);
            hex.push_back("0123456789abcdef"[byte & 0xF]);
        }
        EXPECT_EQ(hex, c.hex) << c.input.size() << " bytes";
    }
}

}  // namespace
}  // namespace named_mutex_test
}  // namespace platform
