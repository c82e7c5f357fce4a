#pragma once

// Debugger presence and break-in, the stand-ins for IsDebuggerPresent and DebugBreak.
namespace platform {

// True when a tracer (a debugger such as gdb, or strace) is attached to this process: the TracerPid line of
// /proc/self/status is not 0. Reads the file with plain system calls and no heap, so it is safe on failure paths.
bool IsDebuggerPresent() noexcept;

// Raises SIGTRAP in the calling thread. An attached debugger stops there and may resume; without a debugger the
// default action ends the process, so callers test IsDebuggerPresent first, as on Windows.
void DebugBreak() noexcept;

}  // namespace platform
