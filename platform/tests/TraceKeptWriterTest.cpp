#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "TraceTestSupport.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/testing/TestMachineRoot.h"

// The writer left on the machine and what lies at a writer's name: what is no regular file is refused without
// waiting, the copy is kept only in a folder root alone may change, and only the writer itself passes.
namespace platform::trace::kept_writer_test {
namespace {

using ::testing::HasSubstr;
using testing::kBoundMs;
using testing::Settings;

const std::filesystem::path kBuildWriter = QDX_TRACE_WRITER_PROGRAM;
const std::filesystem::path kLogReader = QDX_TRACE_PROGRAM;  // signed by the maker too, but not the writer

struct RestoreWriter {
    ~RestoreWriter() { SetTraceWriterProgram(kBuildWriter); }
};

std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path KeptWriter() { return MachinePath(MachinePlace::System32) / "qdx-trace-writer"; }

void CopyProgram(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(to.c_str(), 0755), 0);
}

// Runs `call` on a thread of its own and waits a bounded time for it. A call stuck on a FIFO at `fifo` is let go
// by opening the FIFO's other end, so the test fails instead of hanging.
template <class Call>
auto Bounded(Call call, const std::filesystem::path& fifo, int boundMs = kBoundMs) {
    std::future<decltype(call())> result = std::async(std::launch::async, call);
    if (result.wait_for(std::chrono::milliseconds(boundMs)) != std::future_status::ready) {
        ADD_FAILURE() << "the call waited on " << fifo;
        const int release = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (release >= 0) ::close(release);
    }
    return result.get();
}

struct OddEntry {
    const char* label;
    std::function<void(const std::filesystem::path&)> make;
    const char* said;  // what the refusal calls it
};

void PrintTo(const OddEntry& entry, std::ostream* os) { *os << entry.label; }

const OddEntry kOddEntries[] = {
    {"Fifo", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, "is a FIFO"},
    {"Folder",
     [](const auto& at) {
         std::filesystem::create_directories(at / "deeper" / "still");
         std::ofstream(at / "deeper" / "still" / "file") << "x";
     },
     "is a folder"},
    {"Device", [](const auto& at) { ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0644, ::makedev(1, 3)), 0); },
     "is a device"},
    {"Socket", [](const auto& at) { ASSERT_EQ(::mknod(at.c_str(), S_IFSOCK | 0644, 0), 0); }, "is a socket"},
};

class OddEntryAtTheWritersName : public ::testing::TestWithParam<OddEntry> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "device nodes and the kept copy are root's";
    }
    ::platform::testing::TestMachineRoot root_;
    RestoreWriter restore_;
};

// A session whose writer's name holds something that is no regular file fails at once, and says what lies there.
TEST_P(OddEntryAtTheWritersName, AStartRefusesItWithoutWaiting) {
    const std::filesystem::path folder = root_.Path() / "programs";
    std::filesystem::create_directories(folder);
    const std::filesystem::path writer = folder / "qdx-trace-writer";
    GetParam().make(writer);
    SetTraceWriterProgram(writer);
    const DWORD result = Bounded([&] { return StartTraceSession(Settings(L"odd", root_.Path() / "odd.etl"), nullptr); },
                                 writer);
    EXPECT_EQ(result, ERROR_INVALID_IMAGE_HASH);
    EXPECT_THAT(LastTraceWriterRefusal(), HasSubstr(writer.string() + " " + GetParam().said));
    EXPECT_TRUE(ListTraceSessions().empty());
}

