/*
 * Checks events that processes share by name: how long they live, their manual or automatic reset,
 * waking across threads and processes, and who may reach them. An event lasts while some handle to
 * it is open, so the order of closing is itself part of many checks. Tests across processes drive
 * a child through line commands and read its answer before they go on, which fixes the order of
 * steps in the two processes. The last tests look at the files behind the names, their folders and
 * their modes.
 */
#include "platform/event/NamedEvent.h"
#include "platform/process/Process.h"
#include "platform/runtime/RuntimeFolder.h"
#include "platform/usertask/UserTask.h"

#include "ProcessTestPrograms.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>
#include <functional>
#include <poll.h>
#include <sys/stat.h>
#include <thread>

namespace platform {
namespace named_event_test {
namespace {

using testing::TestPipe;
using testing::TestProgram;

// Bounds reads from the child and waits for its end, so a stuck child fails the test instead of
// hanging it.
constexpr int kChildBoundMs = 30000;
constexpr DWORD kSuccess = static_cast<DWORD>(ERROR_SUCCESS);
constexpr DWORD kAlreadyExists = static_cast<DWORD>(ERROR_ALREADY_EXISTS);
constexpr DWORD kNotFound = static_cast<DWORD>(ERROR_FILE_NOT_FOUND);

// An event_holder child driven line by line; every read is bounded.
class EventHolder {
public:
    EventHolder(const std::string& name, bool manualReset) {
        ProcessOptions options;
        options.arguments = {name, manualReset ? "1" : "0"};
        options.stdinFd = input_.read.Get();
        options.stdoutFd = output_.write.Get();
        std::error_code error;
        child_ = Process::Start(TestProgram("event_holder"), options, error);
        EXPECT_FALSE(error) << error.message();
        // The child has its own copies by now. With the parent's closed, closing the write end
        // later gives the child an end of input, and the child's exit gives ReadLine an end of
        // output.
        input_.read.Reset();
        output_.write.Reset();
    }

