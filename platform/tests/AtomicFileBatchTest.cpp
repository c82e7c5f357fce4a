#include "platform/filesystem/AtomicFileBatch.h"

#include "platform/filesystem/FileSystem.h"
#include "platform/process/Process.h"
#include "platform/testing/FileInspection.h"
#include "platform/tests/AtomicFileTestSupport.h"
#include "platform/tests/ProcessTestPrograms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;
using platform::testing::FileContent;
using platform::testing::FolderNames;

constexpr int kBatchWriterBoundMs = 30000;

class AtomicFileBatchTest : public atomic_file_test_support::DataFolderTest {
protected:
    bool Add(AtomicFileBatch& batch, const std::string& name, const std::string& content, AtomicFileOptions options,
             std::error_code& error) {
        AtomicFile file = batch.Begin(folder_.Get(), name, options, error);
        return file.IsOpen() && file.Write(content.data(), content.size(), error) && batch.Add(std::move(file), error);
    }
};

// A writer that swept the folder for every file would read it about n*n/2 times (134 million entries here).
TEST_F(AtomicFileBatchTest, SixteenThousandFilesInOneFolderReadTheFolderOnlyOnce) {
    constexpr int kFiles = 16384;
    const std::uint64_t before = FolderEntriesRead();
    AtomicFileBatch batch;
    std::error_code error;
    // What is counted does not depend on the flushes, which only make the test slow on a busy disk.
    AtomicFileOptions options{0644};
    options.flushToDisk = false;
    for (int i = 0; i < kFiles; ++i) {
        ASSERT_TRUE(Add(batch, "file" + std::to_string(i), std::to_string(i), options, error)) << i << error.message();
    }
    ASSERT_TRUE(batch.Commit(error)) << error.message();
    const std::uint64_t read = FolderEntriesRead() - before;
    EXPECT_LE(read, 4u) << "entries read while writing " << kFiles << " files";
    EXPECT_EQ(batch.CommittedFiles(), static_cast<std::uint64_t>(kFiles));
    EXPECT_EQ(FolderNames(Folder()).size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(FileContent(Folder() / "file12345"), "12345");
}

// Three commits the batch makes by itself and the last one, into 100 folders: one flush of the file system per
// commit for the content (which also makes the names renamed before durable) and one for the last names, instead
// of a flush per folder per commit.
TEST_F(AtomicFileBatchTest, ALongBatchIntoManyFoldersFlushesOncePerCommit) {
    constexpr int kFolders = 100;
    constexpr int kFilesPerFlush = 200;
    std::vector<UniqueFd> folders;
    for (int i = 0; i < kFolders; ++i) {
        const fs::path path = Folder() / ("d" + std::to_string(i));
        fs::create_directory(path);
        int openError = 0;
        folders.push_back(OpenFolderNoFollow(path, openError));
        ASSERT_TRUE(folders.back()) << openError;
    }
    AtomicFileBatch batch(kFilesPerFlush);
    std::error_code error;
    for (int i = 0; i < 3 * kFilesPerFlush + 10; ++i) {
        AtomicFile file = batch.Begin(folders[i % kFolders].Get(), "f" + std::to_string(i), {0644}, error);
        const std::string body = "file " + std::to_string(i);
        ASSERT_TRUE(file.IsOpen() && file.Write(body.data(), body.size(), error) && batch.Add(std::move(file), error))
            << i << " " << error.message();
    }
    ASSERT_TRUE(batch.Commit(error)) << error.message();
    EXPECT_EQ(batch.CommittedFiles(), 3u * kFilesPerFlush + 10u);
    // Four commits: four flushes of the content and one of the last names.
    EXPECT_LE(batch.Flushes(), 5u);
    EXPECT_EQ(FileContent(Folder() / "d42" / "f342"), "file 342");
}

// A batch of a few files, committed at once, flushes each of them instead of their whole file system, which would
// also wait for other programs' unwritten data; a batch of more flushes its file system once. The few files' writes
// all start before the first of their flushes, so the flushes overlap.
TEST_F(AtomicFileBatchTest, AFewFilesCommittedAtOnceAreFlushedEachNotWithTheirFileSystem) {
    struct Case {
        int files;
        std::uint64_t ownFlushes;
    };
    for (const Case& c : {Case{1, 1}, Case{5, 5}, Case{16, 16}, Case{17, 0}, Case{60, 0}}) {
        const fs::path folder = Folder() / ("few" + std::to_string(c.files));
        fs::create_directory(folder);
        const std::uint64_t before = AtomicFileFlushesMade();
        const std::uint64_t hintsBefore = AtomicFileWritebackHintsMade();
        AtomicFileBatch batch(64);
        std::error_code error;
        int openError = 0;
        const UniqueFd folderFd = OpenFolderNoFollow(folder, openError);
        ASSERT_TRUE(folderFd) << openError;
        for (int i = 0; i < c.files; ++i) {
            AtomicFile file = batch.Begin(folderFd.Get(), "f" + std::to_string(i), {0644}, error);
            const std::string body = "body " + std::to_string(i);
            ASSERT_TRUE(file.IsOpen() && file.Write(body.data(), body.size(), error) && batch.Add(std::move(file), error))
                << error.message();
        }
        ASSERT_TRUE(batch.Commit(error)) << error.message();
        EXPECT_EQ(AtomicFileFlushesMade() - before, c.ownFlushes) << c.files << " files";
        EXPECT_EQ(AtomicFileWritebackHintsMade() - hintsBefore, c.ownFlushes) << c.files << " files";
        EXPECT_EQ(FileContent(folder / ("f" + std::to_string(c.files - 1))), "body " + std::to_string(c.files - 1));
    }
}

// Files of a few KiB (the bulk of a payload) leave their writeback to the batch's background flushes of the file
// system, which the kernel's flusher threads carry out, instead of a request of their own on the writing thread.
TEST_F(AtomicFileBatchTest, MidSizedFilesAreFlushedInTheBackgroundWithoutARequestEach) {
    constexpr int kFiles = 400;
    constexpr int kFilesPerFlush = 100;
    const std::string body(16 * 1024, 'w');
    const std::uint64_t hintsBefore = AtomicFileWritebackHintsMade();
    AtomicFileBatch batch(kFilesPerFlush);
    std::error_code error;
    for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(Add(batch, "m" + std::to_string(i), body, {0644}, error)) << i;
    ASSERT_TRUE(batch.Commit(error)) << error.message();
    const std::uint64_t hints = AtomicFileWritebackHintsMade() - hintsBefore;
    RecordProperty("writeback_requests", static_cast<int>(hints));
    RecordProperty("background_flushes", static_cast<int>(batch.BackgroundFlushes()));
    EXPECT_EQ(hints, 0u) << "writeback requests for " << kFiles << " files";
    // A quarter of a commit's files each: 400 files, 100 per commit.
    EXPECT_EQ(batch.BackgroundFlushes(), 16u);
    EXPECT_EQ(batch.CommittedFiles(), static_cast<std::uint64_t>(kFiles));
    EXPECT_EQ(FileContent(Folder() / "m399"), body);
}

std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Waiting files of one folder hold one descriptor each for their content and share one of their folder, instead of
// a copy of the folder's each; after the commit none is left open.
TEST_F(AtomicFileBatchTest, FilesWaitingInOneFolderShareOneDescriptorOfIt) {
    constexpr std::size_t kFiles = 200;
    const std::size_t before = OpenDescriptors();
    AtomicFileBatch batch(1000);
    std::error_code error;
    AtomicFileOptions options{0644};
    options.flushToDisk = false;
    for (std::size_t i = 0; i < kFiles; ++i) {
        ASSERT_TRUE(Add(batch, "s" + std::to_string(i), "content", options, error)) << i << error.message();
    }
    const std::size_t waiting = OpenDescriptors() - before;
    RecordProperty("descriptors_while_waiting", static_cast<int>(waiting));
    EXPECT_LE(waiting, kFiles + 1) << "descriptors held by " << kFiles << " waiting files of one folder";
    ASSERT_TRUE(batch.Commit(error)) << error.message();
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(FileContent(Folder() / "s199"), "content");
}

TEST_F(AtomicFileBatchTest, AFailedRenameKeepsTheFilesBeforeItAndRemovesTheTemporariesAfterIt) {
    std::ofstream(Folder() / "c") << "kept";
    AtomicFileBatch batch;
    std::error_code error;
    AtomicFileOptions noReplace{0644};
    noReplace.replaceExisting = false;
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        ASSERT_TRUE(Add(batch, name, std::string("new ") + name, noReplace, error)) << name << error.message();
    }
    EXPECT_FALSE(batch.Commit(error));
    EXPECT_EQ(error, std::errc::file_exists);
    EXPECT_EQ(batch.CommittedFiles(), 2u);
    EXPECT_EQ(FileContent(Folder() / "a"), "new a");
    EXPECT_EQ(FileContent(Folder() / "b"), "new b");
    EXPECT_EQ(FileContent(Folder() / "c"), "kept");
    EXPECT_EQ(FolderNames(Folder()), (std::vector<std::string>{"a", "b", "c"}));
}

