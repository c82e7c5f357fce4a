/*
 * Clears the process's dumpable flag and reports whether the kernel agreed.
 */
#include "platform/process/NonDumpable.h"

#include <sys/prctl.h>

namespace platform {

bool MakeProcessNonDumpable() noexcept { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace platform
