/*
 * Checks how payload cabinets held in memory reach the disk: which folder they go to, in what
 * order they are written, checked and expanded, and what is left behind when a step refuses or
 * fails. The fixture loads a signed and an unsigned cabinet, and Make hands the bytes to an
 * extractor through a callback. Tests that replace the signature check or the system's expander
 * set those callbacks before ExtractResources runs, so that they can count calls, refuse, or
 * change the disk in between. The outcome is then read from the folder named by Destination and
 * from the count of opened cabinets.
 */
#include "QDXInstaller/src/Setup/EmbeddedFileExtractor.h"
#include "InstallCore/src/Utility/Security/FileValidator.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/embedded/EmbeddedFiles.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/testing/SmallFileSystem.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"
#include "platform/watch/DirectoryWatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace embedded_file_extractor_test {
namespace {

namespace fs = std::filesystem;
using Installer::EmbeddedFileExtractor;

// A file that cannot be opened gives an empty vector rather than an error, which is why SetUp
// asserts that both cabinets have bytes.
std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class EmbeddedFileExtractorTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests may index into the
    // middle of a cabinet without checking its size again.
    void SetUp() override {
        base_ = platform::MachinePath(platform::MachinePlace::ProgramData);
        signedCab_ = ReadBytes(QDX_SETUP_STANDIN_CAB);
        unsignedCab_ = ReadBytes(QDX_SETUP_STANDIN_UNSIGNED_CAB);
        ASSERT_FALSE(signedCab_.empty());
        ASSERT_FALSE(unsignedCab_.empty());
    }

    // An extractor of one item whose bytes come from `bytes`.
    EmbeddedFileExtractor Make(const std::vector<std::uint8_t>& bytes, const std::wstring& fileName = L"Payload.CAB") {
        EmbeddedFileExtractor extractor({{fileName, L"PAYLOAD"}}, base_.wstring(), L"QDXInstallerTemp");
        extractor.SetProgramListName("programs.list");
        // The callback keeps a reference to `bytes`, not a copy: the vector passed to Make must
        // outlive the extractor, so pass a fixture member or a named local, never a temporary. A
        // resource name other than PAYLOAD counts as not found.
        extractor.SetResourceSource([&bytes](const std::wstring& name) -> std::optional<std::span<const std::uint8_t>> {
            if (name != L"PAYLOAD") return std::nullopt;
            return std::span<const std::uint8_t>(bytes.data(), bytes.size());
        });
        return extractor;
    }

