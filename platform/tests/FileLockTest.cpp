/*
 * Tests a lock on a file's first byte between descriptors of one process and between processes.
 * OpenLockFile gives the descriptor and LockFirstByte tries or waits for the lock: a limit of 0
 * tries once, a positive one can end in TimedOut, and -1 waits until the lock or an event comes.
 * Two further arguments take event descriptors, with -1 for none.
 */
#include "platform/filelock/FileLock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ProcessTestPrograms.h"
#include "platform/testing/TestMachineRoot.h"

namespace platform {
namespace {

class FileLockTest : public ::testing::Test {
protected:
    UniqueFd Open() {
        int error = 0;
        UniqueFd file = OpenLockFile(path_, error);
        EXPECT_GE(file.Get(), 0) << error;
        return file;
    }
    testing::TestMachineRoot machine_;
    // Built from machine_, so it must be declared after it.
    std::filesystem::path path_ = machine_.Path() / "etw.lock";
};

TEST_F(FileLockTest, CreatesTheFileAndKeepsIt) {
    { UniqueFd file = Open(); }
    EXPECT_TRUE(std::filesystem::is_regular_file(path_));
}

TEST_F(FileLockTest, TwoDescriptorsOfOneProcessExcludeEachOther) {
    UniqueFd first = Open();
    UniqueFd second = Open();
    int error = 0;
    ASSERT_EQ(LockFirstByte(first.Get(), 0, -1, -1, error), LockOutcome::Acquired);
    EXPECT_EQ(LockFirstByte(second.Get(), 0, -1, -1, error), LockOutcome::WouldBlock);
    EXPECT_EQ(LockFirstByte(second.Get(), 20, -1, -1, error), LockOutcome::TimedOut);
    first.Reset();  // closing drops the lock
    EXPECT_EQ(LockFirstByte(second.Get(), 0, -1, -1, error), LockOutcome::Acquired);
}

TEST_F(FileLockTest, ASetEventEndsTheWait) {
    UniqueFd holder = Open();
    UniqueFd waiter = Open();
    int error = 0;
    ASSERT_EQ(LockFirstByte(holder.Get(), 0, -1, -1, error), LockOutcome::Acquired);
    ManualResetEvent cancel;
    // The event stays set until Reset, so it does not matter whether the thread runs before or
    // after the wait begins.
    std::thread canceller([&cancel] { cancel.Set(); });
    EXPECT_EQ(LockFirstByte(waiter.Get(), -1, -1, cancel.Get(), error), LockOutcome::Cancelled);
    canceller.join();
    cancel.Reset();
    EXPECT_EQ(LockFirstByte(waiter.Get(), 0, cancel.Get(), -1, error), LockOutcome::WouldBlock);
}

TEST_F(FileLockTest, AnotherProcessHoldsTheLockUntilItEnds) {
    testing::TestPipe locked;
    testing::TestPipe release;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int error = 0;
        UniqueFd file = OpenLockFile(path_, error);
        // The child reports its result through the pipe, as an assertion failing in it would not
        // reach the parent's test result.
        const bool ok = LockFirstByte(file.Get(), 0, -1, -1, error) == LockOutcome::Acquired;
        const char state = ok ? '1' : '0';
        (void)::write(locked.write.Get(), &state, 1);
        char ignored = 0;
        (void)::read(release.read.Get(), &ignored, 1);
        ::_exit(0);
    }
    // Waiting for this byte makes sure the child has tried the lock before the parent does.
    char state = 0;
    ASSERT_EQ(::read(locked.read.Get(), &state, 1), 1);
    ASSERT_EQ(state, '1');
    UniqueFd mine = Open();
    int error = 0;
    EXPECT_EQ(LockFirstByte(mine.Get(), 0, -1, -1, error), LockOutcome::WouldBlock);
    std::thread releaser([&release] { (void)::write(release.write.Get(), "x", 1); });
    // Not a fatal assertion: leaving the test before the join would destroy a joinable thread
    // object and end the program.
    EXPECT_EQ(LockFirstByte(mine.Get(), 30000, -1, -1, error), LockOutcome::Acquired);
    releaser.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
}

TEST_F(FileLockTest, ALinkIsNotFollowed) {
    const auto target = machine_.Path() / "elsewhere";
    std::filesystem::create_symlink(target, path_);
    int error = 0;
    // The link dangles, so following it while creating the file would make the target appear.
    EXPECT_LT(OpenLockFile(path_, error).Get(), 0);
    EXPECT_EQ(error, ELOOP);
    EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace platform