// The same at the machine's copy: the keep replaces it with the writer (a folder with all below it), without
// waiting on it.
TEST_P(OddEntryAtTheWritersName, TheKeepReplacesItWithTheWriter) {
    std::filesystem::create_directories(KeptWriter().parent_path());
    GetParam().make(KeptWriter());
    SetTraceWriterProgram(kBuildWriter);
    std::string cause;
    EXPECT_EQ(Bounded([&] { return KeepTraceWriterProgramOnMachine(cause); }, KeptWriter()), ERROR_SUCCESS) << cause;
    struct stat status {};
    ASSERT_EQ(::lstat(KeptWriter().c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_EQ(ReadText(KeptWriter()), ReadText(kBuildWriter));
}

INSTANTIATE_TEST_SUITE_P(Entries, OddEntryAtTheWritersName, ::testing::ValuesIn(kOddEntries),
                         [](const auto& info) { return std::string(info.param.label); });

// Another program the maker signed is not the writer: a start refuses it by the name in its version note, and the
// keep puts the writer in its place.
TEST(TraceKeptWriter, AnotherSignedProgramOfTheMakerIsNotTheWriter) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root keeps the writer on the machine";
    ::platform::testing::TestMachineRoot root;
    RestoreWriter restore;
    const std::filesystem::path folder = root.Path() / "programs";
    std::filesystem::create_directories(folder);
    CopyProgram(kLogReader, folder / "qdx-trace-writer");
    SetTraceWriterProgram(folder / "qdx-trace-writer");
    EXPECT_EQ(StartTraceSession(Settings(L"reader", root.Path() / "reader.etl"), nullptr), ERROR_INVALID_IMAGE_HASH);
    EXPECT_THAT(LastTraceWriterRefusal(), HasSubstr("it is not the writer but qdx-trace"));
    EXPECT_TRUE(ListTraceSessions().empty());

    std::filesystem::create_directories(KeptWriter().parent_path());
    CopyProgram(kLogReader, KeptWriter());
    SetTraceWriterProgram(kBuildWriter);
    ASSERT_EQ(KeepTraceWriterProgramOnMachine(), ERROR_SUCCESS);
    EXPECT_EQ(ReadText(KeptWriter()), ReadText(kBuildWriter));
}

struct FolderCase {
    const char* label;
    uid_t owner;
    mode_t mode;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.label; }

class KeptWriterFolder : public ::testing::TestWithParam<FolderCase> {};

// A system folder that another user may change holds no writer anybody runs: the keep refuses it and says why,
// and a program with no writer beside it does not run the copy that lies there.
TEST_P(KeptWriterFolder, OthersMayChangeItSoNothingIsKeptOrRunFromIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root keeps the writer on the machine";
    ::platform::testing::TestMachineRoot root;
    RestoreWriter restore;
    const std::filesystem::path folder = KeptWriter().parent_path();
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), GetParam().owner, GetParam().owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), GetParam().mode), 0);
    CopyProgram(kBuildWriter, KeptWriter());
    struct stat before {};
    ASSERT_EQ(::stat(KeptWriter().c_str(), &before), 0);

    SetTraceWriterProgram(kBuildWriter);
    std::string cause;
    EXPECT_NE(KeepTraceWriterProgramOnMachine(cause), ERROR_SUCCESS);
    EXPECT_THAT(cause, HasSubstr("the folder " + folder.string() + " is refused"));
    struct stat after {};
    ASSERT_EQ(::stat(KeptWriter().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    SetTraceWriterProgram({});  // nothing beside this program: the machine's copy
    EXPECT_EQ(StartTraceSession(Settings(L"machine", root.Path() / "machine.etl"), nullptr), ERROR_INVALID_IMAGE_HASH);
    EXPECT_THAT(LastTraceWriterRefusal(), HasSubstr("its folder " + folder.string() + " is refused"));
    EXPECT_TRUE(ListTraceSessions().empty());
}

INSTANTIATE_TEST_SUITE_P(Folders, KeptWriterFolder,
                         ::testing::Values(FolderCase{"OwnedByAnotherUser", 65534, 0755},
                                           FolderCase{"WritableByTheGroup", 0, 0775},
                                           FolderCase{"StickyAndOpenToAll", 0, 01777}),
                         [](const auto& info) { return std::string(info.param.label); });

// A copy equal to the writer is left as it is; one that differs in a byte of the same size, or in its mode, is
// replaced.
TEST(TraceKeptWriter, OnlyACopyThatDiffersIsWrittenAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root keeps the writer on the machine";
    ::platform::testing::TestMachineRoot root;
    RestoreWriter restore;
    SetTraceWriterProgram(kBuildWriter);
    ASSERT_EQ(KeepTraceWriterProgramOnMachine(), ERROR_SUCCESS);
    const auto inode = [] {
        struct stat status {};
        EXPECT_EQ(::lstat(KeptWriter().c_str(), &status), 0);
        return status.st_ino;
    };
    const ino_t first = inode();
    ASSERT_EQ(KeepTraceWriterProgramOnMachine(), ERROR_SUCCESS);
    EXPECT_EQ(inode(), first);

    const std::string writer = ReadText(kBuildWriter);
    std::string damaged = writer;
    damaged[damaged.size() - damaged.size() / 3] ^= 0x01;  // past the first pieces the comparison reads
    std::ofstream(KeptWriter(), std::ios::binary | std::ios::trunc) << damaged;
    ASSERT_EQ(KeepTraceWriterProgramOnMachine(), ERROR_SUCCESS);
    EXPECT_NE(inode(), first);
    EXPECT_EQ(ReadText(KeptWriter()), writer);

    const ino_t second = inode();
    ASSERT_EQ(::chmod(KeptWriter().c_str(), 0700), 0);
    ASSERT_EQ(KeepTraceWriterProgramOnMachine(), ERROR_SUCCESS);
    EXPECT_NE(inode(), second);
    struct stat status {};
    ASSERT_EQ(::lstat(KeptWriter().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
}

// The keep looks at the copy by its name before it opens it: a FIFO swapped in between is opened without waiting
// on it, found to be another file and replaced like any other.
TEST(TraceKeptWriter, AFifoSwappedInAfterTheTypeCheckIsNotWaitedOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root keeps the writer on the machine";
    ::platform::testing::TestMachineRoot root;
    RestoreWriter restore;
    SetTraceWriterProgram(kBuildWriter);
    ASSERT_EQ(KeepTraceWriterProgramOnMachine(), ERROR_SUCCESS);  // a copy in place: the next keep opens it to compare
    const std::string name = KeptWriter().filename().native();
    bool swapped = false;
    SetFolderCheckedHookForTesting([&](int folderFd, const std::string& entry) {
        if (entry != name || swapped) return;
        swapped = ::unlinkat(folderFd, name.c_str(), 0) == 0 && ::mkfifoat(folderFd, name.c_str(), 0644) == 0;
    });
    struct ClearHook {
        ~ClearHook() { SetFolderCheckedHookForTesting({}); }
    } clearHook;
    std::string cause;
    constexpr int kKeepBoundMs = 10000;  // the keep takes well under a second
    EXPECT_EQ(Bounded([&] { return KeepTraceWriterProgramOnMachine(cause); }, KeptWriter(), kKeepBoundMs),
              ERROR_SUCCESS)
        << cause;
    EXPECT_TRUE(swapped);
    struct stat status {};
    ASSERT_EQ(::lstat(KeptWriter().c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(ReadText(KeptWriter()), ReadText(kBuildWriter));
}

// The check a start passed holds for that very file only: another file put at the name since, or the same file
// changed, is checked again and refused.
TEST(TraceKeptWriter, ThePassOfAStartIsTheFilesNotTheNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root keeps the writer on the machine";
    ::platform::testing::TestMachineRoot root;
    RestoreWriter restore;
    const std::filesystem::path folder = root.Path() / "programs";
    std::filesystem::create_directories(folder);
    const std::filesystem::path writer = folder / "qdx-trace-writer";
    CopyProgram(kBuildWriter, writer);
    SetTraceWriterProgram(writer);
    {
        testing::ScopedSession session(L"passed", root.Path() / "passed.etl");
        ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    }
    const std::filesystem::path other = folder / "other";
    CopyProgram(kLogReader, other);
    std::filesystem::rename(other, writer);
    std::string cause;
    EXPECT_EQ(KeepTraceWriterProgramOnMachine(cause), ERROR_INVALID_IMAGE_HASH);
    EXPECT_THAT(cause, HasSubstr("it is not the writer"));

    CopyProgram(kBuildWriter, writer);
    {
        testing::ScopedSession session(L"passed again", root.Path() / "again.etl");
        ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    }
    std::ofstream(writer, std::ios::binary | std::ios::app) << '\0';  // the same file, one byte longer
    EXPECT_EQ(KeepTraceWriterProgramOnMachine(cause), ERROR_INVALID_IMAGE_HASH);
    EXPECT_FALSE(std::filesystem::exists(KeptWriter()));
}

}  // namespace
}  // namespace platform::trace::kept_writer_test
