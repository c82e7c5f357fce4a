#pragma once

#include "platform/native/NtStatus.h"
#include "platform/native/UnicodeString.h"

#include <cstdint>

// Object queries over descriptors and the process's own mappings.
namespace platform {

inline constexpr std::uint32_t ObjectBasicInformation = 0;
inline constexpr std::uint32_t ObjectNameInformation = 1;
inline constexpr std::uint32_t ObjectTypeInformation = 2;
inline constexpr std::uint32_t MemoryMappedFilenameInformation = 2;

// The pseudo-handle of the calling process.
inline constexpr int kCurrentProcessHandle = -1;

// OBJECT_BASIC_INFORMATION (56 bytes); only GrantedAccess and HandleCount carry facts here.
struct ObjectBasicInfo {
    std::uint32_t Attributes;
    std::uint32_t GrantedAccess;
    std::uint32_t HandleCount;
    std::uint32_t PointerCount;
    std::uint32_t Reserved[10];
};
static_assert(sizeof(ObjectBasicInfo) == 56);

// Class 0: ObjectBasicInfo. Classes 1 (name) and 2 (type): a UnicodeString header whose text follows it in the same
// buffer. A name that does not fit gives STATUS_BUFFER_OVERFLOW (the type STATUS_INFO_LENGTH_MISMATCH) and the
// needed size in *returnLength. Type names are the kernel's: "File" for files, folders, pipes and sockets,
// "Process" for a pidfd, "Event" for an eventfd, "Timer" for a timerfd. A file's name is its path; other objects
// are named by their /proc link text ("pipe:[123]").
NTSTATUS NtQueryObject(int handle, std::uint32_t informationClass, void* information, std::uint32_t length,
                       std::uint32_t* returnLength) noexcept;

// Class 2 for the calling process: the path of the file mapped at the address, in the same counted form.
// Memory not backed by a file gives STATUS_INVALID_ADDRESS.
NTSTATUS NtQueryVirtualMemory(int process, const void* address, std::uint32_t informationClass, void* information,
                              std::size_t length, std::size_t* returnLength) noexcept;

}  // namespace platform