    // Returns the next line without its line end and keeps what was read beyond it: a read of
    // "a\nb\n" gives "a" now and "b" at the next call without touching the pipe. The two texts in
    // angle brackets stand for a timeout and a closed pipe, and match no expected answer.
    std::string ReadLine() {
        while (true) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd entry{output_.read.Get(), POLLIN, 0};
            // A child that has gone also wakes the poll; the read then returns 0 and the caller
            // gets "<end>".
            if (::poll(&entry, 1, kChildBoundMs) != 1) return "<no answer>";
            char chunk[256];
            const ssize_t got = ::read(output_.read.Get(), chunk, sizeof chunk);
            if (got <= 0) return "<end>";
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    void Send(const std::string& command) {
        const std::string line = command + "\n";
        ASSERT_EQ(::write(input_.write.Get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // The end of its input is the child's signal to leave.
    void Finish() {
        input_.write.Reset();
        EXPECT_EQ(child_.Wait(std::chrono::milliseconds(kChildBoundMs)).status, ProcessWaitStatus::Finished);
    }

    // SIGKILL leaves the child no chance to clean up. The wait matters too: it makes sure the
    // process is gone before the test looks at what is left.
    void Kill() {
        EXPECT_TRUE(child_.Terminate());
        EXPECT_EQ(child_.Wait(std::chrono::milliseconds(kChildBoundMs)).signal, SIGKILL);
    }

private:
    TestPipe input_;
    TestPipe output_;
    Process child_;
    std::string buffer_;
};

class NamedEventTest : public ::testing::Test {
protected:
    // Built anew for each test, so event files from one test are not met by another that uses the
    // same name.
    testing::TestMachineRoot root_;
};

TEST_F(NamedEventTest, ExistsOnlyWhileAHandleIsOpen) {
    EXPECT_EQ(NamedEvent::Open(L"Global\\e").Status(), kNotFound);
    NamedEvent first = NamedEvent::Create(L"Global\\e", false, false);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Status(), kSuccess);
    // Asks for the other kind and the other state on purpose, to show that an existing event takes
    // neither.
    NamedEvent second = NamedEvent::Create(L"Global\\e", true, true);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second.AlreadyExisted());
    EXPECT_FALSE(second.ManualReset()) << "an existing event keeps the kind its creator gave it";
    EXPECT_EQ(second.Wait(0), EventWaitResult::Timeout) << "and its state";
    NamedEvent opened = NamedEvent::Open(L"Global\\e");
    EXPECT_EQ(opened.Status(), kSuccess);

    first.Close();
    second.Close();
    // The creator's handles are closed, yet the opened one keeps the event alive. The event
    // returned here is a temporary that closes at the end of the statement, so it does not prolong
    // that life.
    EXPECT_EQ(NamedEvent::Create(L"Global\\e", true, false).Status(), kAlreadyExists);
    opened.Close();
    EXPECT_EQ(NamedEvent::Open(L"Global\\e").Status(), kNotFound);
    // With no handle left the name is free, and this time the requested kind and state count.
    NamedEvent fresh = NamedEvent::Create(L"Global\\e", true, true);
    EXPECT_EQ(fresh.Status(), kSuccess);
    EXPECT_TRUE(fresh.ManualReset());
    EXPECT_EQ(fresh.Wait(0), EventWaitResult::Signaled);
}

struct ResetCase {
    const char* name;
    bool manualReset;
    std::vector<EventWaitResult> afterOneSet;  // results of successive Wait(0) after one Set
};

// Joins the fixture's machine root with a test parameter, since TEST_P needs both from one class.
class NamedEventResetTest : public NamedEventTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(NamedEventResetTest, WaitsSeeTheStateOfTheirKind) {
    NamedEvent event = NamedEvent::Create(L"kind", GetParam().manualReset, false);
    ASSERT_EQ(event.Status(), kSuccess);
    EXPECT_EQ(event.Wait(0), EventWaitResult::Timeout);
    ASSERT_TRUE(event.Set());
    // A manual event stays signalled through both waits; an automatic one is used up by the first,
    // so the second times out.
    for (const EventWaitResult expected : GetParam().afterOneSet) EXPECT_EQ(event.Wait(0), expected);
    // Set once more so that Reset has a signalled state to clear in the automatic case too.
    ASSERT_TRUE(event.Set());
    ASSERT_TRUE(event.Reset());
    EXPECT_EQ(event.Wait(0), EventWaitResult::Timeout);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NamedEventResetTest,
    ::testing::Values(ResetCase{"Manual", true, {EventWaitResult::Signaled, EventWaitResult::Signaled}},
                      ResetCase{"Auto", false, {EventWaitResult::Signaled, EventWaitResult::Timeout}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NamedEventTest, ASetInAnotherThreadWakesABlockedWait) {
    NamedEvent waiter = NamedEvent::Create(L"wake", false, false);
    NamedEvent setter = NamedEvent::Open(L"wake");
    ASSERT_TRUE(setter);
    std::thread other([&setter] { EXPECT_TRUE(setter.Set()); });
    // It does not matter whether the other thread sets the event before or after this wait starts:
    // the state stays until a wait takes it.
    EXPECT_EQ(waiter.Wait(NamedEvent::kInfinite), EventWaitResult::Signaled);
    other.join();
    EXPECT_EQ(waiter.Wait(0), EventWaitResult::Timeout);
}

TEST_F(NamedEventTest, SetAndWaitAcrossProcesses) {
    EventHolder holder("Global\\across", false);
    // Reading the status first makes sure the child is the creator; otherwise the Create below
    // could win and make a manual event.
    ASSERT_EQ(holder.ReadLine(), "status=0");
    NamedEvent mine = NamedEvent::Create(L"Global\\across", true, false);
    ASSERT_EQ(mine.Status(), kAlreadyExists);
    EXPECT_FALSE(mine.ManualReset());

    // No answer comes until the wait is over, so the test sets the event without knowing whether
    // the child waits yet. A Set that comes first is kept for it.
    holder.Send("wait");
    ASSERT_TRUE(mine.Set());
    EXPECT_EQ(holder.ReadLine(), "wait=0");
    EXPECT_EQ(mine.Wait(0), EventWaitResult::Timeout) << "the child's wait reset the auto-reset event";

    holder.Send("set");
    ASSERT_EQ(holder.ReadLine(), "set=1");
    EXPECT_EQ(mine.Wait(kChildBoundMs), EventWaitResult::Signaled);
    // Both handles, the child's and this one's, have to go before the name can be gone.
    holder.Finish();
    mine.Close();
    EXPECT_EQ(NamedEvent::Open(L"Global\\across").Status(), kNotFound);
}

TEST_F(NamedEventTest, AKilledHolderLeavesNothingBehind) {
    EventHolder holder("Global\\killed", true);
    ASSERT_EQ(holder.ReadLine(), "status=0");
    // Leaves the event signalled, so that any state outliving the child would show in the last
    // wait.
    holder.Send("set");
    ASSERT_EQ(holder.ReadLine(), "set=1");
    // This handle closes with the statement, which leaves the child as the sole holder when it is
    // killed.
    EXPECT_EQ(NamedEvent::Open(L"Global\\killed").Status(), kSuccess);

    holder.Kill();
    EXPECT_EQ(NamedEvent::Open(L"Global\\killed").Status(), kNotFound);
    NamedEvent fresh = NamedEvent::Create(L"Global\\killed", false, false);
    EXPECT_EQ(fresh.Status(), kSuccess);
    EXPECT_EQ(fresh.Wait(0), EventWaitResult::Timeout) << "the dead holder's signalled state is gone";
}

// Root's machine-wide events are out of another user's reach, as an elevated creator's are on Windows: the user
// learns that the event is there (access denied, not "not found") and cannot take a name root has not used yet,
// so no user can hold the older product's uninstall event to keep the installer out.
TEST_F(NamedEventTest, AnotherUserCanNeitherUseNorTakeRootsGlobalNames) {
    // The user reaches the runtime folder through the test's root, as on a real machine through "/".
    std::filesystem::permissions(root_.Path(), std::filesystem::perms(0755));
    NamedEvent mine = NamedEvent::Create(L"Global\\root-only", true, false);
    ASSERT_EQ(mine.Status(), kSuccess);
    const ProcessCredentials user{4012, 4012, {}};
    // Runs one step under the user's credentials. The step's code travels as the task's int result
    // and is turned back into a DWORD here; a failure to run the task is reported separately.
    const auto statusAsUser = [&user](const std::function<DWORD()>& step) {
        std::error_code error;
        const int status = RunTaskAsUser(user, [&step] { return static_cast<int>(step()); }, error);
        EXPECT_FALSE(error) << error.message();
        return static_cast<DWORD>(status);
    };
    constexpr DWORD kAccessDenied = static_cast<DWORD>(ERROR_ACCESS_DENIED);
    EXPECT_EQ(statusAsUser([] { return NamedEvent::Open(L"Global\\root-only").Status(); }), kAccessDenied);
    // Asks for a signalled start, so an attempt that got through would show in the wait at the
    // end.
    EXPECT_EQ(statusAsUser([] { return NamedEvent::Create(L"Global\\root-only", false, true).Status(); }),
              kAccessDenied);
    EXPECT_EQ(statusAsUser([] { return NamedEvent::Create(L"Global\\not-made-yet", true, false).Status(); }),
              kAccessDenied);
    // Looked up as the creator's own user again, where "not found" shows that the refused Create
    // left no event behind.
    EXPECT_EQ(NamedEvent::Open(L"Global\\not-made-yet").Status(), kNotFound);
    EXPECT_EQ(mine.Wait(0), EventWaitResult::Timeout) << "the user's attempt changed nothing";
}

TEST_F(NamedEventTest, NamespacesPickTheirFoldersAndFilesArePrivate) {
    // A name without a prefix belongs to the session, and "Local\" spells out the same thing.
    const std::filesystem::path global = NamedEvent::EventFilePath(L"Global\\x");
    const std::filesystem::path session = NamedEvent::EventFilePath(L"x");
    EXPECT_EQ(global.parent_path(), MachineRuntimeFolder() / "event");
    EXPECT_EQ(session.parent_path(), SessionRuntimeFolder() / "event");
    EXPECT_EQ(NamedEvent::EventFilePath(L"Local\\x"), session);
    NamedEvent a = NamedEvent::Create(L"Global\\x", false, false);
    NamedEvent b = NamedEvent::Create(L"x", false, false);
    EXPECT_EQ(a.Status(), kSuccess);
    EXPECT_EQ(b.Status(), kSuccess) << "a session name and a Global name are two events";
    for (const auto& file : {global, session}) {
        struct stat info {};
        // lstat looks at the entry itself, so a link would not pass for the file it points to. The
        // mask takes in the special bits, which must be clear as well.
        ASSERT_EQ(::lstat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
}

TEST_F(NamedEventTest, RefusesALinkPlantedAsTheEventFile) {
    const std::filesystem::path file = NamedEvent::EventFilePath(L"Global\\planted");
    const std::filesystem::path target = root_.Path() / "victim";
    // The link points to a file that does not exist, so an open that followed it while creating
    // would make the target, and the check below would find it.
    std::filesystem::create_symlink(target, file);
    NamedEvent event = NamedEvent::Create(L"Global\\planted", true, false);
    EXPECT_FALSE(event);
    EXPECT_EQ(event.Status(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(NamedEvent::Open(L"Global\\planted"));
    EXPECT_FALSE(std::filesystem::exists(target));
    // An event that could not be made still answers: Wait reports failure at once and Set returns
    // false.
    EXPECT_EQ(event.Wait(0), EventWaitResult::Failed);
    EXPECT_FALSE(event.Set());
}

}  // namespace
}  // namespace named_event_test
}  // namespace platform
