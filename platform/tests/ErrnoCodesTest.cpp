// The one translation of Linux errors into the system's codes: the table, the meanings calls give an errno of their
// own, and the call sites that used to keep private tables, each driven into a real failure.
#include "platform/core/ErrnoCodes.h"

#include "platform/core/LastError.h"
#include "platform/files/NoFollowFiles.h"
#include "platform/loading/ImageFile.h"
#include "platform/native/NativeFile.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/volume/VolumeCompression.h"
#include "platform/watch/DirectoryWatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace platform {
namespace {

struct Translation {
    int error;
    DWORD win32;
    NTSTATUS status;
};

constexpr NTSTATUS Status(std::uint32_t value) { return MakeNtStatus(value); }

// What each errno stands for, as callers, logs and the failure screen read it, typed by hand with the system's own
// status values: every row of the table is here.
constexpr Translation kTranslations[] = {
    {0, 0, Status(0)},
    {EPERM, 5, Status(0xC0000022u)},
    {ENOENT, 2, Status(0xC0000034u)},
    {ESRCH, 87, Status(0xC000000Du)},
    {EIO, 1117, Status(0xC0000185u)},
    {ENOEXEC, 193, Status(0xC000007Bu)},
    {EBADF, 6, Status(0xC0000008u)},
    {EAGAIN, 32, Status(0xC0000043u)},
    {ENOMEM, 8, Status(0xC0000017u)},
    {EACCES, 5, Status(0xC0000022u)},
    {EFAULT, 998, Status(0xC0000005u)},
    {EBUSY, 32, Status(0xC0000043u)},
    {EEXIST, 183, Status(0xC0000035u)},
    {EXDEV, 17, Status(0xC00000D4u)},
    {ENOTDIR, 267, Status(0xC0000103u)},
    {EISDIR, 5, Status(0xC00000BAu)},
    {EINVAL, 87, Status(0xC000000Du)},
    {ENFILE, 4, Status(0xC000011Fu)},
    {EMFILE, 4, Status(0xC000011Fu)},
    {ENOTTY, 1, Status(0xC0000010u)},
    {ETXTBSY, 32, Status(0xC0000043u)},
    {EFBIG, 223, Status(0xC0000904u)},
    {ENOSPC, 112, Status(0xC000007Fu)},
    {EROFS, 19, Status(0xC00000A2u)},
    {EMLINK, 1142, Status(0xC0000265u)},
    {EPIPE, 109, Status(0xC000014Bu)},
    {ENAMETOOLONG, 206, Status(0xC0000106u)},
    {ENOSYS, 1, Status(0xC0000002u)},
    {ENOTEMPTY, 145, Status(0xC0000101u)},
    {ELOOP, 1921, Status(0xC0000280u)},
    {EOPNOTSUPP, 50, Status(0xC00000BBu)},
    {ECONNREFUSED, 1225, Status(0xC0000236u)},
    // Codes without a status of the system's own: the status the system makes of the Win32 code.
    {ETIMEDOUT, 1460, Status(0xC00705B4u)},
    {EDQUOT, 112, Status(0xC000007Fu)},
    {ECANCELED, 1223, Status(0xC00704C7u)},
    // An errno without a row is a general failure.
    {EHOSTDOWN, 31, Status(0xC0000001u)},
};

// The system's published translation of an NT status into its Win32 error, for every status the table answers
// (and two it does not), typed by hand.
struct PublishedCode {
    NTSTATUS status;
    DWORD win32;
};
constexpr PublishedCode kPublishedCodes[] = {
    {Status(0x80000005u), 234},   // buffer overflow: more data
    {Status(0xC0000001u), 31},    // unsuccessful: a device attached to the system is not functioning
    {Status(0xC0000002u), 1},     // not implemented: invalid function
    {Status(0xC0000003u), 87},    // invalid information class
    {Status(0xC0000004u), 24},    // information length mismatch: bad length
    {Status(0xC0000005u), 998},   // access violation: no access
    {Status(0xC0000008u), 6},     // invalid handle
    {Status(0xC000000Du), 87},    // invalid parameter
    {Status(0xC000000Fu), 2},     // no such file
    {Status(0xC0000010u), 1},     // invalid device request: invalid function
    {Status(0xC0000017u), 8},     // no memory: not enough memory
    {Status(0xC0000022u), 5},     // access denied
    {Status(0xC0000023u), 122},   // buffer too small: insufficient buffer
    {Status(0xC0000033u), 123},   // object name invalid
    {Status(0xC0000034u), 2},     // object name not found: file not found
    {Status(0xC0000035u), 183},   // object name collision: already exists
    {Status(0xC000003Au), 3},     // object path not found
    {Status(0xC0000043u), 32},    // sharing violation
    {Status(0xC000007Bu), 193},   // invalid image format: bad executable format
    {Status(0xC000007Fu), 112},   // disk full
    {Status(0xC00000A2u), 19},    // media write protected
    {Status(0xC00000ACu), 231},   // pipe not available: pipe busy
    {Status(0xC00000B5u), 121},   // I/O time-out: semaphore time-out
    {Status(0xC00000BAu), 5},     // file is a directory: access denied
    {Status(0xC00000BBu), 50},    // not supported
    {Status(0xC00000D4u), 17},    // not same device
    {Status(0xC0000101u), 145},   // directory not empty
    {Status(0xC0000103u), 267},   // not a directory: the directory name is invalid
    {Status(0xC0000106u), 206},   // name too long: file name too long
    {Status(0xC000011Fu), 4},     // too many opened files
    {Status(0xC0000120u), 995},   // cancelled: operation aborted
    {Status(0xC0000121u), 5},     // cannot delete: access denied
    {Status(0xC0000141u), 487},   // invalid address
    {Status(0xC000014Bu), 109},   // pipe broken
    {Status(0xC0000185u), 1117},  // I/O device error
    {Status(0xC0000236u), 1225},  // connection refused
    {Status(0xC0000265u), 1142},  // too many links
    {Status(0xC0000280u), 1921},  // reparse point not resolved: cannot resolve the file name
    {Status(0xC0000904u), 223},   // file too large
    // A Win32 code made a status (facility 7) is the code again.
    {Status(0xC00704C7u), 1223},  // cancelled by the user
    {Status(0xC00705B4u), 1460},  // time-out
};

const PublishedCode* Published(NTSTATUS status) {
    for (const PublishedCode& code : kPublishedCodes) {
        if (code.status == status) return &code;
    }
    return nullptr;
}

TEST(ErrnoCodes, EachErrnoHasOneWin32CodeAndOneNtStatus) {
    for (const Translation& t : kTranslations) {
        SCOPED_TRACE(std::to_string(t.error));
        EXPECT_EQ(Win32ErrorFromErrno(t.error), t.win32);
        EXPECT_EQ(NtStatusFromErrno(t.error), t.status);
        EXPECT_EQ(Win32ErrorFromErrorCode(std::error_code(t.error, std::generic_category())), t.win32);
        EXPECT_EQ(Win32ErrorFromErrorCode(std::error_code(t.error, std::system_category())), t.win32);
    }
    EXPECT_TRUE(IsDiskFull(Win32ErrorFromErrno(ENOSPC)));
    EXPECT_TRUE(IsDiskFull(Win32ErrorFromErrno(EDQUOT)));
    EXPECT_FALSE(IsDiskFull(Win32ErrorFromErrno(EACCES)));
}

// A code of another kind is no errno: it passes as it is.
TEST(ErrnoCodes, ACodeOfAnotherCategoryPassesUnchanged) {
    EXPECT_EQ(Win32ErrorFromErrorCode(std::make_error_code(std::io_errc::stream)),
              static_cast<DWORD>(static_cast<int>(std::io_errc::stream)));
}

struct MeaningCase {
    const char* name;
    ErrnoMeanings meanings;
    int error;
    DWORD meant;     // what the call means by it
    DWORD elsewhere;  // what it means anywhere else
};

const MeaningCase kMeanings[] = {
    {"WatchLimit", errno_meaning::kWatchLimit, ENOSPC, 8, 112},
    {"PlantedLink", errno_meaning::kPlantedLink, ELOOP, 5, 1921},
    {"MissingNamespaceFolder", errno_meaning::kMissingNamespace, ENOENT, 3, 2},
    {"MissingNamespaceFile", errno_meaning::kMissingNamespace, ENOTDIR, 3, 267},
    {"PathThroughAFile", errno_meaning::kPathThroughAFile, ENOTDIR, 3, 267},
    {"FolderGone", errno_meaning::kFolderGone, ENOENT, 3, 2},
    {"CheckedWalkMissing", errno_meaning::kCheckedFolderWalk, ENOENT, 3, 2},
    {"CheckedWalkFile", errno_meaning::kCheckedFolderWalk, ENOTDIR, 3, 267},
    {"CheckedWalkLink", errno_meaning::kCheckedFolderWalk, ELOOP, 5, 1921},
    {"CheckedProgramThroughAFile", errno_meaning::kCheckedProgram, ENOTDIR, 2, 267},
    {"CheckedProgramLink", errno_meaning::kCheckedProgram, ELOOP, 577, 1921},
    {"CheckedProgramFolderOthersChange", errno_meaning::kCheckedProgram, EPERM, 577, 5},
    {"CheckedProgramSocket", errno_meaning::kCheckedProgram, ENXIO, 577, 31},
    {"PipeWithoutServer", errno_meaning::kPipeWithoutServer, ECONNREFUSED, 2, 1225},
    {"ProcessGone", errno_meaning::kProcessGone, ENOENT, 87, 2},
    {"VolumeWithoutFeatureTty", errno_meaning::kVolumeWithoutFeature, ENOTTY, 1, 1},
    {"VolumeWithoutFeatureUnsupported", errno_meaning::kVolumeWithoutFeature, EOPNOTSUPP, 1, 50},
    {"VolumeWithoutFeatureInvalid", errno_meaning::kVolumeWithoutFeature, EINVAL, 1, 87},
    {"VolumeWithoutFeatureNoCall", errno_meaning::kVolumeWithoutFeature, ENOSYS, 1, 1},
    {"MemoryLimit", errno_meaning::kMemoryLimit, EAGAIN, 8, 32},
    {"ThreadStart", errno_meaning::kThreadStart, EAGAIN, 8, 32},
    {"UnmappedPages", errno_meaning::kUnmappedPages, ENOMEM, 487, 8},
    {"MissingModule", errno_meaning::kMissingModule, ENOENT, 126, 2},
    {"MissingModuleFolder", errno_meaning::kMissingModule, ENOTDIR, 126, 267},
    {"ThreadNameTooLong", errno_meaning::kValueOutOfRange, ERANGE, 87, 31},
    {"MessageTooLarge", errno_meaning::kValueOutOfRange, EMSGSIZE, 87, 31},
    {"TraceSessionGone", errno_meaning::kTraceSessionRequest, ECONNREFUSED, 4201, 1225},
    {"TraceSessionMissing", errno_meaning::kTraceSessionRequest, ENOENT, 4201, 2},
    {"TraceSessionQueueFull", errno_meaning::kTraceSessionRequest, EAGAIN, 1460, 32},
};

class ErrnoMeaningTest : public ::testing::TestWithParam<MeaningCase> {};

// A meaning changes only the errno it names, at the call that gives it; the table stays as it is for every other
// errno and every other call.
TEST_P(ErrnoMeaningTest, ChangesOnlyItsOwnErrnoAtItsOwnCall) {
    const MeaningCase& c = GetParam();
    EXPECT_EQ(Win32ErrorFromErrno(c.error, {c.meanings}), c.meant);
    EXPECT_EQ(Win32ErrorFromErrno(c.error), c.elsewhere);
    EXPECT_EQ(Win32ErrorFromErrorCode(std::error_code(c.error, std::generic_category()), {c.meanings}), c.meant);
    for (const Translation& t : kTranslations) {
        bool named = false;
        for (const ErrnoMeaning& meaning : c.meanings) named = named || meaning.error == t.error;
        if (!named) {
            EXPECT_EQ(Win32ErrorFromErrno(t.error, {c.meanings}), t.win32) << t.error;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Meanings, ErrnoMeaningTest, ::testing::ValuesIn(kMeanings),
                         [](const auto& info) { return std::string(info.param.name); });

// Both roads read every errno the table knows alike: the native calls' status, turned into a system error (what their
// Win32 faces set, what core-tech's file helpers and the failure screen see), is the table's system error; and a
// meaning that gives a native call a status of its own gives the status of its own code.
TEST(ErrnoCodes, TheNativeRoadAndTheTableAgreeOnEveryErrno) {
    ASSERT_GE(ErrnoTable().size(), 30u);
    for (const ErrnoTranslation& row : ErrnoTable()) {
        SCOPED_TRACE(std::to_string(row.error));
        EXPECT_EQ(NtStatusFromErrno(row.error), row.status);
        EXPECT_EQ(Win32ErrorFromErrno(row.error), row.win32);
        EXPECT_EQ(NtStatusToWin32Error(row.status), row.win32);
        EXPECT_TRUE(NtError(row.status));
    }
    for (const MeaningCase& c : kMeanings) {
        for (const ErrnoMeaning& meaning : c.meanings) {
            if (meaning.status == 0) continue;
            SCOPED_TRACE(c.name);
            EXPECT_EQ(NtStatusFromErrno(meaning.error, {c.meanings}), meaning.status);
            EXPECT_EQ(NtStatusToWin32Error(meaning.status), meaning.code);
        }
    }
    // An errno the table does not know is a general failure on both roads.
    EXPECT_EQ(NtStatusToWin32Error(NtStatusFromErrno(EHOSTDOWN)), Win32ErrorFromErrno(EHOSTDOWN));
    // What no errno gives keeps its own code.
    EXPECT_EQ(NtStatusToWin32Error(STATUS_OBJECT_PATH_NOT_FOUND), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(NtStatusToWin32Error(STATUS_BUFFER_OVERFLOW), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(NtStatusToWin32Error(STATUS_SUCCESS), 0u);
}

// Every row of the table is one of the hand-typed translations: a row added or changed without its independent
// value fails here.
TEST(ErrnoCodes, EveryRowOfTheTableIsOneOfTheHandTypedTranslations) {
    for (const ErrnoTranslation& row : ErrnoTable()) {
        SCOPED_TRACE(std::to_string(row.error));
        const Translation* typed = nullptr;
        for (const Translation& t : kTranslations) {
            if (t.error == row.error) typed = &t;
        }
        ASSERT_NE(typed, nullptr);
        EXPECT_EQ(row.win32, typed->win32);
        EXPECT_EQ(static_cast<std::uint32_t>(row.status), static_cast<std::uint32_t>(typed->status));
    }
}

// A row's status is one the system itself reads as the row's code, so a native call's status and the error a Win32
// caller sees of it never part; and every status the table answers gives the system's published code.
TEST(ErrnoCodes, EveryStatusGivesTheSystemsPublishedCode) {
    for (const ErrnoTranslation& row : ErrnoTable()) {
        SCOPED_TRACE(std::to_string(row.error));
        const PublishedCode* published = Published(row.status);
        ASSERT_NE(published, nullptr) << std::hex << static_cast<std::uint32_t>(row.status);
        EXPECT_EQ(published->win32, row.win32);
    }
    for (const PublishedCode& published : kPublishedCodes) {
        SCOPED_TRACE(static_cast<std::uint32_t>(published.status));
        EXPECT_EQ(NtStatusToWin32Error(published.status), published.win32);
    }
}

// A status the table does not know gets the fallback 317 (no text for the status), not a code of another status.
TEST(ErrnoCodes, AStatusWithoutAMappingGetsTheFallback317) {
    EXPECT_EQ(NtStatusToWin32Error(MakeNtStatus(0xC0DE0001u)), 317u);
    EXPECT_EQ(NtStatusToWin32Error(MakeNtStatus(0x4000DEADu)), 317u);
}

// With two meanings the first that names the errno wins.
TEST(ErrnoCodes, TheFirstMeaningThatNamesTheErrnoWins) {
    EXPECT_EQ(Win32ErrorFromErrno(ENOENT, {errno_meaning::kProcessGone, errno_meaning::kFolderGone}), 87u);
    EXPECT_EQ(Win32ErrorFromErrno(ENOENT, {errno_meaning::kFolderGone, errno_meaning::kProcessGone}), 3u);
    EXPECT_EQ(Win32ErrorFromErrno(ELOOP, {errno_meaning::kFolderGone, errno_meaning::kPlantedLink}), 5u);
}

// The call sites say what happened: a file where a folder belongs is that, wherever it is met, but where a call
// opens a file by its path, which answers "path not found" for it.
class ErrnoCallSiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = root_.Path() / "QDX";
        std::ofstream(file_) << "in the way";
    }
    testing::TestMachineRoot root_;
    std::filesystem::path file_;
};

TEST_F(ErrnoCallSiteTest, AFileWhereAFolderBelongsIsSaidSo) {
    int error = 0;
    // Removing below it (the install engine's file steps).
    EXPECT_FALSE(DeleteFileNoFollow(file_ / "bin", error));
    EXPECT_EQ(Win32ErrorFromErrno(error), 267u);
    EXPECT_FALSE(RemoveFolderNoFollow(file_ / "bin", error));
    EXPECT_EQ(Win32ErrorFromErrno(error), 267u);
    // A watch of it, and its compression attribute.
    DWORD watchError = 0;
    EXPECT_EQ(DirectoryWatch::Open((file_ / "x").wstring(), watchError), nullptr);
    EXPECT_EQ(watchError, 267u);
    std::uint32_t compressionError = 0;
    EXPECT_FALSE(OpenForCompression(file_ / "x", compressionError));
    EXPECT_EQ(compressionError, 267u);
    // The native file calls answer as a file open does, on their status and on the Win32 error it gives.
    const std::wstring through = (file_ / "x").wstring();
    EXPECT_EQ(CreateFileW(through.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, -1), -1);
    EXPECT_EQ(GetLastNtStatus(), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // Opening a file by a path through it answers as a file open does.
    ImageFile image;
    EXPECT_FALSE(image.Open(file_ / "x"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// Real refusals through the native file calls: each status and the Win32 error its face sets are one row's.
TEST_F(ErrnoCallSiteTest, ANativeRefusalSetsOneRowsStatusAndError) {
    const std::filesystem::path loop = root_.Path() / "loop";
    std::filesystem::create_symlink(root_.Path() / "back", loop);
    std::filesystem::create_symlink(loop, root_.Path() / "back");
    const std::filesystem::path folder = root_.Path() / "folder";
    std::filesystem::create_directory(folder);
    std::ofstream(folder / "inside") << "x";
    struct Case {
        std::filesystem::path path;
        std::uint32_t access;
        std::uint32_t flags;
        int error;
    };
    const Case cases[] = {
        {loop, GENERIC_READ, 0, ELOOP},
        {root_.Path() / "absent", GENERIC_READ, 0, ENOENT},
        // A link opened as itself for reading: the native open refuses to follow it.
        {root_.Path() / "back", GENERIC_READ, FILE_FLAG_OPEN_REPARSE_POINT, ELOOP},
        {folder, GENERIC_WRITE, 0, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const std::wstring path = c.path.wstring();
        EXPECT_EQ(CreateFileW(path.c_str(), c.access, 0, nullptr, OPEN_EXISTING, c.flags, -1), -1);
        EXPECT_EQ(GetLastNtStatus(), NtStatusFromErrno(c.error));
        EXPECT_EQ(GetLastError(), Win32ErrorFromErrno(c.error));
    }
}

}  // namespace
}  // namespace platform
