#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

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

// Opens the writer and checks the open file: a regular file (anything else, a FIFO or a device, is refused without
// waiting on it), written by nobody but its owner, owned by root when we run as root (else by root or us), carrying
// the maker's valid signature and naming itself the writer in its version note (another program of the maker is not
// the writer). The machine's copy is opened through its checked folder only (root's or ours, nobody else may
// change it, reached without links). ERROR_SUCCESS and the descriptor to run it from; ERROR_FILE_NOT_FOUND when it
// is missing; ERROR_INVALID_IMAGE_HASH when it is refused, with what was refused in `cause`.
// A check started ahead with PrepareTraceSessionStart for the same program is taken instead of a new one.
DWORD OpenWriterProgram(const std::filesystem::path& program, UniqueFd& opened, std::string& cause);
DWORD OpenWriterProgram(const std::filesystem::path& program, UniqueFd& opened);

// OpenWriterProgram for a program this process may have checked already: the file a check passed, unchanged since
// (the same file with the same size, times, owner and mode), passes again without a second reading; its size in
// `size`.
DWORD OpenPassedWriterProgram(const std::filesystem::path& program, UniqueFd& opened, std::uint64_t& size,
                              std::string& cause);

// Starts OpenWriterProgram of `program` on a thread of its own for the next OpenWriterProgram to take; a check
// prepared before and not taken is dropped. The ticket of the check (0 when none was started) is its owner's.
std::uint64_t PrepareWriterProgram(const std::filesystem::path& program);
// Waits for a prepared check nobody took and drops it (its thread must not run on into the process's end): the
// check of `ticket`, or with 0 whichever is prepared.
void DropPreparedWriterProgram(std::uint64_t ticket = 0);

}  // namespace platform::trace::detail
