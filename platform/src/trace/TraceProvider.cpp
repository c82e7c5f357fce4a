/*
 * Puts plain provider calls in front of the ProviderRegistry instance. A provider registers, gets
 * a logger handle out of an enable request buffer, and uses that handle to ask for flags and level
 * and to send events. Calls that return a handle, flags or a level report failure through
 * SetLastError, the registering and sending ones through their return code. IsAddressInMainProgram
 * stands apart and looks only at the loaded program segments.
 */
#include "platform/trace/TraceProvider.h"

#include <cstdint>
#include <link.h>

#include "ProviderRegistry.h"
#include "platform/core/LastError.h"

namespace platform::trace {

using detail::ProviderRegistry;

DWORD RegisterTraceGuidsW(WMIDPREQUEST requestAddress, void* requestContext, const GUID* controlGuid,
                          std::uint32_t guidCount, TRACE_GUID_REGISTRATION* traceGuidRegistration,
                          const wchar_t* /*mofImagePath*/, const wchar_t* /*mofResourceName*/,
                          TRACEHANDLE* registrationHandle) {
    // Checked before anything is written, so a rejected call leaves the caller's handle untouched.
    // A null registration array is accepted when guidCount is 0.
    if (requestAddress == nullptr || controlGuid == nullptr || registrationHandle == nullptr ||
        (guidCount != 0 && traceGuidRegistration == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    *registrationHandle = 0;
    ProviderRegistry* registry = ProviderRegistry::Instance();
    if (registry == nullptr) return ERROR_INVALID_HANDLE;
    try {
        return registry->Register(requestAddress, requestContext, *controlGuid, *registrationHandle);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD UnregisterTraceGuids(TRACEHANDLE registrationHandle) {
    ProviderRegistry* registry = ProviderRegistry::Instance();
    if (registry == nullptr) return ERROR_INVALID_HANDLE;
    return registry->Unregister(registrationHandle);
}

void StopFollowingSessionChanges() { ProviderRegistry::StopFollowing(); }

void CatchUpWithSessionChanges() { ProviderRegistry::NotifySessionsChanged(); }

TRACEHANDLE GetTraceLoggerHandle(void* buffer) {
    const auto* request = static_cast<const detail::EnableRequestBuffer*>(buffer);
    // The buffer arrives untyped, so the magic and the stated size are checked before
    // HistoricalContext is read. A size larger than the struct is accepted.
    if (request == nullptr || request->Magic != detail::kEnableRequestMagic ||
        request->BufferSize < sizeof(detail::EnableRequestBuffer)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_PROCESSTRACE_HANDLE;
    }
    return request->HistoricalContext;
}

std::uint32_t GetTraceEnableFlags(TRACEHANDLE loggerHandle) {
    std::uint8_t level = 0;
    std::uint32_t flags = 0;
    ProviderRegistry* registry = ProviderRegistry::Instance();
    // Zero is also a value that flags can hold, so a caller tells failure by the last error, which
    // is not cleared here on success.
    if (registry == nullptr || !registry->EnableState(loggerHandle, level, flags)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return flags;
}

std::uint8_t GetTraceEnableLevel(TRACEHANDLE loggerHandle) {
    std::uint8_t level = 0;
    std::uint32_t flags = 0;
    ProviderRegistry* registry = ProviderRegistry::Instance();
    if (registry == nullptr || !registry->EnableState(loggerHandle, level, flags)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return level;
}

DWORD TraceEvent(TRACEHANDLE loggerHandle, EVENT_TRACE_HEADER* eventTrace) {
    if (eventTrace == nullptr) return ERROR_INVALID_PARAMETER;
    ProviderRegistry* registry = ProviderRegistry::Instance();
    if (registry == nullptr) return ERROR_INVALID_HANDLE;
    return registry->Send(loggerHandle, *eventTrace);
}

bool IsAddressInMainProgram(const void* address) noexcept {
    // dl_iterate_phdr takes a plain function pointer, so the lambda cannot capture; the address
    // and the answer travel through its data pointer instead.
    struct Query {
        std::uintptr_t address;
        bool inside;
    } query{reinterpret_cast<std::uintptr_t>(address), false};
    // The first object dl_iterate_phdr reports is the program itself.
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto* query = static_cast<Query*>(data);
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD) continue;
                // Segment addresses are relative to the load base. With base 0x5000, p_vaddr
                // 0x1000 and p_memsz 0x200, the segment covers 0x6000 up to but not including
                // 0x6200. The size in memory is used so that zero-filled data beyond the file
                // contents counts too.
                const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                if (query->address >= start && query->address < start + segment.p_memsz) query->inside = true;
            }
            // A non-zero result ends the iteration, so shared libraries are not looked at.
            return 1;
        },
        &query);
    return query.inside;
}

}  // namespace platform::trace
