#include "platform/registry/RegistryChange.h"

#include "KeyHandleTable.h"
#include "NtRegistryStatus.h"
#include "PredefinedKeys.h"
#include "RegistryChangeHub.h"
#include "RegistryStore.h"
#include "StoreFailure.h"
#include "Win32Status.h"

#include "platform/core/LastError.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {
namespace {

using registry::RegistryStatus;

// Registers `key`; a RegistryStatus for the faces to translate, or Pending.
struct Registered {
    RegistryStatus status = RegistryStatus::Success;
    bool invalidHandle = false;
    bool accessDenied = false;
};

Registered Register(HKEY key, std::uint32_t filter, bool watchTree, int event) {
    Registered result;
    registry::KeyLocator locator;
    if (registry::IsPredefinedKey(key)) {
        auto target = registry::PredefinedTargetOf(key);
        if (!target) {
            result.invalidHandle = true;
            return result;
        }
        locator.base = registry::RegistryStore::Instance().HiveRoot(target->hive);
        locator.relative = std::move(target->path);
    } else {
        const auto object = registry::KeyHandleTable::Instance().Find(key);
        if (object == nullptr) {
            result.invalidHandle = true;
            return result;
        }
        if ((object->access & KEY_NOTIFY) == 0) {
            result.accessDenied = true;
            return result;
        }
        locator.base = object->self.base;
    }
    registry::KeyRef opened;
    result.status = registry::RegistryStore::Instance().OpenKey(locator, opened);
    if (result.status != RegistryStatus::Success) return result;
    UniqueFd copy(::fcntl(event, F_DUPFD_CLOEXEC, 0));
    if (!copy) {
        result.status = RegistryStatus::OutOfMemory;
        return result;
    }
    try {
        registry::RegistryChangeHub::Instance().Add(key, opened, filter, watchTree, std::move(copy));
    } catch (const registry::StoreFailure& failure) {
        result.status = failure.Status();
    } catch (const std::bad_alloc&) {
        result.status = RegistryStatus::OutOfMemory;
    }
    return result;
}

bool ValidEvent(int event) noexcept { return event >= 0 && ::fcntl(event, F_GETFD) >= 0; }

}  // namespace

UniqueFd CreateNotificationEvent() noexcept {
    UniqueFd event(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!event) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return event;
}

bool ResetNotificationEvent(int event) noexcept {
    std::uint64_t count = 0;
    return ::read(event, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count));
}

void SetNotificationEvent(int event) noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(event, &one, sizeof(one));
}

NTSTATUS NtNotifyChangeMultipleKeys(HKEY masterKey, std::uint32_t count, const KeyObjectAttributes* subordinateObjects,
                                    int event, void* apcRoutine, void*, IoStatusBlock* ioStatus,
                                    std::uint32_t completionFilter, bool watchTree, void* buffer,
                                    std::uint32_t bufferSize, bool asynchronous) noexcept {
    if (masterKey == nullptr) return STATUS_INVALID_HANDLE;
    if (count != 0 || subordinateObjects != nullptr || !asynchronous || !ValidEvent(event) ||
        (completionFilter & ~REG_LEGAL_CHANGE_FILTER) != 0 || (completionFilter & 0xF) == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (apcRoutine != nullptr || buffer != nullptr || bufferSize != 0) return STATUS_NOT_SUPPORTED;
    try {
        const Registered result = Register(masterKey, completionFilter & 0xF, watchTree, event);
        if (result.invalidHandle) return STATUS_INVALID_HANDLE;
        if (result.accessDenied) return STATUS_ACCESS_DENIED;
        if (result.status != RegistryStatus::Success) return registry::ToNtStatus(result.status);
    } catch (...) {
        return registry::STATUS_INSUFFICIENT_RESOURCES;
    }
    if (ioStatus != nullptr) ioStatus->Status = STATUS_PENDING;
    return STATUS_PENDING;
}

LSTATUS RegNotifyChangeKeyValue(HKEY key, bool watchSubtree, DWORD notifyFilter, int event, bool asynchronous) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (!asynchronous || !ValidEvent(event) || (notifyFilter & ~REG_LEGAL_CHANGE_FILTER) != 0 ||
        (notifyFilter & 0xF) == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        const Registered result = Register(key, notifyFilter & 0xF, watchSubtree, event);
        if (result.invalidHandle) return ERROR_INVALID_HANDLE;
        if (result.accessDenied) return ERROR_ACCESS_DENIED;
        return registry::ToWin32(result.status);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace platform