// A full queue is flushed by the batch's thread: the Add that fills it returns before any of its files is renamed
// (the producer does not wait for the disk), and its files take their names in order at a later Add or in Commit.
TEST_F(AtomicFileBatchTest, AFullQueueIsFlushedWhileLaterFilesAreProducedAndRenamedInOrder) {
    constexpr int kFilesPerFlush = 100;
    AtomicFileBatch batch(kFilesPerFlush);
    std::error_code error;
    AtomicFileOptions options{0644};
    options.unnamedUntilCommit = true;
    for (int i = 0; i < kFilesPerFlush; ++i) {
        ASSERT_TRUE(Add(batch, "f" + std::to_string(i), std::to_string(i), options, error)) << i << error.message();
    }
    EXPECT_EQ(batch.CommittedFiles(), 0u) << "renamed before the Add that filled the queue returned";
    EXPECT_TRUE(FolderNames(Folder()).empty());
    ASSERT_TRUE(Add(batch, "late", "late", options, error)) << error.message();
    ASSERT_TRUE(batch.Commit(error)) << error.message();
    EXPECT_EQ(batch.CommittedFiles(), static_cast<std::uint64_t>(kFilesPerFlush + 1));
    EXPECT_EQ(FolderNames(Folder()).size(), static_cast<std::size_t>(kFilesPerFlush + 1));
    EXPECT_EQ(FileContent(Folder() / "f99"), "99");
    EXPECT_EQ(FileContent(Folder() / "late"), "late");
}

