#pragma once

#include <cstddef>
#include <cstdint>

// The exit-code channel: a Linux exit status carries 8 bits, the system's programs return 32-bit codes (302, 602,
// -1 ...). A parent that starts one of our programs passes a pipe's write end and names its number in
// $QDX_EXIT_CODE_FD; the child writes its full code there as decimal text and '\n' just before it exits.
namespace platform {

inline constexpr char kExitCodeFdVariable[] = "QDX_EXIT_CODE_FD";

// Ends the platform's own service threads (EndServiceThreads), writes `code` to the channel and returns the low 8
// bits for `main` to return: every program ends with `return platform::FinishProcess(code);`, after everything it
// made itself is gone. The channel is the pipe named in $QDX_EXIT_CODE_FD: the variable as it is
// now, else as it was at start-up. Before main the platform claims the descriptor (close-on-exec) and removes the
// variable, so that programs this one starts cannot write into its parent's pipe. A descriptor that is not a pipe
// open for writing is left alone. Failures to write are ignored; the write never blocks for long and never raises
// SIGPIPE.
int FinishProcess(std::int32_t code) noexcept;

// Ends and joins, for the rest of the process, the threads the platform keeps for itself: the watch of other
// processes' trace sessions (as StopFollowingSessionChanges), the registry's change watcher and the reaper of
// children left running. None of them then runs on into the process's exit, where the objects they use are
// destroyed. Afterwards a registry change registration fails and a child left running is left to init.
void EndServiceThreads() noexcept;

// The full code as the channel carries it: optional '-', decimal digits, '\n'.
// Parses one line of the channel; false unless it is exactly that form within the 32-bit range.
bool ParseExitCodeText(const char* text, std::size_t length, std::int32_t& code) noexcept;

}  // namespace platform
