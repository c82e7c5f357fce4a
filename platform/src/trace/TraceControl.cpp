/*
 * Offers the Windows trace control calls on top of the session functions of TraceSession.h. A call
 * checks the caller's buffer, finds the session by handle or name and passes the command on by the
 * session's name, since handles are only resolved here. StartTraceW and ControlTraceW answer in
 * the same properties block they were given, whose names lie behind the structure at offsets from
 * its start. Running out of memory becomes an error code at each call that allocates. The only
 * state kept here is the set of foreign limits, guarded by a mutex.
 */
#include "platform/trace/TraceControl.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "platform/text/TextEncoding.h"
#include "platform/trace/TraceSession.h"

namespace platform::trace {
namespace {

// Both the smallest block accepted and the lowest offset a name may have, so that a name cannot
// overlap the structure.
constexpr std::uint32_t kPropertiesSize = sizeof(EVENT_TRACE_PROPERTIES_V2);

// A local static is built on first use, so the lock also works for calls made while other globals
// are still being constructed.
std::mutex& ForeignLimitsLock() {
    static std::mutex lock;
    return lock;
}

// Hands out a reference to the shared value; the caller must hold ForeignLimitsLock while using
// it.
TraceForeignLimits& ChosenForeignLimits() {
    static TraceForeignLimits limits;
    return limits;
}

// A zero-terminated UTF-16 text inside the block, at offset, within the block's size.
std::optional<std::u16string> ReadBlockText(const EVENT_TRACE_PROPERTIES_V2& block, std::uint32_t offset) {
    const std::uint32_t size = block.Wnode.BufferSize;
    // An offset of 0, meaning that no name was given, is below the structure's size and gives
    // nothing too. A name that is present but empty gives an empty text instead.
    if (offset < kPropertiesSize || offset >= size || (offset % 2) != 0) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&block);
    std::u16string text;
    // Both bytes of a unit must lie inside the block: with 5 bytes after the offset, the units at
    // +0 and +2 are read and the odd last byte is not.
    for (std::uint32_t at = offset; at + 1 < size; at += 2) {
        char16_t unit;
        std::memcpy(&unit, bytes + at, sizeof(unit));
        if (unit == 0) return text;
        text.push_back(unit);
    }
    return std::nullopt;  // no terminator inside the block
}

// Goes through the listed sessions on each call and remembers no handle, so the handle of a
// session that is no longer listed is not found.
std::optional<TraceSessionInfo> FindByHandle(TRACEHANDLE handle) {
    for (TraceSessionInfo& info : ListTraceSessions()) {
        if (info.handle == handle) return std::move(info);
    }
    return std::nullopt;
}

// The session named by a non-zero handle, or else by name.
DWORD FindSession(TRACEHANDLE handle, const wchar_t* name, TraceSessionInfo& info) {
    // A real handle wins over the name, and an unknown one is an error even if the name would
    // match. Zero and the invalid handle both mean that the name counts.
    if (handle != 0 && handle != INVALID_PROCESSTRACE_HANDLE) {
        std::optional<TraceSessionInfo> found = FindByHandle(handle);
        if (!found) return ERROR_WMI_INSTANCE_NOT_FOUND;
        info = std::move(*found);
        return ERROR_SUCCESS;
    }
    if (name == nullptr || *name == L'\0') return ERROR_INVALID_PARAMETER;
    return QueryTraceSession(name, info);
}

// Writes one name at its offset; false when it does not fit before `limit`.
bool WriteBlockText(EVENT_TRACE_PROPERTIES_V2& block, std::uint32_t offset, std::uint32_t limit,
                    const std::u16string& text) {
    // Counted in 64 bits so that offset plus length cannot wrap around. "abc" needs 4 units with
    // its terminator, 8 bytes, and fits exactly if the limit is offset + 8. Nothing is written if
    // it does not fit.
    const std::uint64_t bytes = (std::uint64_t{text.size()} + 1) * sizeof(char16_t);
    if (offset < kPropertiesSize || offset + bytes > limit) return false;
    auto* target = reinterpret_cast<unsigned char*>(&block) + offset;
    std::memcpy(target, text.data(), text.size() * sizeof(char16_t));
    std::memset(target + text.size() * sizeof(char16_t), 0, sizeof(char16_t));
    return true;
}

// Fills the block as a query does; ERROR_MORE_DATA when the names do not fit.
DWORD FillBlock(EVENT_TRACE_PROPERTIES_V2& block, const TraceSessionInfo& info,
                const TraceSessionStatistics& statistics) {
    block.Wnode.HistoricalContext = info.handle;
    block.Wnode.Guid = info.guid;
    block.BufferSize = info.bufferSizeKb;
    block.MaximumFileSize = info.maximumFileSizeMb;
    block.LogFileMode = info.logFileMode;
    block.EnableFlags = 0;
    // Capped instead of cut: 4294967296 lost events would otherwise be reported as 0.
    block.EventsLost = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(statistics.eventsLost, std::numeric_limits<std::uint32_t>::max()));
    block.LogBuffersLost = 0;
    block.RealTimeBuffersLost = 0;
    block.LoggerThreadId = info.writerProcessId;