// Unnamed files whose target is refused (a read-only file, a folder) are left out when they are to take their
// names and reported; the files around them are committed.
TEST_F(AtomicFileBatchTest, ARefusedTargetLeavesItsFileOutAndTheCommitGoesOn) {
    std::ofstream(Folder() / "readonly") << "old";
    fs::permissions(Folder() / "readonly", fs::perms::owner_read);
    fs::create_directory(Folder() / "folder");
    std::ofstream(Folder() / "writable") << "old";
    AtomicFileBatch batch;
    std::error_code error;
    AtomicFileOptions options{0644};
    options.refuseReadOnlyTarget = true;
    options.unnamedUntilCommit = true;
    for (const char* name : {"free", "readonly", "folder", "writable"}) {
        ASSERT_TRUE(Add(batch, name, std::string("new ") + name, options, error)) << name << error.message();
    }
    ASSERT_TRUE(batch.Commit(error)) << error.message();
    EXPECT_EQ(batch.CommittedFiles(), 2u);
    const std::vector<AtomicFileBatch::Refusal> refused = batch.TakeRefused();
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].added, 1u);
    EXPECT_EQ(refused[0].name, "readonly");
    EXPECT_EQ(refused[0].error, std::errc::permission_denied);
    EXPECT_EQ(refused[1].added, 2u);
    EXPECT_EQ(refused[1].name, "folder");
    EXPECT_EQ(refused[1].error, std::errc::is_a_directory);
    EXPECT_TRUE(batch.TakeRefused().empty());
    EXPECT_EQ(FileContent(Folder() / "free"), "new free");
    EXPECT_EQ(FileContent(Folder() / "readonly"), "old");
    EXPECT_TRUE(fs::is_directory(Folder() / "folder"));
    EXPECT_EQ(FileContent(Folder() / "writable"), "new writable");
    EXPECT_EQ(FolderNames(Folder()), (std::vector<std::string>{"folder", "free", "readonly", "writable"}));
}

// Unnamed files of one folder are born with their modes: none is changed afterwards unless the umask took bits.
struct BatchModeCase {
    const char* name;
    mode_t umask;
    bool changedEach;
};

class AtomicFileBatchModeTest : public AtomicFileBatchTest, public ::testing::WithParamInterface<BatchModeCase> {};

