#include "platform/core/LastError.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/core/UniqueFd.h"
#include "platform/native/ProcessQuery.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr DWORD kControlRights = PROCESS_TERMINATE | PROCESS_CREATE_THREAD | PROCESS_VM_OPERATION | PROCESS_VM_READ |
                                 PROCESS_VM_WRITE | PROCESS_DUP_HANDLE | PROCESS_SET_INFORMATION |
                                 PROCESS_SUSPEND_RESUME;

}  // namespace

int OpenProcess(DWORD desiredAccess, bool inheritHandle, DWORD processId) noexcept {
    if (processId == 0 || processId > static_cast<DWORD>(INT32_MAX)) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        return -1;
    }
    // glibc's <sys/pidfd.h> lacks C linkage for C++ callers; the system calls are used directly.
    UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0)));
    if (!pidFd.IsValid()) {
        SetLastError(Win32ErrorFromErrno(errno));  // a process that is not there (ESRCH) is an invalid parameter
        return -1;
    }
    // Signal 0 through the pidfd checks the permission against the very process the handle names.
    if ((desiredAccess & kControlRights) != 0 &&
        ::syscall(SYS_pidfd_send_signal, pidFd.Get(), 0, nullptr, 0) != 0 && errno == EPERM) {
        SetLastError(static_cast<DWORD>(ERROR_ACCESS_DENIED));
        return -1;
    }
    if (inheritHandle) {
        const int flags = ::fcntl(pidFd.Get(), F_GETFD);
        if (flags < 0 || ::fcntl(pidFd.Get(), F_SETFD, flags & ~FD_CLOEXEC) != 0) {
            SetLastError(static_cast<DWORD>(ERROR_INVALID_HANDLE));
            return -1;
        }
    }
    return pidFd.Release();
}

}  // namespace platform
