#include "platform/core/ErrnoCodes.h"

#include "platform/native/NativeFile.h"
#include "platform/native/NtStatus.h"

namespace platform {
namespace {

using Row = ErrnoTranslation;

constexpr DWORD kInvalidFunction = 1;
constexpr DWORD kTooManyOpenFiles = 4;
constexpr DWORD kNotSameDevice = 17;
constexpr DWORD kBrokenPipe = 109;
constexpr DWORD kDirNotEmpty = 145;
constexpr DWORD kBadExeFormat = 193;
constexpr DWORD kFilenameTooLong = 206;
constexpr DWORD kFileTooLarge = 223;
constexpr DWORD kNoAccess = 998;
constexpr DWORD kIoDevice = 1117;
constexpr DWORD kTooManyLinks = 1142;
constexpr DWORD kCancelled = 1223;
constexpr DWORD kConnectionRefused = 1225;

// NT statuses the native layer names nowhere else.
constexpr NTSTATUS kStatusInvalidImageFormat = MakeNtStatus(0xC000007Bu);
constexpr NTSTATUS kStatusNotSameDevice = MakeNtStatus(0xC00000D4u);
constexpr NTSTATUS kStatusTooManyOpenedFiles = MakeNtStatus(0xC000011Fu);
constexpr NTSTATUS kStatusIoTimeout = MakeNtStatus(0xC00000B5u);
constexpr NTSTATUS kStatusCancelled = MakeNtStatus(0xC0000120u);
constexpr NTSTATUS kStatusPipeBroken = MakeNtStatus(0xC000014Bu);
constexpr NTSTATUS kStatusIoDeviceError = MakeNtStatus(0xC0000185u);
constexpr NTSTATUS kStatusConnectionRefused = MakeNtStatus(0xC0000236u);
constexpr NTSTATUS kStatusTooManyLinks = MakeNtStatus(0xC0000265u);
constexpr NTSTATUS kStatusFileTooLarge = MakeNtStatus(0xC0000904u);
constexpr NTSTATUS kStatusInvalidInfoClass = MakeNtStatus(0xC0000003u);

// The status the system makes of a Win32 code that no status of its own stands for (the Win32 facility, 7): its
// system error is the code again. An I/O time-out's status reads as a semaphore's time-out (121), a cancelled
// request's as an aborted operation (995), so neither stands for these codes.
constexpr NTSTATUS StatusOfWin32Code(DWORD code) { return MakeNtStatus(0xC0070000u | (code & 0xFFFFu)); }

constexpr DWORD W(LSTATUS code) { return static_cast<DWORD>(code); }

// The one table. An errno it does not name is a general failure.
constexpr Row kRows[] = {
    {EPERM, W(ERROR_ACCESS_DENIED), STATUS_ACCESS_DENIED},
    {ENOENT, W(ERROR_FILE_NOT_FOUND), STATUS_OBJECT_NAME_NOT_FOUND},
    // Opening a process that does not exist answers an invalid parameter.
    {ESRCH, W(ERROR_INVALID_PARAMETER), STATUS_INVALID_PARAMETER},
    {EIO, kIoDevice, kStatusIoDeviceError},
    {ENOEXEC, kBadExeFormat, kStatusInvalidImageFormat},
    {EBADF, W(ERROR_INVALID_HANDLE), STATUS_INVALID_HANDLE},
    // Held by another (a lock, a lease): in use, as a sharing violation says.
    {EAGAIN, ERROR_SHARING_VIOLATION, STATUS_SHARING_VIOLATION},
    {ENOMEM, W(ERROR_NOT_ENOUGH_MEMORY), STATUS_NO_MEMORY},
    {EACCES, W(ERROR_ACCESS_DENIED), STATUS_ACCESS_DENIED},
    {EFAULT, kNoAccess, STATUS_ACCESS_VIOLATION},
    // A name in use (a mount point, a busy device): the sharing violation of a file in use.
    {EBUSY, ERROR_SHARING_VIOLATION, STATUS_SHARING_VIOLATION},
    {EEXIST, W(ERROR_ALREADY_EXISTS), STATUS_OBJECT_NAME_COLLISION},
    {EXDEV, kNotSameDevice, kStatusNotSameDevice},
    // What happened is a file where a folder belongs; a native call that opens by a path answers as for any path
    // through a file (errno_meaning::kPathThroughAFile).
    {ENOTDIR, ERROR_DIRECTORY, STATUS_NOT_A_DIRECTORY},
    {EISDIR, W(ERROR_ACCESS_DENIED), STATUS_FILE_IS_A_DIRECTORY},
    {EINVAL, W(ERROR_INVALID_PARAMETER), STATUS_INVALID_PARAMETER},
    {ENFILE, kTooManyOpenFiles, kStatusTooManyOpenedFiles},
    {EMFILE, kTooManyOpenFiles, kStatusTooManyOpenedFiles},
    {ENOTTY, kInvalidFunction, STATUS_INVALID_DEVICE_REQUEST},
    // A running program's file cannot be written: the sharing violation of a file in use.
    {ETXTBSY, ERROR_SHARING_VIOLATION, STATUS_SHARING_VIOLATION},
    {EFBIG, kFileTooLarge, kStatusFileTooLarge},
    {ENOSPC, ERROR_DISK_FULL, STATUS_DISK_FULL},
    {EROFS, ERROR_WRITE_PROTECT, STATUS_MEDIA_WRITE_PROTECTED},
    {EMLINK, kTooManyLinks, kStatusTooManyLinks},
    {EPIPE, kBrokenPipe, kStatusPipeBroken},
    {ENAMETOOLONG, kFilenameTooLong, STATUS_NAME_TOO_LONG},
    // A call the kernel does not have: a native call answers "not implemented", which a Win32 caller sees as an
    // invalid function.
    {ENOSYS, kInvalidFunction, STATUS_NOT_IMPLEMENTED},
    {ENOTEMPTY, kDirNotEmpty, STATUS_DIRECTORY_NOT_EMPTY},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME, STATUS_REPARSE_POINT_NOT_RESOLVED},
    {EOPNOTSUPP, W(ERROR_NOT_SUPPORTED), STATUS_NOT_SUPPORTED},
    {ECONNREFUSED, kConnectionRefused, kStatusConnectionRefused},
    {ETIMEDOUT, W(ERROR_TIMEOUT), StatusOfWin32Code(W(ERROR_TIMEOUT))},
    // A spent quota is a full disk for whoever writes.
    {EDQUOT, ERROR_DISK_FULL, STATUS_DISK_FULL},
    // What logs and records carry for a cancelled run.
    {ECANCELED, kCancelled, StatusOfWin32Code(kCancelled)},
};

// Statuses no errno gives (the native calls answer some of them of themselves), with the system's codes.
struct StatusCode {
    NTSTATUS status;
    DWORD win32;
};
constexpr StatusCode kOtherStatuses[] = {
    {STATUS_BUFFER_OVERFLOW, W(ERROR_MORE_DATA)},
    {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
    {kStatusInvalidInfoClass, W(ERROR_INVALID_PARAMETER)},
    {STATUS_INFO_LENGTH_MISMATCH, 24},  // ERROR_BAD_LENGTH
    {STATUS_NO_SUCH_FILE, W(ERROR_FILE_NOT_FOUND)},
    {STATUS_BUFFER_TOO_SMALL, W(ERROR_INSUFFICIENT_BUFFER)},
    {STATUS_OBJECT_NAME_INVALID, 123},  // ERROR_INVALID_NAME
    {STATUS_OBJECT_PATH_NOT_FOUND, W(ERROR_PATH_NOT_FOUND)},
    {STATUS_PIPE_NOT_AVAILABLE, 231},  // ERROR_PIPE_BUSY
    {STATUS_CANNOT_DELETE, W(ERROR_ACCESS_DENIED)},
    {STATUS_INVALID_ADDRESS, 487},  // ERROR_INVALID_ADDRESS
    {kStatusIoTimeout, 121},        // ERROR_SEM_TIMEOUT
    {kStatusCancelled, 995},        // ERROR_OPERATION_ABORTED
};

constexpr DWORD kNoTextForStatus = 317;  // ERROR_MR_MID_NOT_FOUND, as for any status without a code

constexpr const Row* Find(int error) noexcept {
    for (const Row& row : kRows) {
        if (row.error == error) return &row;
    }
    return nullptr;
}

// One status, one code: rows that share a status share their code, and a status no errno gives is no row's.
constexpr bool EachStatusHasOneCode() {
    for (const Row& row : kRows) {
        for (const Row& other : kRows) {
            if (row.status == other.status && row.win32 != other.win32) return false;
        }
        for (const StatusCode& other : kOtherStatuses) {
            if (row.status == other.status) return false;
        }
    }
    return true;
}
static_assert(EachStatusHasOneCode());

}  // namespace

std::span<const ErrnoTranslation> ErrnoTable() noexcept { return kRows; }

DWORD Win32ErrorFromErrno(int error, std::initializer_list<ErrnoMeanings> meanings) noexcept {
    if (error == 0) return W(ERROR_SUCCESS);
    for (const ErrnoMeanings& set : meanings) {
        for (const ErrnoMeaning& meaning : set) {
            if (meaning.error == error) return meaning.code;
        }
    }
    const Row* row = Find(error);
    return row != nullptr ? row->win32 : ERROR_GEN_FAILURE;
}

DWORD Win32ErrorFromErrorCode(const std::error_code& error, std::initializer_list<ErrnoMeanings> meanings) noexcept {
    if (error.category() == std::generic_category() || error.category() == std::system_category()) {
        return Win32ErrorFromErrno(error.value(), meanings);
    }
    return static_cast<DWORD>(error.value());
}

NTSTATUS NtStatusFromErrno(int error) noexcept { return NtStatusFromErrno(error, {}); }

NTSTATUS NtStatusFromErrno(int error, std::initializer_list<ErrnoMeanings> meanings) noexcept {
    if (error == 0) return STATUS_SUCCESS;
    for (const ErrnoMeanings& set : meanings) {
        for (const ErrnoMeaning& meaning : set) {
            if (meaning.error == error && meaning.status != 0) return meaning.status;
        }
    }
    const Row* row = Find(error);
    return row != nullptr ? row->status : STATUS_UNSUCCESSFUL;
}

DWORD NtStatusToWin32Error(NTSTATUS status) noexcept {
    if (status == STATUS_SUCCESS) return W(ERROR_SUCCESS);
    for (const Row& row : kRows) {
        if (row.status == status) return row.win32;
    }
    for (const StatusCode& other : kOtherStatuses) {
        if (other.status == status) return other.win32;
    }
    return kNoTextForStatus;
}

}  // namespace platform
