#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Inside a mount namespace of its own: binds over each program a root-owned copy that others may run but not read
// (0711), on a small read-only tmpfs made for them. The kernel starts a process that runs a program its credentials
// cannot read non-dumpable (unless fs.suid_dumpable is 1), so no process of its uid outside can ptrace it or open
// its /proc entries until the program itself sets the flag back. Each program must be a root-owned regular file that
// only root may change, reached without a link; one that is absent is skipped and named in `absent` (whatever runs
// it from elsewhere stays dumpable). False with `what` (the step) and errno when a step failed.
namespace platform {

bool BindExecuteOnlyCopies(const std::vector<std::filesystem::path>& programs,
                           std::vector<std::filesystem::path>& absent, std::string& what);

}  // namespace platform
