#pragma once

#include "platform/core/Win32Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

// Named mutexes with the Windows semantics the system relies on (CreateMutexW, OpenMutexW, WaitForSingleObject,
// ReleaseMutex, CloseHandle), shared between processes.
//
// - A name starting "Global\" lives in the machine runtime folder; any other name, "Local\" or none, in the runtime
//   folder of the caller's login session ("Local\x" and "x" are one mutex). Names are case-sensitive.
// - Each name is one lock file in the "mutex" folder there: characters other than [A-Za-z0-9_-] are escaped, so
//   '/', "..", NULs and every other character stay inside the folder; names whose escaped form is too long for a
//   file name are stored under the SHA-256 of that form. Lock files are never removed: removing one while a process
//   still holds it would split one name into two mutexes.
// - A mutex exists while any handle to it is open in any process: Create reports ERROR_ALREADY_EXISTS then, and
//   a Create after every handle was closed makes a fresh mutex, as on Windows.
// - Ownership belongs to a thread and is recursive. When the owning process dies, or the last handle in the
//   owning process is closed, while owned, the next owner's wait returns Abandoned (and it owns the mutex). A
//   thread that ends while owning without its process ending is not noticed.
// - Lock files are made 0600: as with a mutex made by an elevated process on Windows, another user gets
//   ERROR_ACCESS_DENIED.
// - A wait with a time-out interrupts its blocking flock with a per-thread timer signal (kLockTimerSignal, a
//   real-time signal with a handler that does nothing); the program must not use that signal otherwise.
namespace platform {

enum class MutexWaitResult : std::uint32_t {
    Acquired = 0x00000000u,   // WAIT_OBJECT_0
    Abandoned = 0x00000080u,  // WAIT_ABANDONED: owned now, but the previous owner went away while owning
    Timeout = 0x00000102u,    // WAIT_TIMEOUT
    Failed = 0xFFFFFFFFu,     // WAIT_FAILED
};

namespace mutex {
class MutexObject;
}

int LockTimerSignal() noexcept;

class NamedMutex {
public:
    static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

    NamedMutex() = default;
    NamedMutex(NamedMutex&& other) noexcept;
    NamedMutex& operator=(NamedMutex&& other) noexcept;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    ~NamedMutex();

    // CreateMutexW: opens the mutex, creating it when no handle to it is open anywhere. Status() afterwards is what
    // GetLastError would say: ERROR_SUCCESS (new), ERROR_ALREADY_EXISTS (opened), or the failure (no handle).
    // initialOwner gives the calling thread ownership of a new mutex only.
    static NamedMutex Create(std::wstring_view name, bool initialOwner = false);
    // OpenMutexW: only an existing mutex; ERROR_FILE_NOT_FOUND when no handle to it is open.
    static NamedMutex Open(std::wstring_view name);

    bool IsValid() const noexcept { return object_ != nullptr; }
    explicit operator bool() const noexcept { return IsValid(); }
    DWORD Status() const noexcept { return status_; }
    bool AlreadyExisted() const noexcept { return status_ == static_cast<DWORD>(ERROR_ALREADY_EXISTS); }

    // WaitForSingleObject; timeoutMs = kInfinite waits without limit.
    MutexWaitResult Wait(std::uint32_t timeoutMs);
    // ReleaseMutex: false when the calling thread does not own the mutex.
    bool Release();
    // CloseHandle. Closing the last handle of this process while a thread owns the mutex abandons it.
    void Close() noexcept;

    // The lock file of a name (creating its folder); empty when the runtime folder is unusable.
    static std::filesystem::path LockFilePath(std::wstring_view name);

private:
    std::shared_ptr<mutex::MutexObject> object_;
    DWORD status_ = static_cast<DWORD>(ERROR_INVALID_HANDLE);
};

}  // namespace platform
