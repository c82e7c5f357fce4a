#pragma once

#include "platform/loading/LibraryLoading.h"

// Loading a library from the descriptor of the file that was checked, so that what is loaded is what was checked,
// whatever the path names meanwhile.
namespace platform {

// Loads the file open at `fd` (through /proc/self/fd/N, RTLD_NOW | RTLD_LOCAL) and makes sure the module the loader
// hands back maps exactly that file: the loader returns an earlier module that was loaded under the same name, and
// such a module is refused (released again). Null with `error`: ERROR_MOD_NOT_FOUND when the file cannot be loaded,
// ERROR_BAD_EXE_FORMAT when the loader refuses it, ERROR_FILE_INVALID (1006) when the module is another file.
ModuleHandle LoadLibraryFromDescriptor(int fd, DWORD& error) noexcept;

}  // namespace platform
