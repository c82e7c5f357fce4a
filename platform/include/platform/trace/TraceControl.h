#pragma once

#include <cstdint>

#include "platform/native/NtStatus.h"
#include "platform/trace/TraceTypes.h"

// The session-control calls of the system's tracing interface, in their Windows shapes, over the sessions of
// TraceSession.h. The properties block keeps the layout of the 32-bit system (136 bytes; the thread handle and the
// filter pointer are 32-bit slots here, never used), so sizes and offsets that callers compute hold unchanged.
// Names inside the block are UTF-16, zero-terminated, at the offsets the block gives.
namespace platform::trace {

inline constexpr std::uint32_t WNODE_FLAG_VERSIONED_PROPERTIES = 0x00800000;

inline constexpr std::uint32_t EVENT_TRACE_CONTROL_QUERY = 0;
inline constexpr std::uint32_t EVENT_TRACE_CONTROL_STOP = 1;
inline constexpr std::uint32_t EVENT_TRACE_CONTROL_UPDATE = 2;
inline constexpr std::uint32_t EVENT_TRACE_CONTROL_FLUSH = 3;
inline constexpr std::uint32_t EVENT_TRACE_CONTROL_INCREMENT_FILE = 4;

inline constexpr std::uint32_t EVENT_TRACE_FILE_MODE_PREALLOCATE = 0x00000020;
inline constexpr std::uint32_t EVENT_TRACE_SYSTEM_LOGGER_MODE = 0x02000000;
inline constexpr std::uint32_t EVENT_TRACE_PERSIST_ON_HYBRID_SHUTDOWN = 0x00800000;
inline constexpr std::uint32_t EVENT_TRACE_INDEPENDENT_SESSION_MODE = 0x08000000;

// EnableTraceEx2 control codes.
inline constexpr std::uint32_t EVENT_CONTROL_CODE_DISABLE = 0;
inline constexpr std::uint32_t EVENT_CONTROL_CODE_ENABLE = 1;

inline constexpr NTSTATUS STATUS_WMI_INSTANCE_NOT_FOUND = MakeNtStatus(0xC0000295u);

// NtTraceControl function code that moves a new-file session on to its next file.
inline constexpr std::uint32_t kTraceControlIncrementFile = 6;

struct WNODE_HEADER {
    std::uint32_t BufferSize;
    std::uint32_t ProviderId;
    std::uint64_t HistoricalContext;  // the session handle
    std::int64_t TimeStamp;
    GUID Guid;
    std::uint32_t ClientContext;
    std::uint32_t Flags;
};
static_assert(sizeof(WNODE_HEADER) == 48);

struct EVENT_TRACE_PROPERTIES_V2 {
    WNODE_HEADER Wnode;
    std::uint32_t BufferSize;       // KB
    std::uint32_t MinimumBuffers;
    std::uint32_t MaximumBuffers;
    std::uint32_t MaximumFileSize;  // MB
    std::uint32_t LogFileMode;
    std::uint32_t FlushTimer;
    std::uint32_t EnableFlags;
    std::int32_t AgeLimit;
    std::uint32_t NumberOfBuffers;
    std::uint32_t FreeBuffers;
    std::uint32_t EventsLost;
    std::uint32_t BuffersWritten;
    std::uint32_t LogBuffersLost;
    std::uint32_t RealTimeBuffersLost;
    std::uint32_t LoggerThreadId;
    std::uint32_t LogFileNameOffset;
    std::uint32_t LoggerNameOffset;
    std::uint32_t V2Control;
    std::uint32_t FilterDescCount;
    std::uint32_t FilterDesc;
    std::uint64_t V2Options;
};
static_assert(sizeof(EVENT_TRACE_PROPERTIES_V2) == 136);

// The kernel request block of kTraceControlIncrementFile: 176 bytes, every other byte 0.
struct TRACE_INCREMENT_FILE_REQUEST {
    std::uint32_t Size;             // offset 0: 176
    std::uint32_t Reserved0;
    std::uint64_t SessionHandle;    // offset 8: the handle, or 0 when named; the handle on return
    std::uint8_t Reserved1[28];
    std::uint32_t Flags;            // offset 44: 0x00020000
    std::uint8_t Reserved2[96];
    std::uint16_t NameLength;       // offset 144: bytes
    std::uint16_t NameMaximumLength;
    std::uint32_t Reserved3;
    std::uint64_t NameBuffer;       // offset 152: const char16_t*, no terminating zero needed
    std::uint8_t Reserved4[16];
};
static_assert(sizeof(TRACE_INCREMENT_FILE_REQUEST) == 176);

// Starts a session from a properties block (BufferSize, MaximumFileSize, LogFileMode, Wnode.Guid and the log file
// name at LogFileNameOffset are read). New-file mode needs a "%d" in the log file's name and a maximum file size.
// ERROR_SUCCESS: *handle and Wnode.HistoricalContext hold the session handle. ERROR_ALREADY_EXISTS when a session
// of that name runs; ERROR_BAD_LENGTH for a block smaller than the structure or than its offsets need;
// ERROR_INVALID_PARAMETER for bad settings; other codes as StartTraceSession.
DWORD StartTraceW(TRACEHANDLE* handle, const wchar_t* sessionName, EVENT_TRACE_PROPERTIES_V2* properties);

// Query, stop, update, flush or increment a session named by handle (non-zero) or else by name. The block is
// filled as a query fills it; the names are written when Wnode.BufferSize leaves room for them at the offsets the
// caller set (or, with zero offsets, directly behind the structure), else the fixed part is filled and the result is
// ERROR_MORE_DATA. ERROR_WMI_INSTANCE_NOT_FOUND when no such session runs. Update changes the maximum file size
// when the block gives a non-zero one. Stop fills the block before the session ends.
DWORD ControlTraceW(TRACEHANDLE handle, const wchar_t* sessionName, EVENT_TRACE_PROPERTIES_V2* properties,
                    std::uint32_t controlCode);

// Enables (EVENT_CONTROL_CODE_ENABLE) or disables one provider on the session with this handle. The time-out and
// the enable parameters are accepted and not used (enabling never waits for providers here).
DWORD EnableTraceEx2(TRACEHANDLE handle, const GUID* providerId, std::uint32_t controlCode, std::uint8_t level,
                     std::uint64_t matchAnyKeyword, std::uint64_t matchAllKeyword, std::uint32_t timeout,
                     void* enableParameters);

// Kernel trace control; only kTraceControlIncrementFile is known (STATUS_INVALID_DEVICE_REQUEST otherwise).
// The request block goes in inBuffer and comes back in outBuffer. STATUS_WMI_INSTANCE_NOT_FOUND when the session
// does not run; STATUS_INVALID_PARAMETER for a malformed block or a session not in new-file mode.
NTSTATUS NtTraceControl(std::uint32_t functionCode, void* inBuffer, std::uint32_t inBufferLength, void* outBuffer,
                        std::uint32_t outBufferLength, std::uint32_t* returnLength);

}  // namespace platform::trace
