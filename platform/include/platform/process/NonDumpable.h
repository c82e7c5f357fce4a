#pragma once

// Makes the calling process non-dumpable: no process of its own uid (but one with CAP_SYS_PTRACE) may ptrace it or
// open its /proc entries (environment, memory, root, current folder, descriptors), and it leaves no core. The flag
// is the process's until it runs another program, which starts dumpable again: each program sets it for itself.
// Every program starts dumpable, so a program calls it from its first constructor (priority 101): before that run
// only the loader's work and the initialisers of the shared libraries it links.
namespace platform {

// False when the kernel refused (errno tells).
bool MakeProcessNonDumpable() noexcept;

}  // namespace platform
