/*
 * Answers NT-style queries about an open descriptor or a mapped address from what Linux exposes
 * through fstat, fcntl, /proc/self/fd and /proc/self/maps. NtQueryObject picks its answer by
 * information class, while NtQueryVirtualMemory resolves an address in the calling process to the
 * file mapped there. Both pass their text to StoreCounted, which packs a UnicodeString header and
 * its characters into the caller's single buffer. A caller can therefore ask with a null buffer,
 * read the size needed, and ask again.
 */
#include "platform/native/KernelObject.h"

#include "platform/native/NativeFile.h"
#include "platform/text/TextEncoding.h"

#include "NativePaths.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace platform {
namespace {

constexpr std::uint32_t kReadControl = 0x00020000;

// Regular files, folders, pipes, sockets and devices are all file objects; anonymous inodes say what they are.
std::wstring TypeNameOf(int handle) {
    // A link that cannot be read comes back empty, fails the prefix test and is reported as a
    // File.
    const std::string link = DescriptorPath(handle);
    constexpr std::string_view kAnon = "anon_inode:";
    if (link.rfind(kAnon, 0) == 0) {
        std::string kind = link.substr(kAnon.size());
        // For "anon_inode:[eventfd]" the kind is "[eventfd]" here and "eventfd" after the strip. A
        // name without brackets, such as "inotify", stays whole.
        if (!kind.empty() && kind.front() == '[' && kind.back() == ']') kind = kind.substr(1, kind.size() - 2);
        if (kind == "pidfd") return L"Process";
        if (kind == "eventfd" || kind == "signalfd") return L"Event";
        if (kind == "timerfd") return L"Timer";
        if (kind == "eventpoll") return L"IoCompletion";
        return Utf8ToWide(kind);
    }
    return L"File";
}

// Writes {header, text, terminator} when it fits; otherwise reports the size needed.
NTSTATUS StoreCounted(const std::wstring& text, void* information, std::size_t length, std::size_t* needed,
                      NTSTATUS tooSmall) {
    // Keeps room for the terminator within the limit, because the header stores byte counts in 16
    // bits. This return leaves *needed as the caller set it.
    if (text.size() > kUnicodeStringMaxCharacters - 1) return STATUS_NAME_TOO_LONG;
    const std::size_t size = sizeof(UnicodeString) + (text.size() + 1) * sizeof(wchar_t);
    // Stored before the fit test, so a call with a short or null buffer still learns the size.
    if (needed != nullptr) *needed = size;
    if (information == nullptr || length < size) return tooSmall;
    auto* header = static_cast<UnicodeString*>(information);
    // The text sits directly behind the header and Buffer points into the same block, so a byte
    // copy of the block would still point at the old one.
    auto* characters = reinterpret_cast<wchar_t*>(header + 1);
    std::memcpy(characters, text.data(), text.size() * sizeof(wchar_t));
    characters[text.size()] = L'\0';
    // Length leaves out the terminator and MaximumLength counts it: with a four-byte wchar_t,
    // "File" gives 16 and 20.
    header->Length = static_cast<std::uint16_t>(text.size() * sizeof(wchar_t));
    header->MaximumLength = static_cast<std::uint16_t>((text.size() + 1) * sizeof(wchar_t));
    header->Buffer = characters;
    return STATUS_SUCCESS;
}

std::string MappedFileOf(std::uintptr_t address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        int pathStart = 0;
        // The %n count is not part of sscanf's result, so two converted addresses are enough. The
        // blank before %n skips the padding, which puts pathStart on the first character of the
        // path; taking the rest of the line then keeps spaces inside a path.
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %*s %*s %*s %*s %n", &start, &end, &pathStart) < 2) {
            continue;
        }
        // The end is exclusive: an address equal to it belongs to a later mapping, if any.
        if (address < start || address >= end) continue;
        if (pathStart <= 0 || static_cast<std::size_t>(pathStart) >= line.size()) return {};
        std::string path = line.substr(static_cast<std::size_t>(pathStart));
        // Entries such as [heap] and [stack] name no file, so they count as no path.
        return path.front() == '/' ? path : std::string();
    }
    return {};
}

}  // namespace

NTSTATUS NtQueryObject(int handle, std::uint32_t informationClass, void* information, std::uint32_t length,
                       std::uint32_t* returnLength) noexcept {
    try {
        struct stat info {};
        // Only the success of fstat matters here: it proves the descriptor is open. The info it
        // fills in is not read.
        if (handle < 0 || ::fstat(handle, &info) != 0) return STATUS_INVALID_HANDLE;
        std::size_t needed = 0;
        NTSTATUS status = STATUS_INVALID_INFO_CLASS;
        if (informationClass == ObjectBasicInformation) {
            needed = sizeof(ObjectBasicInfo);
            if (information == nullptr || length < sizeof(ObjectBasicInfo)) {
                status = STATUS_INFO_LENGTH_MISMATCH;
            } else {
                ObjectBasicInfo basic{};
                std::uint32_t access = SYNCHRONIZE | kReadControl | FILE_READ_ATTRIBUTES;
                const int flags = ::fcntl(handle, F_GETFL);
                // Rights are worked out from the descriptor's open flags, not from a stored mask.
                // An O_PATH descriptor can neither read nor write data, so it gets DELETE in place
                // of data rights.
                if ((flags & O_PATH) != 0) {
                    access |= DELETE;
                } else {
                    // O_RDONLY is zero on Linux and cannot be tested as a bit, hence the mask and
                    // the comparisons.
                    const int mode = flags & O_ACCMODE;
                    if (mode == O_RDONLY || mode == O_RDWR) access |= FILE_READ_DATA;
                    if (mode == O_WRONLY || mode == O_RDWR) access |= FILE_WRITE_DATA | FILE_APPEND_DATA;
                }
                basic.GrantedAccess = access;
                basic.HandleCount = 1;
                basic.PointerCount = 1;
                std::memcpy(information, &basic, sizeof(basic));
                status = STATUS_SUCCESS;
            }
        } else if (informationClass == ObjectNameInformation) {
            status = StoreCounted(Utf8ToWide(DescriptorPath(handle)), information, length, &needed,
                                  STATUS_BUFFER_OVERFLOW);
        } else if (informationClass == ObjectTypeInformation) {
            status = StoreCounted(TypeNameOf(handle), information, length, &needed, STATUS_INFO_LENGTH_MISMATCH);
        }
        // Reached for a short buffer too, which is how the needed size gets out. An unknown class
        // reports 0.
        if (returnLength != nullptr) *returnLength = static_cast<std::uint32_t>(needed);
        return status;
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
}

NTSTATUS NtQueryVirtualMemory(int process, const void* address, std::uint32_t informationClass, void* information,
                              std::size_t length, std::size_t* returnLength) noexcept {
    try {
        if (process != kCurrentProcessHandle) return STATUS_INVALID_HANDLE;
        if (informationClass != MemoryMappedFilenameInformation) return STATUS_INVALID_INFO_CLASS;
        const std::string path = MappedFileOf(reinterpret_cast<std::uintptr_t>(address));
        // An unmapped address and a mapping without a file both end here, with returnLength
        // untouched.
        if (path.empty()) return STATUS_INVALID_ADDRESS;
        std::size_t needed = 0;
        const NTSTATUS status = StoreCounted(Utf8ToWide(path), information, length, &needed, STATUS_BUFFER_OVERFLOW);
        if (returnLength != nullptr) *returnLength = needed;
        return status;
    } catch (...) {
        return STATUS_NO_MEMORY;
    }
}

}  // namespace platform
