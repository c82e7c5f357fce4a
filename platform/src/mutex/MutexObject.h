#pragma once

#include "platform/core/UniqueFd.h"
#include "platform/mutex/NamedMutex.h"

#include <condition_variable>
#include <cstdint>
#include <string>
#include <memory>
#include <mutex>
#include <optional>

namespace platform::mutex {

// One named mutex as this process sees it: every handle in the process shares this object (one lock file
// description), the way Windows handles share one kernel object. Threads of the process take turns on the
// in-process state; the owning thread holds the flock that excludes other processes.
//
// Lock-file conventions:
// - an OFD read lock on byte 0 for as long as the object is open marks the mutex as existing; a creator probes with
//   a write lock, which succeeds only when no other process has it open, and converts it to a read lock in place;
// - flock(LOCK_EX) is ownership;
// - byte 0 of the content is 'O' while owned and 'F' once released, so the next owner sees an abandoned mutex.
class MutexObject {
public:
    enum class Mode { CreateOrOpen, OpenExisting };

    // Opens a handle on the lock file `fileName` of the open mutex folder; `status` gets the Windows result
    // (ERROR_SUCCESS, ERROR_ALREADY_EXISTS or the failure).
    static std::shared_ptr<MutexObject> OpenHandle(int folderFd, const std::string& fileName, Mode mode,
                                                   bool initialOwner, DWORD& status);
    // Closes one handle; the last one in the process closes the file.
    static void CloseHandle(const std::shared_ptr<MutexObject>& object) noexcept;

    explicit MutexObject(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

    MutexWaitResult Wait(std::uint32_t timeoutMs);
    bool Release();

private:
    bool TakeInitialOwnership();
    void CloseFile() noexcept;

    UniqueFd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::size_t handles_ = 0;   // guarded by the process-wide table lock

    std::mutex lock_;
    std::condition_variable released_;
    std::uint32_t owner_ = 0;       // thread id of the owner (or of the thread taking the flock); 0 = none
    std::uint32_t recursion_ = 0;
    bool closed_ = false;
};

}  // namespace platform::mutex
