#pragma once

#include <cstdint>

#include "platform/trace/TraceTypes.h"

// Provider registrations that only listen: EventRegister with an enable callback, the way a process learns when a
// trace session enables or disables a provider GUID (its own or anyone else's).
//
// The callback is told per session (contrast the classic registration of TraceProvider.h, which hears the combined
// state of all sessions):
// - EVENT_CONTROL_CODE_ENABLE_PROVIDER with that session's level and keywords when a session starts to enable the
//   GUID or changes the level or keywords it enables it with; at registration, once for every session that
//   already enables it, before EventRegister returns;
// - EVENT_CONTROL_CODE_DISABLE_PROVIDER (level 0, keywords 0) when a session that enabled the GUID disables it,
//   is stopped, or its writer is gone.
// Changes made by this process reach the callback before the changing call returns; changes made by other
// processes arrive on the watcher thread of this layer (until StopFollowingSessionChanges, TraceProvider.h).
// Callbacks never run concurrently for one registration, and EventUnregister waits for a running callback (unless it
// is called from inside it). FilterData is always null; SourceId is null (no session identity is handed out).
namespace platform::trace {

using REGHANDLE = std::uint64_t;

inline constexpr std::uint32_t EVENT_CONTROL_CODE_DISABLE_PROVIDER = 0;
inline constexpr std::uint32_t EVENT_CONTROL_CODE_ENABLE_PROVIDER = 1;
inline constexpr std::uint32_t EVENT_CONTROL_CODE_CAPTURE_STATE = 2;

struct EVENT_FILTER_DESCRIPTOR {
    std::uint64_t Ptr;
    std::uint32_t Size;
    std::uint32_t Type;
};

// void ENABLECALLBACK(LPCGUID SourceId, ULONG IsEnabled, UCHAR Level, ULONGLONG MatchAnyKeyword,
//                     ULONGLONG MatchAllKeyword, PEVENT_FILTER_DESCRIPTOR FilterData, PVOID CallbackContext)
using PENABLECALLBACK = void (*)(const GUID* sourceId, std::uint32_t isEnabled, std::uint8_t level,
                                 std::uint64_t matchAnyKeyword, std::uint64_t matchAllKeyword,
                                 EVENT_FILTER_DESCRIPTOR* filterData, void* callbackContext);

// ERROR_SUCCESS and a non-zero handle; ERROR_INVALID_PARAMETER for a null GUID pointer or handle pointer. A null
// callback registers a provider that is never told anything.
DWORD EventRegister(const GUID* providerId, PENABLECALLBACK enableCallback, void* callbackContext,
                    REGHANDLE* regHandle);

// ERROR_SUCCESS, or ERROR_INVALID_HANDLE for a handle that is not registered.
DWORD EventUnregister(REGHANDLE regHandle);
// How many listening registrations EventRegister has made in this process. A listener starts the watch of the
// sessions folder, and the kernel takes a grace period (about 15 ms) to close that watch once the last listener
// goes: this shows that a caller which lives only for one request does not listen.
std::uint64_t ListeningRegistrationsMade() noexcept;

}  // namespace platform::trace