    const std::u16string name = WideToUtf16(info.name);
    const std::u16string file = WideToUtf16(Utf8ToWide(info.logFile.native()));
    const std::uint32_t size = block.Wnode.BufferSize;
    std::uint32_t nameOffset = block.LoggerNameOffset;
    std::uint32_t fileOffset = block.LogFileNameOffset;
    // With neither offset given, the names are placed right behind the structure and the offsets
    // reported back. For "abc" and "/t" the file name starts 8 bytes after the session name and
    // takes 6, so the block must have 14 bytes beyond the structure. If only one offset is 0,
    // WriteBlockText refuses it.
    if (nameOffset == 0 && fileOffset == 0) {
        const std::uint64_t nameBytes = (std::uint64_t{name.size()} + 1) * sizeof(char16_t);
        const std::uint64_t fileBytes = (std::uint64_t{file.size()} + 1) * sizeof(char16_t);
        if (kPropertiesSize + nameBytes + fileBytes > size) return ERROR_MORE_DATA;
        nameOffset = kPropertiesSize;
        fileOffset = static_cast<std::uint32_t>(kPropertiesSize + nameBytes);
        block.LoggerNameOffset = nameOffset;
        block.LogFileNameOffset = fileOffset;
    }
    // Each name ends before the other's area begins, or at the end of the block.
    const std::uint32_t nameLimit = fileOffset > nameOffset ? fileOffset : size;
    // With the session name at +0, the file name at +100 and the block's end at +400, the session
    // name has 100 bytes, 49 characters and the terminator, and the file name has 300.
    const std::uint32_t fileLimit = nameOffset > fileOffset ? nameOffset : size;
    // Both writes run before the results are combined, so a name that fits is delivered even when
    // the other does not.
    const bool nameFits = WriteBlockText(block, nameOffset, std::min(nameLimit, size), name);
    const bool fileFits = WriteBlockText(block, fileOffset, std::min(fileLimit, size), file);
    return nameFits && fileFits ? static_cast<DWORD>(ERROR_SUCCESS) : static_cast<DWORD>(ERROR_MORE_DATA);
}

