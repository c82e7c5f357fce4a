#pragma once

#include "platform/native/NtStatus.h"

#include <cstdint>

// The telemetry identity record of a process, built from /proc/<pid>.
//
// Handles: kCurrentProcessHandle (-1, platform/native/KernelObject.h) for the calling process, otherwise a pidfd.
// Fields here:
//   - CreateInterruptTime, CreateUnbiasedInterruptTime: the start time in /proc/<pid>/stat (clock ticks since
//     boot) in 100-nanosecond units; the kernel keeps no separate sleep-free start time, so both are the same.
//   - CreateTime: boot time plus start time, as 100-nanosecond units since 1601-01-01 UTC.
//   - ProcessSequenceNumber: the start time in clock ticks; ProcessStartKey: BootId in the top 16 bits and the
//     sequence number in the low 48 bits.
//   - SessionCreateTime: 0 (the kernel does not record when an audit session began).
//   - SessionId: the audit session (/proc/<pid>/sessionid), 0 when unset.
//   - BootId: always 0 (there is no boot counter on this system).
//   - ImageChecksum, ImageTimeDateStamp: 0 (executables here carry neither).
//   - the user SID: S-1-22-1-<effective uid>; image path: the target of /proc/<pid>/exe (empty when unreadable);
//     the command line: the arguments of /proc/<pid>/cmdline joined by JoinCommandLine; package name and
//     relative application name: empty.
namespace platform {

inline constexpr std::uint32_t ProcessTelemetryIdInformation = 64;
inline constexpr NTSTATUS STATUS_PROCESS_IS_TERMINATING = MakeNtStatus(0xC000010Au);

// Offsets count from the start of the record; the texts are NUL-terminated wide strings.
struct ProcessTelemetryIdInformationRecord {
    std::uint32_t HeaderSize;
    std::uint32_t ProcessId;
    std::uint64_t ProcessStartKey;
    std::uint64_t CreateTime;
    std::uint64_t CreateInterruptTime;
    std::uint64_t CreateUnbiasedInterruptTime;
    std::uint64_t ProcessSequenceNumber;
    std::uint64_t SessionCreateTime;
    std::uint32_t SessionId;
    std::uint32_t BootId;
    std::uint32_t ImageChecksum;
    std::uint32_t ImageTimeDateStamp;
    std::uint32_t UserSidOffset;
    std::uint32_t ImagePathOffset;
    std::uint32_t PackageNameOffset;
    std::uint32_t RelativeAppNameOffset;
    std::uint32_t CommandLineOffset;
};
static_assert(sizeof(ProcessTelemetryIdInformationRecord) == 96);

// Only class ProcessTelemetryIdInformation (others: STATUS_INVALID_INFO_CLASS). A descriptor that is not a pidfd:
// STATUS_INVALID_HANDLE; a process that has ended: STATUS_PROCESS_IS_TERMINATING. Too small a buffer:
// STATUS_BUFFER_TOO_SMALL with the size needed in *returnLength. The buffer must be aligned for the record.
NTSTATUS NtQueryInformationProcess(int process, std::uint32_t informationClass, void* information,
                                   std::uint32_t length, std::uint32_t* returnLength) noexcept;

}  // namespace platform
