#include "platform/mutex/NamedMutex.h"

#include "MutexLockName.h"
#include "MutexObject.h"
#include "TimedFileLock.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/runtime/RuntimeFolder.h"
#include "../runtime/SecureFolder.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr char kMutexFolder[] = "mutex";

// The "mutex" folder of the name's namespace, made with the mode of the runtime folder it sits in and opened
// through that folder's descriptor: lock files are then made relative to it, never by path.
UniqueFd OpenMutexFolder(mutex::MutexNamespace space, std::error_code& error) {
    const bool machine = space == mutex::MutexNamespace::Machine;
    const UniqueFd parent = machine ? OpenMachineRuntimeFolder(error) : OpenSessionRuntimeFolder(error);
    if (!parent) return {};
    struct stat info {};
    if (::fstat(parent.Get(), &info) != 0) {
        error = std::error_code(errno, std::generic_category());
        return {};
    }
    const runtime::FolderPolicy policy{machine ? mode_t{0755} : mode_t{0700}, info.st_uid, false};
    return runtime::OpenOrCreateFolder(parent.Get(), kMutexFolder, policy, error);
}

void OpenNamed(std::wstring_view name, mutex::MutexObject::Mode mode, bool initialOwner,
               std::shared_ptr<mutex::MutexObject>& object, DWORD& status) {
    if (name.empty()) {
        // Unnamed mutexes are process-local objects; nothing in the system asks for one.
        status = static_cast<DWORD>(ERROR_INVALID_PARAMETER);
        return;
    }
    const mutex::MutexLocation location = mutex::LocateMutex(name);
    std::error_code error;
    const UniqueFd folder = OpenMutexFolder(location.space, error);
    if (!folder) {
        // A missing namespace, a refused way there, or what the disk said (a full one, for one).
        status = Win32ErrorFromErrorCode(error, {errno_meaning::kMissingNamespace, errno_meaning::kPlantedLink});
        return;
    }
    object = mutex::MutexObject::OpenHandle(folder.Get(), location.fileName, mode, initialOwner, status);
}

}  // namespace

int LockTimerSignal() noexcept {
    return mutex::LockTimerSignal();
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : object_(std::move(other.object_)), status_(other.status_) {
    other.status_ = static_cast<DWORD>(ERROR_INVALID_HANDLE);
}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        Close();
        object_ = std::move(other.object_);
        status_ = other.status_;
        other.status_ = static_cast<DWORD>(ERROR_INVALID_HANDLE);
    }
    return *this;
}

NamedMutex::~NamedMutex() {
    Close();
}

std::filesystem::path NamedMutex::LockFilePath(std::wstring_view name) {
    const mutex::MutexLocation location = mutex::LocateMutex(name);
    std::error_code error;
    if (!OpenMutexFolder(location.space, error)) return {};
    const bool machine = location.space == mutex::MutexNamespace::Machine;
    const std::filesystem::path parent = machine ? MachineRuntimeFolder(error) : SessionRuntimeFolder(error);
    if (error) return {};
    return parent / kMutexFolder / location.fileName;
}

NamedMutex NamedMutex::Create(std::wstring_view name, bool initialOwner) {
    NamedMutex handle;
    OpenNamed(name, mutex::MutexObject::Mode::CreateOrOpen, initialOwner, handle.object_, handle.status_);
    return handle;
}

NamedMutex NamedMutex::Open(std::wstring_view name) {
    NamedMutex handle;
    OpenNamed(name, mutex::MutexObject::Mode::OpenExisting, false, handle.object_, handle.status_);
    return handle;
}

MutexWaitResult NamedMutex::Wait(std::uint32_t timeoutMs) {
    if (!object_) return MutexWaitResult::Failed;
    return object_->Wait(timeoutMs);
}

bool NamedMutex::Release() {
    return object_ && object_->Release();
}

void NamedMutex::Close() noexcept {
    if (!object_) return;
    mutex::MutexObject::CloseHandle(object_);
    object_.reset();
    status_ = static_cast<DWORD>(ERROR_INVALID_HANDLE);
}

}  // namespace platform
