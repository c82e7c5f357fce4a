#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/com/Guid.h"
#include "platform/core/Win32Error.h"

// Shapes and numbers of the classic trace interface, declared here with the Windows layout and values, so the
// provider code and the files it produces keep the contract the rest of the system expects.
namespace platform::trace {

using GUID = platform::GUID;

bool IsNullGuid(const GUID& guid) noexcept;
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case, no braces.
std::string GuidToString(const GUID& guid);
// Accepts the 36-character form, with or without braces, either case.
std::optional<GUID> GuidFromString(std::string_view text) noexcept;

using TRACEHANDLE = std::uint64_t;
inline constexpr TRACEHANDLE INVALID_PROCESSTRACE_HANDLE = ~TRACEHANDLE{0};

// Request codes of the provider's control callback.
inline constexpr std::uint32_t WMI_ENABLE_EVENTS = 4;
inline constexpr std::uint32_t WMI_DISABLE_EVENTS = 5;

inline constexpr std::uint32_t WNODE_FLAG_TRACED_GUID = 0x00020000;
inline constexpr std::uint32_t WNODE_FLAG_USE_MOF_PTR = 0x00100000;

// Log file modes a session accepts (the others are kept and reported, not acted on).
inline constexpr std::uint32_t EVENT_TRACE_FILE_MODE_SEQUENTIAL = 0x00000001;
inline constexpr std::uint32_t EVENT_TRACE_FILE_MODE_CIRCULAR = 0x00000002;
inline constexpr std::uint32_t EVENT_TRACE_FILE_MODE_APPEND = 0x00000004;
inline constexpr std::uint32_t EVENT_TRACE_FILE_MODE_NEWFILE = 0x00000008;
inline constexpr std::uint32_t EVENT_TRACE_USE_PAGED_MEMORY = 0x01000000;

inline constexpr LSTATUS ERROR_BAD_LENGTH = 24;
inline constexpr LSTATUS ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr LSTATUS ERROR_WMI_INSTANCE_NOT_FOUND = 4201;

// At most this many MOF fields follow a header sent with WNODE_FLAG_USE_MOF_PTR.
inline constexpr std::uint32_t MAX_MOF_FIELDS = 16;

// 48 bytes, the classic event header.
struct EVENT_TRACE_HEADER {
    std::uint16_t Size;  // header + MOF_FIELDs (WNODE_FLAG_USE_MOF_PTR), or header + inline data
    union {
        std::uint16_t FieldTypeFlags;
        struct {
            std::uint8_t HeaderType;
            std::uint8_t MarkerFlags;
        };
    };
    union {
        std::uint32_t Version;
        struct {
            std::uint8_t Type;
            std::uint8_t Level;
            std::uint16_t Version;
        } Class;
    };
    std::uint32_t ThreadId;    // filled by TraceEvent
    std::uint32_t ProcessId;   // filled by TraceEvent
    std::int64_t TimeStamp;    // filled by TraceEvent: system time, 100 ns since 1601
    union {
        GUID Guid;
        std::uint64_t GuidPtr;
    };
    union {
        struct {
            std::uint32_t KernelTime;
            std::uint32_t UserTime;
        };
        std::uint64_t ProcessorTime;
        struct {
            std::uint32_t ClientContext;
            std::uint32_t Flags;
        };
    };
};
static_assert(sizeof(EVENT_TRACE_HEADER) == 48);

// 16 bytes: one piece of event data referenced by pointer.
struct MOF_FIELD {
    std::uint64_t DataPtr;
    std::uint32_t Length;
    std::uint32_t DataType;
};
static_assert(sizeof(MOF_FIELD) == 16);

}  // namespace platform::trace
