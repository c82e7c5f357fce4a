#pragma once

#include "platform/core/ErrnoCodes.h"
#include "platform/native/NtStatus.h"
#include "platform/native/UnicodeString.h"

#include <string>

// Name handling shared by the native file and object stand-ins.
namespace platform {

// A native call's status for an errno: the table's, but a path that runs through a file is a path not found, as a
// native open answers it.
inline NTSTATUS NativeStatusFromErrno(int error) noexcept {
    return NtStatusFromErrno(error, {errno_meaning::kPathThroughAFile});
}

// The path a descriptor refers to (the /proc link text); empty when it cannot be read.
std::string DescriptorPath(int fd);

// True when the folder that would hold `path` exists (relative paths against `folder`).
bool ParentExists(int folder, const std::string& path);

// "\??\" + absolute path -> the Linux path. Other native names (devices, UNC, drive letters) are not found.
NTSTATUS LinuxPathFromNativeName(const UnicodeString& name, std::string& path);
// A name relative to a root handle: no leading separator, '\' or '/' as separators.
NTSTATUS RelativeNativeName(const UnicodeString& name, std::string& path);
// A Win32 path: an absolute Linux path, optionally behind "\\?\" or "\\.\"; UNC forms are not found.
NTSTATUS LinuxPathFromWin32Path(const wchar_t* path, std::string& linuxPath);

}  // namespace platform
