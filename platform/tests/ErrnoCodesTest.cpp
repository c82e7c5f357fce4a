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

// What each errno stands for, as callers, logs and the failure screen read it.
constexpr Translation kTranslations[] = {
    {0, 0, STATUS_SUCCESS},
    {ENOENT, 2, STATUS_OBJECT_NAME_NOT_FOUND},
    {ENOTDIR, 267, STATUS_NOT_A_DIRECTORY},
    {EACCES, 5, STATUS_ACCESS_DENIED},
    {EPERM, 5, STATUS_ACCESS_DENIED},
    {EISDIR, 5, STATUS_FILE_IS_A_DIRECTORY},
    {ENOSPC, 112, STATUS_DISK_FULL},
    {EDQUOT, 112, STATUS_DISK_FULL},
    {EROFS, 19, STATUS_MEDIA_WRITE_PROTECTED},
    {EBUSY, 32, STATUS_SHARING_VIOLATION},
    {EAGAIN, 32, STATUS_SHARING_VIOLATION},
    {ETXTBSY, 32, STATUS_SHARING_VIOLATION},
    {ELOOP, 1921, MakeNtStatus(0xC0000280u)},
    {EEXIST, 183, STATUS_OBJECT_NAME_COLLISION},
    {ENOTEMPTY, 145, STATUS_DIRECTORY_NOT_EMPTY},
    {EXDEV, 17, MakeNtStatus(0xC00000D4u)},
    {ENAMETOOLONG, 206, STATUS_NAME_TOO_LONG},
    {ENOMEM, 8, STATUS_NO_MEMORY},
    {EINVAL, 87, STATUS_INVALID_PARAMETER},
    {EBADF, 6, STATUS_INVALID_HANDLE},
    {EMFILE, 4, MakeNtStatus(0xC000011Fu)},
    {EIO, 1117, MakeNtStatus(0xC0000185u)},
    {EOPNOTSUPP, 50, STATUS_NOT_SUPPORTED},
    {ENOSYS, 1, MakeNtStatus(0xC0000002u)},
    {ETIMEDOUT, 1460, MakeNtStatus(0xC00000B5u)},
    {EPIPE, 109, MakeNtStatus(0xC000014Bu)},
    // An errno without a row is a general failure.
    {EHOSTDOWN, 31, STATUS_UNSUCCESSFUL},
};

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
    // What no errno gives keeps its own code, and a status nobody answers has no text.
    EXPECT_EQ(NtStatusToWin32Error(STATUS_OBJECT_PATH_NOT_FOUND), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(NtStatusToWin32Error(STATUS_BUFFER_OVERFLOW), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(NtStatusToWin32Error(MakeNtStatus(0xC0DE0001u)), 317u);
    EXPECT_EQ(NtStatusToWin32Error(STATUS_SUCCESS), 0u);
}

// The statuses are the system's own values, each read as the system's code for it; a status no errno gives has no
// code of its own.
TEST(ErrnoCodes, StatusesAreTheSystemsValuesWithTheSystemsCodes) {
    struct StatusCase {
        NTSTATUS status;
        NTSTATUS named;
        DWORD code;
    };
    const StatusCase cases[] = {
        {MakeNtStatus(0xC0000280u), STATUS_REPARSE_POINT_NOT_RESOLVED, 1921},
        {MakeNtStatus(0xC0000002u), STATUS_NOT_IMPLEMENTED, 1},
        // A reparse point that is not one: no errno gives it.
        {MakeNtStatus(0xC0000275u), MakeNtStatus(0xC0000275u), 317},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.status));
        EXPECT_EQ(c.named, c.status);
        EXPECT_EQ(NtStatusToWin32Error(c.status), c.code);
    }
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
