#pragma once

#include <linux/filter.h>

namespace platform::process {

// A seccomp program that answers add_key, request_key and keyctl with EPERM and lets every other call through, as
// container runtimes' default profiles do: a process under it (and all it starts) can keep nothing in the kernel's
// keyrings, which outlive processes and are not files. Calls of another architecture's numbering are refused too:
// their numbers for those calls differ.
const sock_fprog& KernelKeyFilter() noexcept;

}  // namespace platform::process