// The session is looked up before the command runs, because after a stop it could no longer be
// found and the block is filled from this copy.
DWORD Control(TRACEHANDLE handle, const wchar_t* sessionName, EVENT_TRACE_PROPERTIES_V2* properties,
              std::uint32_t controlCode) {
    if (properties == nullptr) return ERROR_INVALID_PARAMETER;
    if (properties->Wnode.BufferSize < kPropertiesSize) return ERROR_BAD_LENGTH;
    // Relies on the increment code being the highest one handled; a new code above it must move
    // this limit as well as add a case.
    if (controlCode > EVENT_TRACE_CONTROL_INCREMENT_FILE) return ERROR_INVALID_PARAMETER;
    TraceSessionInfo info;
    if (DWORD error = FindSession(handle, sessionName, info)) return error;

    TraceSessionStatistics statistics;
    DWORD result = ERROR_SUCCESS;
    switch (controlCode) {
        case EVENT_TRACE_CONTROL_QUERY:
        case EVENT_TRACE_CONTROL_FLUSH:
            // The writer's answer to a flush carries its counters; a query wants them too.
            result = FlushTraceSession(info.name, &statistics);
            break;
        case EVENT_TRACE_CONTROL_STOP:
            result = StopTraceSession(info.name, &statistics);
            break;
        case EVENT_TRACE_CONTROL_UPDATE:
            // Only the maximum file size is taken from the block. Zero or the present value leaves
            // the session as it is.
            if (properties->MaximumFileSize != 0 && properties->MaximumFileSize != info.maximumFileSizeMb) {
                result = UpdateTraceSession(info.name, properties->MaximumFileSize);
                // Kept in the local copy so that the block reports the new size without a second
                // lookup.
                if (result == ERROR_SUCCESS) info.maximumFileSizeMb = properties->MaximumFileSize;
            }
            // The flush follows for its counters, which the update call does not return.
            if (result == ERROR_SUCCESS) result = FlushTraceSession(info.name, &statistics);
            break;
        case EVENT_TRACE_CONTROL_INCREMENT_FILE:
            result = IncrementTraceLogFile(info.name);
            break;
        default:
            break;
    }
    if (result != ERROR_SUCCESS) return result;
    // The command has been carried out by now: ERROR_MORE_DATA from here means only that the names
    // did not fit, and a stopped session stays stopped.
    return FillBlock(*properties, info, statistics);
}

}  // namespace

// Affects only sessions started afterwards, since StartTraceW copies the limits once into the
// settings of each start.
void SetTraceForeignLimits(const TraceForeignLimits& limits) {
    std::scoped_lock guard(ForeignLimitsLock());
    ChosenForeignLimits() = limits;
}

// Returns a copy made under the lock, so the caller can use it after the lock is released.
TraceForeignLimits TraceForeignLimitsForNewSessions() {
    std::scoped_lock guard(ForeignLimitsLock());
    return ChosenForeignLimits();
}