    // Uses lstat, so a symbolic link would be judged itself and not by its target. The mask keeps
    // the set-id and sticky bits, so a comparison with 0755 also proves that none of them is set.
    // If lstat fails, the test is marked as failed and the mode comes back as 0.
    static unsigned Mode(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    // Declared first, so it exists before the other members and is destroyed after them; base_ is
    // only looked up in SetUp, when the test root is already in place.
    platform::testing::TestMachineRoot root_;
    fs::path base_;
    std::vector<std::uint8_t> signedCab_;
    std::vector<std::uint8_t> unsignedCab_;
};

TEST_F(EmbeddedFileExtractorTest, ExpandsASignedCabinetIntoAFreshRootOwnedFolder) {
    EmbeddedFileExtractor extractor = Make(signedCab_);
    // An empty destination lets the extractor choose: the base folder, the given prefix and the
    // first free number, here 1.
    ASSERT_TRUE(extractor.ExtractResources(L""));
    const fs::path folder = base_ / "QDXInstallerTemp1";
    EXPECT_EQ(fs::path(extractor.Destination()), folder);
    EXPECT_EQ(Mode(folder), 0755u);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // Compared with the effective user and not with 0, so the check also holds when the tests run
    // without root.
    EXPECT_EQ(info.st_uid, ::geteuid());
    // The two modes differ on purpose: the program must come out executable, the plain data file
    // must not.
    EXPECT_EQ(Mode(folder / "install"), 0755u);
    EXPECT_EQ(Mode(folder / "data" / "readme.txt"), 0644u);
    EXPECT_TRUE(fs::is_regular_file(folder / "Payload.CAB"));  // the written cabinet stays
}

TEST_F(EmbeddedFileExtractorTest, SkipsEveryNameThatIsTakenWhateverIsThere) {
    // Names 1 to 4 are taken by a folder, a file, a link to a folder and a dangling link, so the
    // first free name is QDXInstallerTemp5.
    fs::create_directories(base_ / "QDXInstallerTemp1");
    std::ofstream(base_ / "QDXInstallerTemp2") << "a file";
    const fs::path elsewhere = root_.Path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, base_ / "QDXInstallerTemp3");
    // A test for existence that follows links would call this name free, and creating something
    // through it would make `missing` appear; the last check of the test rules that out.
    fs::create_symlink(root_.Path() / "missing", base_ / "QDXInstallerTemp4");
    EmbeddedFileExtractor extractor = Make(signedCab_);
    ASSERT_TRUE(extractor.ExtractResources(L""));
    EXPECT_EQ(fs::path(extractor.Destination()), base_ / "QDXInstallerTemp5");
    // Nothing went into what was already there, and nothing was removed.
    EXPECT_TRUE(fs::is_empty(base_ / "QDXInstallerTemp1"));
    EXPECT_TRUE(fs::is_regular_file(base_ / "QDXInstallerTemp2"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(root_.Path() / "missing"));
}

TEST_F(EmbeddedFileExtractorTest, AnUnsignedCabinetIsWrittenButNeverExpanded) {
    EmbeddedFileExtractor extractor = Make(unsignedCab_);
    // The run fails, yet Destination still names the folder that was made, which lets the test
    // look at what was left in it.
    EXPECT_FALSE(extractor.ExtractResources(L""));
    const fs::path folder(extractor.Destination());
    EXPECT_TRUE(fs::exists(folder / "Payload.CAB"));
    EXPECT_FALSE(fs::exists(folder / "install"));
}

TEST_F(EmbeddedFileExtractorTest, OneChangedByteOfTheCabinetIsRefused) {
    std::vector<std::uint8_t> altered = signedCab_;
    // XOR with 1 flips the lowest bit, so the byte is sure to change while the size stays the
    // same: only a check of the content can notice it.
    altered[altered.size() / 2] ^= 0x01;
    EmbeddedFileExtractor extractor = Make(altered);
    EXPECT_FALSE(extractor.ExtractResources(L""));
    EXPECT_FALSE(fs::exists(fs::path(extractor.Destination()) / "install"));
}

// The names in a folder, "." and ".." left out.
std::set<std::string> Names(const fs::path& folder) {
    // Lists the top level only, so a subfolder counts as one name. A set makes comparisons
    // independent of the order in which the system lists entries.
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// The cabinet is written first, then checked, and only then opened: when the check runs, the folder holds the
// written cabinet alone and no cabinet has been opened to decode.
TEST_F(EmbeddedFileExtractorTest, TheCabinetIsWrittenThenCheckedAndOnlyThenOpened) {
    EmbeddedFileExtractor extractor = Make(signedCab_);
    int checks = 0;
    std::set<std::string> namedAtCheck;
    // Starts at 1 so that the later comparison with 0 can only pass if the check really ran and
    // stored a value.
    std::uint64_t openedAtCheck = 1;
    // The callback records the state of the folder and then passes the cabinet on to the real
    // validator, so the verdict is still a genuine one. It refers to `extractor` itself, which
    // therefore must stay where it is after this call.
    extractor.SetSignatureCheck([&](std::span<const std::uint8_t> cabinet, const std::wstring& cabinetPath) {
        ++checks;
        namedAtCheck = Names(fs::path(platform::WideToUtf8(cabinetPath)).parent_path());
        openedAtCheck = extractor.CabinetsOpened();
        return InstallCore::FileValidator::Validate(cabinet, cabinetPath);
    });
    ASSERT_TRUE(extractor.ExtractResources(L""));
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(namedAtCheck, std::set<std::string>{"Payload.CAB"});
    EXPECT_EQ(openedAtCheck, 0u);
    // The count goes from 0 during the check to 1 after the run, which places the opening after
    // the check.
    EXPECT_EQ(extractor.CabinetsOpened(), 1u);
    const fs::path folder(extractor.Destination());
    EXPECT_EQ(Mode(folder / "install"), 0755u);
    EXPECT_TRUE(fs::is_regular_file(folder / "Payload.CAB"));
}

struct RefusedCase {
    const char* label;
    // Chooses the cabinet to start from; `alteredByte` then changes that copy. The last row of the
    // table leaves the signed bytes intact and only lets the check say no, so there the verdict
    // alone must stop the expansion.
    bool unsignedBytes;
    bool alteredByte;
    bool checkSaysNo;
};

class EmbeddedFileRefusals : public EmbeddedFileExtractorTest, public ::testing::WithParamInterface<RefusedCase> {};

// A refused cabinet is never opened by either expander: its fresh folder holds the written cabinet file alone (no
// file, no subfolder, no temporary of the payload), the own extractor opened no cabinet and the system's expander
// was never called.
TEST_P(EmbeddedFileRefusals, AreNeverOpenedAndLeaveTheWrittenCabinetAlone) {
    const RefusedCase& c = GetParam();
    // A copy, since it may be altered, and declared outside the loop because the extractors made
    // inside refer to it.
    std::vector<std::uint8_t> bytes = c.unsignedBytes ? unsignedCab_ : signedCab_;
    if (c.alteredByte) bytes[bytes.size() / 2] ^= 0x01;
    // Both rounds share one base folder. The first round's folder stays, so the second gets the
    // next number; the checks ask Destination for the folder instead of assuming a name.
    for (const bool withSystemExpander : {false, true}) {
        SCOPED_TRACE(withSystemExpander ? "with a system expander" : "own extractor alone");
        EmbeddedFileExtractor extractor = Make(bytes);
        int systemCalls = 0;
        if (withSystemExpander) {
            // Counts the call and reports failure in one expression: the first call makes the
            // count 1, and 1 < 0 is false.
            extractor.SetSystemExpander([&systemCalls](int, std::span<const std::uint8_t>, const std::wstring&, int,
                                                       const std::wstring&) { return ++systemCalls < 0; });
        }
        if (c.checkSaysNo) {
            extractor.SetSignatureCheck([](std::span<const std::uint8_t>, const std::wstring&) { return false; });
        }
        EXPECT_FALSE(extractor.ExtractResources(L""));
        EXPECT_EQ(Names(fs::path(extractor.Destination())), std::set<std::string>{"Payload.CAB"});
        EXPECT_EQ(extractor.CabinetsOpened(), 0u);
        EXPECT_EQ(systemCalls, 0);
        // The full size shows that the refusal came after a complete write and did not cut the
        // file short.
        EXPECT_EQ(fs::file_size(fs::path(extractor.Destination()) / "Payload.CAB"), bytes.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EmbeddedFileRefusals,
                         ::testing::Values(RefusedCase{"unsigned", true, false, false},
                                           RefusedCase{"oneChangedByte", false, true, false},
                                           RefusedCase{"signedButRefusedByTheCheck", false, false, true}),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.label); });

struct ExpanderCase {
    const char* label;
    bool systemExpanderPresent;
    // Has a meaning only when `systemExpanderPresent` is set, as no callback is installed
    // otherwise.
    bool systemExpanderWorks;
    bool ownExtractorAvailable;
    bool succeeds;
    // The expected number of calls: 1 when a system expander is present, whether it works or not,
    // and 0 when there is none. A failing one is thus not tried again.
    int systemCalls;
};

class EmbeddedFileExpanders : public EmbeddedFileExtractorTest, public ::testing::WithParamInterface<ExpanderCase> {};

TEST_P(EmbeddedFileExpanders, FallBackFromTheFirstToTheOwnExtractor) {
    const ExpanderCase& c = GetParam();
    EmbeddedFileExtractor extractor = Make(signedCab_);
    int systemCalls = 0;
    if (c.systemExpanderPresent) {
        const bool works = c.systemExpanderWorks;
        extractor.SetSystemExpander([&systemCalls, works](int, std::span<const std::uint8_t>, const std::wstring&, int,
                                                          const std::wstring& folder) {
            ++systemCalls;
            // Leaves a marker of its own in place of the payload, so the test can tell which of
            // the two did the work. The temporary stream creates the file and closes it at once.
            if (works) std::ofstream(fs::path(platform::WideToUtf8(folder)) / "by-system-expander");
            return works;
        });
    }
    // The setter takes the opposite sense of the table's field, hence the negation.
    extractor.SetOwnExtractorUnavailableForTesting(!c.ownExtractorAvailable);
    EXPECT_EQ(extractor.ExtractResources(L""), c.succeeds);
    EXPECT_EQ(systemCalls, c.systemCalls);
    const fs::path folder(extractor.Destination());
    if (c.succeeds) {
        // With a working system expander the marker must be there; in the fallback rows it must be
        // `install`, which comes from the cabinet. For rows that fail, only the result and the
        // number of calls are compared.
        EXPECT_TRUE(fs::exists(folder / (c.systemExpanderWorks ? "by-system-expander" : "install")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EmbeddedFileExpanders,
    ::testing::Values(ExpanderCase{"absentThenOwn", false, false, true, true, 0},
                      ExpanderCase{"failingThenOwn", true, false, true, true, 1},
                      ExpanderCase{"systemWorks", true, true, true, true, 1},
                      ExpanderCase{"failingAndNoOwn", true, false, false, false, 1},
                      ExpanderCase{"none", false, false, false, false, 0}),
    [](const ::testing::TestParamInfo<ExpanderCase>& info) { return std::string(info.param.label); });

// Once the written cabinet's signature is checked, the own extractor decodes the program's image, not the file:
// here the file is emptied behind it (by a first expander that fails) and the payload still comes out whole.
TEST_F(EmbeddedFileExtractorTest, TheOwnExtractorDecodesTheImageNotTheWrittenFile) {
    EmbeddedFileExtractor extractor = Make(signedCab_);
    int systemCalls = 0;
    extractor.SetSystemExpander([&systemCalls](int, std::span<const std::uint8_t> cabinet, const std::wstring& path,
                                               int, const std::wstring&) {
        ++systemCalls;
        // Compared before the file is emptied: it proves that the written cabinet was complete
        // when the expander got it.
        EXPECT_EQ(cabinet.size(), fs::file_size(platform::WideToUtf8(path)));
        // From here on a decoder that opened the file would find 0 bytes. Returning false then
        // passes the work to the own extractor, which must get the payload from memory.
        std::filesystem::resize_file(platform::WideToUtf8(path), 0);
        return false;
    });
    ASSERT_TRUE(extractor.ExtractResources(L""));
    EXPECT_EQ(systemCalls, 1);
    const fs::path folder(extractor.Destination());
    EXPECT_EQ(Mode(folder / "install"), 0755u);
    EXPECT_EQ(Mode(folder / "data" / "readme.txt"), 0644u);
    EXPECT_EQ(fs::file_size(folder / "Payload.CAB"), 0u);  // the file was not read again
}

// The names of the files of `folder` that were read (access events), up to and including `sentinel`, which the
// caller reads after the run.
class ReadWatch {
public:
    // The first read request is placed at once, so the watch has to be created before the run
    // whose reads it should report.
    explicit ReadWatch(const fs::path& folder) {
        platform::DWORD error = 0;
        watch_ = platform::DirectoryWatch::Open(folder.wstring(), error);
        EXPECT_NE(watch_, nullptr) << error;
        Start();
    }
    // After NamesUntil a new request is outstanding, and its callback uses the buffer and the
    // lock, so it is cancelled while these members still exist.
    ~ReadWatch() {
        if (watch_) watch_->Cancel();
    }

    // Reading one byte of the sentinel provokes an event that comes after those of the run. Once
    // its name turns up, the earlier reads have been reported too, and there is no need to wait
    // for silence. The sentinel's own name is part of the result.
    std::set<std::wstring> NamesUntil(const fs::path& sentinel) {
        std::ifstream(sentinel, std::ios::binary).get();
        std::set<std::wstring> names;
        // One deadline for the whole loop and not for each wait: a stream of other events cannot
        // stretch the test beyond ten seconds of waiting.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (names.count(sentinel.filename().wstring()) == 0) {
            std::unique_lock lock(lock_);
            // The predicate covers a callback that finished before the wait began, whose
            // notification would otherwise be missed.
            if (!changed_.wait_until(lock, deadline, [this] { return done_; })) {
                ADD_FAILURE() << "the sentinel's read was never reported";
                break;
            }
            // Walks the records of a directory notification: the distance to the next record at
            // offset 0, the name's length in bytes at 8, the name itself at 12, without a
            // terminator. With a wchar_t of 4 bytes, a length of 44 gives the 11 characters of
            // "Payload.CAB". A distance of 0 marks the last record. If no bytes were delivered,
            // the walk is skipped and a new request is placed.
            for (std::size_t at = 0; bytes_ > 0;) {
                std::uint32_t next = 0;
                std::uint32_t length = 0;
                std::memcpy(&next, buffer_.data() + at, 4);
                std::memcpy(&length, buffer_.data() + at + 8, 4);
                names.insert(std::wstring(reinterpret_cast<const wchar_t*>(buffer_.data() + at + 12),
                                          length / sizeof(wchar_t)));
                if (next == 0) break;
                at += next;
            }
            // Start takes the same mutex, which is not recursive, so it must be released first.
            // The names are already copied out, so the buffer may be overwritten.
            lock.unlock();
            Start();
        }
        return names;
    }

private:
    // Clears the result of the last round before placing a new request. The mutex is held across
    // Read and the callback takes it too, so the callback must not run within Read on this thread;
    // one that fires early on another thread waits until Start is done.
    void Start() {
        std::scoped_lock lock(lock_);
        done_ = false;
        bytes_ = 0;
        EXPECT_EQ(watch_->Read(buffer_.data(), static_cast<std::uint32_t>(buffer_.size()), false,
                               platform::FILE_NOTIFY_CHANGE_LAST_ACCESS, platform::ReadDirectoryNotifyInformation,
                               [this](platform::DWORD, std::uint32_t bytes) {
                                   std::scoped_lock lock(lock_);
                                   bytes_ = bytes;
                                   done_ = true;
                                   changed_.notify_all();
                               }),
                  platform::ERROR_SUCCESS);
    }

    std::unique_ptr<platform::DirectoryWatch> watch_;
    // Belongs to the outstanding request: it is read only after `done_` is set and before the next
    // Start. The alignment suits the 32-bit fields of the records.
    alignas(8) std::array<std::uint8_t, 64 * 1024> buffer_{};
    std::mutex lock_;
    std::condition_variable changed_;
    // Set by the callback and cleared by Start, like `bytes_` below; both are touched only with
    // `lock_` held.
    bool done_ = false;
    std::uint32_t bytes_ = 0;
};

// The cabinet is written where it stays, but its signature is checked and it is decoded from the program's image:
// the written file is never read.
TEST_F(EmbeddedFileExtractorTest, TheWrittenCabinetIsNeverReadBack) {
    // A folder chosen by the caller, not a fresh numbered one, because the watch needs a folder
    // that exists before the extractor starts.
    const fs::path destination = base_ / "chosen";
    fs::create_directories(destination);
    ReadWatch reads(destination);
    EmbeddedFileExtractor extractor = Make(signedCab_);
    ASSERT_TRUE(extractor.ExtractResources(destination.wstring()));
    ASSERT_TRUE(fs::is_regular_file(destination / "Payload.CAB"));
    // `install` comes out of the cabinet, so it exists only after a successful expansion, and the
    // test reads it last.
    const std::set<std::wstring> read = reads.NamesUntil(destination / "install");
    EXPECT_EQ(read.count(L"Payload.CAB"), 0u);
}

TEST_F(EmbeddedFileExtractorTest, AMissingOrEmptyResourceFailsTheRun) {
    // The resource is found but has no bytes: the callback returns an empty span, not nullopt. The
    // vector is a named local because the extractor refers to it.
    const std::vector<std::uint8_t> empty;
    EmbeddedFileExtractor extractor = Make(empty);
    EXPECT_FALSE(extractor.ExtractResources(L""));
}

// A file that cannot be written is passed over: nothing of it is expanded, and the caller finds what it needs
// missing.
TEST_F(EmbeddedFileExtractorTest, AFailedWriteIsPassedOverAndNothingOfItIsExpanded) {
    // A folder standing at the cabinet's name cannot be replaced by the file.
    const fs::path destination = base_ / "chosen";
    fs::create_directories(destination / "Payload.CAB" / "inside");
    EmbeddedFileExtractor extractor = Make(signedCab_);
    // Success, unlike a refused signature: a failed write does not fail the run, so the result
    // alone does not tell the caller that the payload is there.
    EXPECT_TRUE(extractor.ExtractResources(destination.wstring()));
    EXPECT_TRUE(fs::is_directory(destination / "Payload.CAB" / "inside"));
    EXPECT_FALSE(fs::exists(destination / "install"));
}

// A disk without an inode for what is to be written: the folder's line gives the error's text, an entry's line the
// system's code of a full disk (112); neither gives the errno.
struct NoInodeCase {
    const char* name;
    int inodes;        // of the small file system, its root's own among them
    std::string line;  // "$" names the destination folder
};

class EmbeddedFileExtractorNoInode : public EmbeddedFileExtractorTest,
                                     public ::testing::WithParamInterface<NoInodeCase> {
protected:
    // Being a member of the derived class, it is set up after the test root and gone before it, so
    // the log session lies within the root's lifetime.
    InstallCore::testing::LoggedSession log_;
};

TEST_P(EmbeddedFileExtractorNoInode, LogsTheErrorsTextOrTheSystemsCode) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    ASSERT_EQ(log_.StartResult(), platform::ERROR_SUCCESS);
    // The folder must exist to serve as the mount point. The small disk then covers it, so what
    // the extractor creates below it draws on the limited inodes. With 1, the disk's root uses it
    // up; with 3, two are left.
    fs::create_directories(base_);
    platform::testing::SmallFileSystem disk(base_, "size=1m,mode=0755,nr_inodes=" + std::to_string(GetParam().inodes));
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(disk.Error());
    EmbeddedFileExtractor extractor = Make(signedCab_);

    EXPECT_FALSE(extractor.ExtractResources(L""));

    // The table is built before any test root exists, so the real path is put in here: "path: $"
    // ends in the full path of QDXInstallerTemp1, the first number on the empty disk.
    std::string line = GetParam().line;
    for (std::size_t at = line.find('$'); at != std::string::npos; at = line.find('$', at + 1)) {
        line.replace(at, 1, (base_ / "QDXInstallerTemp1").string());
    }
    const std::vector<std::string> messages = log_.Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end())
        << line << " among\n" << ::testing::PrintToString(messages);
    // 28 is the errno ENOSPC on Linux, the cause in both cases; 112 is the Windows code for a full
    // disk.
    for (const std::string& message : messages) EXPECT_EQ(message.find("Error: 28"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EmbeddedFileExtractorNoInode,
    ::testing::Values(
        NoInodeCase{"NoneForTheFolder", 1, "Failed to create directory. Error: No space left on device, path: $"},
        // The folder and the cabinet take the two there are.
        NoInodeCase{"NoneForTheFirstEntry", 3, "Failed to create data\\readme.txt from $/Payload.CAB. Error: 112"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EmbeddedFileExtractorTest, OnlyAWholeCabExtensionMakesACabinet) {
    // One name has .cab in the middle, the other merely starts its extension with it, so neither a
    // search for the text nor a comparison of the first letters would do. The bytes are a signed
    // cabinet, so the name alone decides; the run succeeds with the file simply written.
    for (const wchar_t* name : {L"payload.cab.bak", L"payload.cabx"}) {
        EmbeddedFileExtractor extractor = Make(signedCab_, name);
        EXPECT_TRUE(extractor.ExtractResources(L"")) << platform::WideToUtf8(name);
        EXPECT_FALSE(fs::exists(fs::path(extractor.Destination()) / "install")) << platform::WideToUtf8(name);
    }
}

TEST_F(EmbeddedFileExtractorTest, ReadsTheProgramsOwnTableWithoutRegardToCase) {
    // The test program carries the stand-in payload under this name.
    const auto found = platform::FindEmbeddedFile("test.payload.cab");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(found->begin(), found->end()), signedCab_);
    EXPECT_FALSE(platform::FindEmbeddedFile("QDXInstaller.CAB").has_value());
    // No resource source is set, so the lookup goes to the program's own table. The first name is
    // only the file to write, and the table has no entry for it, as just checked; the second is
    // the one looked up, in other letter case than the lookup above.
    EmbeddedFileExtractor extractor({{L"QDXInstaller.CAB", L"TEST.PAYLOAD.CAB"}}, base_.wstring(), L"QDXInstallerTemp");
    extractor.SetProgramListName("programs.list");
    ASSERT_TRUE(extractor.ExtractResources(L""));
    EXPECT_EQ(Mode(fs::path(extractor.Destination()) / "install"), 0755u);
}

}  // namespace
}  // namespace embedded_file_extractor_test