TEST_P(AtomicFileBatchModeTest, UnnamedFilesHaveExactlyTheirModes) {
    constexpr int kFiles = 300;
    const mode_t previous = ::umask(GetParam().umask);
    const std::uint64_t before = AtomicFileModeChangesMade();
    AtomicFileBatch batch(100);
    std::error_code error;
    bool added = true;
    for (int i = 0; i < kFiles && added; ++i) {
        AtomicFileOptions options{i % 3 == 0 ? mode_t{0755} : mode_t{0644}};
        options.unnamedUntilCommit = true;
        options.flushToDisk = false;
        added = Add(batch, "f" + std::to_string(i), "content", options, error);
    }
    const bool committed = added && batch.Commit(error);
    const std::uint64_t changes = AtomicFileModeChangesMade() - before;
    ::umask(previous);
    ASSERT_TRUE(committed) << error.message();
    EXPECT_EQ(changes, GetParam().changedEach ? std::uint64_t{kFiles} : 0u);
    for (int i = 0; i < kFiles; ++i) {
        struct stat info {};
        ASSERT_EQ(::stat((Folder() / ("f" + std::to_string(i))).c_str(), &info), 0) << i;
        EXPECT_EQ(info.st_mode & 07777, i % 3 == 0 ? 0755u : 0644u) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Umasks, AtomicFileBatchModeTest,
                         ::testing::Values(BatchModeCase{"UmaskLeavesTheBits", 022, false},
                                           BatchModeCase{"UmaskTakesBits", 027, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AtomicFileBatchTest, LeftoversOfDeadWritersGoButALiveWritersTemporaryStays) {
    std::ofstream(Folder() / ".old.tmp-0123456789abcdef") << "left by a killed writer";
    std::ofstream(Folder() / ".other.tmp-fedcba9876543210") << "left by another";
    std::error_code error;
    AtomicFile live = AtomicFile::Begin(folder_.Get(), "live", {0644}, error);
    ASSERT_TRUE(live.IsOpen()) << error.message();
    AtomicFileBatch batch;
    ASSERT_TRUE(Add(batch, "new", "content", {0644}, error)) << error.message();
    ASSERT_TRUE(batch.Commit(error)) << error.message();
    EXPECT_EQ(FolderNames(Folder()), (std::vector<std::string>{live.TemporaryName(), "new"}));
}

// A writer killed at any point: every file is absent or whole, and the next batch in the folder finishes the job.
class AtomicFileBatchKillTest : public AtomicFileBatchTest, public ::testing::WithParamInterface<int> {};

TEST_P(AtomicFileBatchKillTest, AKilledBatchLeavesEachFileAbsentOrWhole) {
    constexpr int kFiles = 40;
    testing::TestPipe output;
    ProcessOptions options;
    options.arguments = {Folder().string(), std::to_string(kFiles), "8"};
    options.stdoutFd = output.write.Get();
    std::error_code error;
    Process child = Process::Start(testing::TestProgram("atomic_batch_writer"), options, error);
    ASSERT_TRUE(child.IsValid()) << error.message();
    output.write.Reset();
    // Wait until the file at the kill point was queued.
    const std::string wanted = "added " + std::to_string(GetParam()) + "\n";
    std::string seen;
    while (seen.find(wanted) == std::string::npos) {
        pollfd ready{output.read.Get(), POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, kBatchWriterBoundMs), 1) << seen;
        char buffer[256];
        const ssize_t got = ::read(output.read.Get(), buffer, sizeof buffer);
        ASSERT_GT(got, 0) << seen;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    ASSERT_TRUE(child.Terminate());
    child.Wait(std::chrono::milliseconds(kBatchWriterBoundMs));

    int present = 0;
    for (int i = 0; i < kFiles; ++i) {
        const fs::path file = Folder() / ("f" + std::to_string(i));
        if (!fs::exists(file)) continue;
        ++present;
        EXPECT_EQ(FileContent(file), std::string(4096 + i * 97, static_cast<char>('a' + i % 26))) << file;
    }
    RecordProperty("files_present_after_kill", present);
    AtomicFileBatch batch;
    ASSERT_TRUE(Add(batch, "after", "x", {0644}, error)) << error.message();
    ASSERT_TRUE(batch.Commit(error)) << error.message();
    for (const std::string& name : FolderNames(Folder())) {
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << "a temporary file outlived the next batch: " << name;
    }
}

INSTANTIATE_TEST_SUITE_P(KillPoints, AtomicFileBatchKillTest, ::testing::Values(0, 5, 7, 8, 15, 23, 31, 39));

}  // namespace
}  // namespace platform
