#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/core/UniqueFd.h"
#include "platform/core/Win32Error.h"

// Finding and checking the session writer program before it runs as the starter's user (root, often).
namespace platform::trace::detail {

inline constexpr char kWriterProgramName[] = "qdx-trace-writer";

// The writer to run: the one set with SetTraceWriterProgram, else qdx-trace-writer in the folder of this
// process's own executable (as the kernel names it, never as the environment or a search path would), else, when
// nothing lies there, the machine's copy (MachineWriterProgramPath).
std::filesystem::path WriterProgramPath();

// Where KeepTraceWriterProgramOnMachine leaves the writer: the machine's system folder.
std::filesystem::path MachineWriterProgramPath();

// Opens the writer and checks the open file: a regular file, written by nobody but its owner, owned by root
// when we run as root (else by root or us), carrying the maker's valid signature. ERROR_SUCCESS and the
// descriptor to run it from; ERROR_FILE_NOT_FOUND when it is missing; ERROR_INVALID_IMAGE_HASH when it is
// refused.
// A check started ahead with PrepareTraceSessionStart for the same program is taken instead of a new one.
DWORD OpenWriterProgram(const std::filesystem::path& program, UniqueFd& opened);

// Starts OpenWriterProgram of `program` on a thread of its own for the next OpenWriterProgram to take; a check
// prepared before and not taken is dropped. The ticket of the check (0 when none was started) is its owner's.
std::uint64_t PrepareWriterProgram(const std::filesystem::path& program);
// Waits for a prepared check nobody took and drops it (its thread must not run on into the process's end): the
// check of `ticket`, or with 0 whichever is prepared.
void DropPreparedWriterProgram(std::uint64_t ticket = 0);

}  // namespace platform::trace::detail
