#pragma once

#include <cstdint>

#include "platform/trace/TraceTypes.h"

// The provider side of trace sessions: registration with a control callback, enable notices, and events.
//
// A registered provider learns from the session descriptions in <machine runtime>/etw/ (see TraceSession.h)
// which sessions enable its control GUID:
// - at registration, when a session already enables it, the callback receives WMI_ENABLE_EVENTS before
//   RegisterTraceGuidsW returns;
// - later changes reach it from a watcher thread of this layer (inotify on the etw folder; not after
//   StopFollowingSessionChanges or FinishProcess), or at once, on the calling thread, when the change is made by this process;
// - WMI_ENABLE_EVENTS again whenever the combined level or flags change, WMI_DISABLE_EVENTS when the last
//   session enabling it went away.
// The logger handle in the request buffer stands for the registration: TraceEvent with it sends one datagram
// per event to every session that enables the provider at that moment, and drops the event, with success, when
// none does. Level and flags are the highest level and the union of the match-any keywords (low 32 bits) of
// those sessions; sessions do not filter classic events by them.
//
// Callbacks never run concurrently for one registration, and UnregisterTraceGuids waits for a running callback
// (unless it is called from inside that callback). A callback may unregister its own provider; it must not
// register another one. Any thread may call TraceEvent at any time; one event reaches at most 16 sessions.
// A session whose writer does not take an event within 2 seconds loses it (ERROR_NOT_ENOUGH_MEMORY), and later
// events to that session do not wait again until one gets through.
namespace platform::trace {

// ULONG WMIDPREQUEST(WMIDPREQUESTCODE, PVOID context, ULONG* bufferSize, PVOID buffer).
using WMIDPREQUEST = std::uint32_t (*)(std::uint32_t requestCode, void* context, std::uint32_t* bufferSize,
                                       void* buffer);

struct TRACE_GUID_REGISTRATION {
    const GUID* Guid;
    void* RegHandle;
};

// Registers a provider. The MOF image path and resource name are accepted and ignored (no class descriptions
// here). Returns ERROR_SUCCESS and a non-zero registration handle, or ERROR_INVALID_PARAMETER.
DWORD RegisterTraceGuidsW(WMIDPREQUEST requestAddress, void* requestContext, const GUID* controlGuid,
                          std::uint32_t guidCount, TRACE_GUID_REGISTRATION* traceGuidRegistration,
                          const wchar_t* mofImagePath, const wchar_t* mofResourceName,
                          TRACEHANDLE* registrationHandle);

// ERROR_SUCCESS, or ERROR_INVALID_HANDLE for a handle that is not registered.
DWORD UnregisterTraceGuids(TRACEHANDLE registrationHandle);

// Reads the logger handle from a control callback's request buffer; INVALID_PROCESSTRACE_HANDLE (last error
// ERROR_INVALID_PARAMETER) when the buffer is not one.
TRACEHANDLE GetTraceLoggerHandle(void* buffer);
// For a logger handle: 0 with last error ERROR_INVALID_HANDLE when the handle is unknown; otherwise the value
// (which may be 0) with the last error left alone.
std::uint32_t GetTraceEnableFlags(TRACEHANDLE loggerHandle);
std::uint8_t GetTraceEnableLevel(TRACEHANDLE loggerHandle);

// Sends one event. The header is followed in memory by (Size - 48) / 16 MOF_FIELDs when Flags has
// WNODE_FLAG_USE_MOF_PTR, else by Size - 48 bytes of data. The event carries the calling process and thread and
// the current time (the header's own ThreadId, ProcessId and TimeStamp are not read).
// ERROR_INVALID_HANDLE for an unknown handle; ERROR_INVALID_PARAMETER for a malformed header or an event above
// kMaxTraceEventBytes; ERROR_NOT_ENOUGH_MEMORY when a session did not take the event in time (the event is lost
// for that session). No enabling session: ERROR_SUCCESS.
DWORD TraceEvent(TRACEHANDLE loggerHandle, EVENT_TRACE_HEADER* eventTrace);

// Ends, for the rest of the process, the watch of session changes made by other processes: from then on the
// providers of this process (classic and listening, registered before or after) keep the sessions they have and hear
// only of changes this process makes. For a process whose work is done and which only winds down: the kernel takes
// a grace period (about 15 ms) to tear down the watch, which would otherwise hold up the process's exit.
void StopFollowingSessionChanges();

// Tells the providers of this process at once, on the calling thread, of every session change they have not heard
// of, also after StopFollowingSessionChanges: a process that stopped following picks up a session another process
// started meanwhile before it logs again.
void CatchUpWithSessionChanges();

// The largest event (header fields and data) a session accepts.
inline constexpr std::uint32_t kMaxTraceEventBytes = 60 * 1024;

// True when the code at address belongs to the main program rather than to a shared library.
bool IsAddressInMainProgram(const void* address) noexcept;

}  // namespace platform::trace
