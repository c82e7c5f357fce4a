#pragma once

#include <filesystem>

#include "platform/core/UniqueFd.h"
#include "platform/core/Win32Error.h"

// Finding and checking the session writer program before it runs as the starter's user (root, often).
namespace platform::trace::detail {

inline constexpr char kWriterProgramName[] = "qdx-trace-writer";

// The writer to run: the one set with SetTraceWriterProgram, else qdx-trace-writer in the folder of this
// process's own executable (as the kernel names it, never as the environment or a search path would).
std::filesystem::path WriterProgramPath();

// Opens the writer and checks the open file: a regular file, written by nobody but its owner, owned by root
// when we run as root (else by root or us), carrying the maker's valid signature. ERROR_SUCCESS and the
// descriptor to run it from; ERROR_FILE_NOT_FOUND when it is missing; ERROR_INVALID_IMAGE_HASH when it is
// refused.
DWORD OpenWriterProgram(const std::filesystem::path& program, UniqueFd& opened);

}  // namespace platform::trace::detail
