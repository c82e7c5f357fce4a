#pragma once

// Change notifications of the registry store, across processes: the stand-ins for NtNotifyChangeMultipleKeys and
// RegNotifyChangeKeyValue, and the auto-reset events they signal.
//
// Every committed write of a hive adds entries to the hive's change journal (in the hive's database) and then
// stamps the hive file's time; a watcher thread of each process that waits for changes watches the hive files'
// folders with inotify and reads the new journal entries. A registration is one-shot: the first committed change
// that matches it (from any process, this one included) signals its event, and it is gone. Matching:
//   - REG_NOTIFY_CHANGE_NAME: a subkey of the key was created or deleted;
//   - REG_NOTIFY_CHANGE_LAST_SET: a value of the key was set or deleted;
//   - REG_NOTIFY_CHANGE_SECURITY: the key's security descriptor was set;
//   - REG_NOTIFY_CHANGE_ATTRIBUTES: nothing in the store changes attributes, so it never matches by itself;
//   - with watchTree, the same changes of any key below it;
//   - the deletion of the key itself (or of a key above it) always matches.
// Closing the handle drops its registrations without signalling them.
#include "platform/core/UniqueFd.h"
#include "platform/native/NativeFile.h"
#include "platform/registry/NtRegistry.h"

#include <cstdint>

namespace platform {

inline constexpr std::uint32_t REG_NOTIFY_CHANGE_NAME = 0x1;
inline constexpr std::uint32_t REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
inline constexpr std::uint32_t REG_NOTIFY_CHANGE_LAST_SET = 0x4;
inline constexpr std::uint32_t REG_NOTIFY_CHANGE_SECURITY = 0x8;
inline constexpr std::uint32_t REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;
inline constexpr std::uint32_t REG_LEGAL_CHANGE_FILTER = 0x1000000F;

// An auto-reset event: an eventfd that a wait (platform/native/Wait.h) sees as signalled while set;
// ResetNotificationEvent takes the signal. Invalid (Get() < 0) when no descriptor could be made, with the last error
// set.
UniqueFd CreateNotificationEvent() noexcept;
// Clears the event; true when it was set.
bool ResetNotificationEvent(int event) noexcept;
// Sets the event.
void SetNotificationEvent(int event) noexcept;

// Asynchronous registrations only: STATUS_PENDING when registered (the event is signalled later);
// STATUS_INVALID_HANDLE for an unknown key; STATUS_KEY_DELETED for a deleted key; STATUS_ACCESS_DENIED without
// KEY_NOTIFY on the handle; STATUS_INVALID_PARAMETER for subordinate objects, an invalid event or filter, or a
// synchronous call; STATUS_NOT_SUPPORTED for an APC or a buffer. The event is duplicated: the caller keeps its own.
NTSTATUS NtNotifyChangeMultipleKeys(HKEY masterKey, std::uint32_t count, const KeyObjectAttributes* subordinateObjects,
                                    int event, void* apcRoutine, void* apcContext, IoStatusBlock* ioStatus,
                                    std::uint32_t completionFilter, bool watchTree, void* buffer,
                                    std::uint32_t bufferSize, bool asynchronous) noexcept;

// The Win32 face of the same registration (asynchronous only: ERROR_INVALID_PARAMETER otherwise).
LSTATUS RegNotifyChangeKeyValue(HKEY key, bool watchSubtree, DWORD notifyFilter, int event, bool asynchronous);

}  // namespace platform