// The handle stays 0 unless the start succeeds. The session's name comes from the argument; the
// name offset in the block is not read.
DWORD StartTraceW(TRACEHANDLE* handle, const wchar_t* sessionName, EVENT_TRACE_PROPERTIES_V2* properties) {
    if (handle == nullptr || sessionName == nullptr || properties == nullptr) return ERROR_INVALID_PARAMETER;
    *handle = 0;
    // Must come before the first use of a field behind the header, since a shorter block may not
    // contain it.
    if (properties->Wnode.BufferSize < kPropertiesSize) return ERROR_BAD_LENGTH;
    try {
        const std::optional<std::u16string> file = ReadBlockText(*properties, properties->LogFileNameOffset);
        // A log file name is required, so a block without one fails here before a session is
        // started.
        if (!file) return ERROR_BAD_LENGTH;
        TraceSessionSettings settings;
        settings.name = sessionName;
        settings.guid = properties->Wnode.Guid;
        settings.logFile = WideToUtf8(Utf16ToWide(*file));
        settings.bufferSizeKb = properties->BufferSize;
        settings.maximumFileSizeMb = properties->MaximumFileSize;
        settings.logFileMode = properties->LogFileMode;
        settings.foreign = TraceForeignLimitsForNewSessions();
        TraceSessionInfo info;
        const DWORD result = StartTraceSession(settings, &info);
        if (result == ERROR_SUCCESS) {
            *handle = info.handle;
            // The same field in which a query returns the handle, so the block can be used like a
            // queried one.
            properties->Wnode.HistoricalContext = info.handle;
        }
        return result;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD ControlTraceW(TRACEHANDLE handle, const wchar_t* sessionName, EVENT_TRACE_PROPERTIES_V2* properties,
                    std::uint32_t controlCode) {
    try {
        return Control(handle, sessionName, properties, controlCode);
    } catch (const std::bad_alloc&) {
        // Memory can also run out while the block is being filled, so the command may already have
        // taken effect.
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// Needs a handle, as there is no name to fall back on. The timeout and the extra parameters are
// accepted but not read, and control codes other than enable and disable are refused.
DWORD EnableTraceEx2(TRACEHANDLE handle, const GUID* providerId, std::uint32_t controlCode, std::uint8_t level,
                     std::uint64_t matchAnyKeyword, std::uint64_t matchAllKeyword, std::uint32_t /*timeout*/,
                     void* /*enableParameters*/) {
    if (providerId == nullptr || handle == 0 ||
        (controlCode != EVENT_CONTROL_CODE_ENABLE && controlCode != EVENT_CONTROL_CODE_DISABLE)) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        std::optional<TraceSessionInfo> info = FindByHandle(handle);
        if (!info) return ERROR_WMI_INSTANCE_NOT_FOUND;
        return EnableTraceProvider(info->name, TraceProviderEnable{*providerId, level, matchAnyKeyword, matchAllKeyword},
                                   controlCode == EVENT_CONTROL_CODE_ENABLE);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

NTSTATUS NtTraceControl(std::uint32_t functionCode, void* inBuffer, std::uint32_t inBufferLength, void* outBuffer,
                        std::uint32_t outBufferLength, std::uint32_t* returnLength) {
    // Cleared first, so that each failure path reports no output.
    if (returnLength != nullptr) *returnLength = 0;
    if (functionCode != kTraceControlIncrementFile) return STATUS_INVALID_DEVICE_REQUEST;
    if (inBuffer == nullptr || inBufferLength < sizeof(TRACE_INCREMENT_FILE_REQUEST)) return STATUS_INVALID_PARAMETER;
    // Works on a copy: the caller's buffer need not be aligned, may also be the output buffer, and
    // cannot change between the checks and the use.
    TRACE_INCREMENT_FILE_REQUEST request;
    std::memcpy(&request, inBuffer, sizeof(request));
    // The name length counts bytes, so it must be even; 10 bytes are 5 characters. No terminator
    // is needed.
    if (request.Size != sizeof(TRACE_INCREMENT_FILE_REQUEST) || (request.NameLength % 2) != 0 ||
        (request.NameLength != 0 && request.NameBuffer == 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    try {
        TraceSessionInfo info;
        DWORD found;
        // Here the name wins over the handle, the reverse of FindSession.
        if (request.NameLength != 0) {
            const std::u16string_view name(
                reinterpret_cast<const char16_t*>(static_cast<std::uintptr_t>(request.NameBuffer)),
                request.NameLength / 2);
            found = QueryTraceSession(Utf16ToWide(name), info);
        } else if (request.SessionHandle != 0) {
            std::optional<TraceSessionInfo> byHandle = FindByHandle(request.SessionHandle);
            found = byHandle ? static_cast<DWORD>(ERROR_SUCCESS) : static_cast<DWORD>(ERROR_WMI_INSTANCE_NOT_FOUND);
            if (byHandle) info = std::move(*byHandle);
        } else {
            return STATUS_INVALID_PARAMETER;
        }
        if (found == ERROR_INVALID_PARAMETER) return STATUS_INVALID_PARAMETER;
        // Apart from an invalid parameter, every failed lookup is reported as a missing session,
        // whatever its cause.
        if (found != ERROR_SUCCESS) return STATUS_WMI_INSTANCE_NOT_FOUND;
        const DWORD result = IncrementTraceLogFile(info.name);
        // Checked again because the session can end between the lookup and this call.
        if (result == ERROR_WMI_INSTANCE_NOT_FOUND) return STATUS_WMI_INSTANCE_NOT_FOUND;
        if (result == ERROR_INVALID_PARAMETER) return STATUS_INVALID_PARAMETER;
        if (result != ERROR_SUCCESS) return STATUS_UNSUCCESSFUL;
        // A caller that gave only a name learns the handle this way. If the output buffer is
        // missing or too small, the call still succeeds with a length of 0, because the log file
        // has already been switched.
        request.SessionHandle = info.handle;
        if (outBuffer != nullptr && outBufferLength >= sizeof(request)) {
            std::memcpy(outBuffer, &request, sizeof(request));
            if (returnLength != nullptr) *returnLength = sizeof(request);
        }
        return STATUS_SUCCESS;
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
}

}  // namespace platform::trace
