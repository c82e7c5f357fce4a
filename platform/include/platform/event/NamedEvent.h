#pragma once

#include "platform/core/UniqueFd.h"
#include "platform/core/Win32Error.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

// Named events with the Windows semantics the system relies on (CreateEventW, OpenEventW, SetEvent, ResetEvent,
// WaitForSingleObject, CloseHandle), shared between processes.
//
// - Names follow the named mutex: "Global\" names live in the machine runtime folder, any other name in the
//   runtime folder of the caller's session; each name is one file (escaped as for mutexes) in the "event" folder
//   there, opened through that folder's descriptor and never through a link.
// - An event exists while any handle to it is open in any process (every handle holds an OFD read lock on byte 0),
//   so a holder killed with SIGKILL leaves nothing behind: the next Create makes a fresh event.
// - Byte 1 of the file is the state ('S' signalled, 'N' not), byte 2 the kind ('M' manual reset, 'A' auto
//   reset); state changes happen under flock(LOCK_EX). A wait watches the file with inotify, so a Set in another
//   process wakes it without polling.
// - Files are made 0600: another user gets ERROR_ACCESS_DENIED, as with an event made by an elevated process.
namespace platform {

enum class EventWaitResult : std::uint32_t {
    Signaled = 0x00000000u,  // WAIT_OBJECT_0
    Timeout = 0x00000102u,   // WAIT_TIMEOUT
    Failed = 0xFFFFFFFFu,    // WAIT_FAILED
};

class NamedEvent {
public:
    static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

    NamedEvent() = default;
    NamedEvent(NamedEvent&&) noexcept = default;
    NamedEvent& operator=(NamedEvent&&) noexcept = default;
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;
    ~NamedEvent() = default;

    // CreateEventW: opens the event, creating it (with `manualReset` and `initialState`) when no handle to it is
    // open anywhere. Status() is what GetLastError would say: ERROR_SUCCESS (new), ERROR_ALREADY_EXISTS (opened;
    // the existing event keeps its kind and state), or the failure (no handle).
    static NamedEvent Create(std::wstring_view name, bool manualReset, bool initialState);
    // OpenEventW: only an existing event; ERROR_FILE_NOT_FOUND when no handle to it is open.
    static NamedEvent Open(std::wstring_view name);

    bool IsValid() const noexcept { return static_cast<bool>(fd_); }
    explicit operator bool() const noexcept { return IsValid(); }
    DWORD Status() const noexcept { return status_; }
    bool AlreadyExisted() const noexcept { return status_ == static_cast<DWORD>(ERROR_ALREADY_EXISTS); }
    bool ManualReset() const noexcept { return manualReset_; }

    bool Set();
    bool Reset();
    // WaitForSingleObject: an auto-reset event is reset by the wait that sees it signalled.
    EventWaitResult Wait(std::uint32_t timeoutMs);
    void Close() noexcept;

    // The file of a name (creating its folder); empty when the runtime folder is unusable.
    static std::filesystem::path EventFilePath(std::wstring_view name);

private:
    bool WriteState(char state);

    UniqueFd fd_;
    DWORD status_ = static_cast<DWORD>(ERROR_INVALID_HANDLE);
    bool manualReset_ = false;
};

}  // namespace platform
