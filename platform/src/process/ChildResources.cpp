#include "platform/process/ChildResources.h"

#include <sys/resource.h>

namespace platform {

std::uint64_t PeakChildResidentKiB() noexcept {
    rusage usage{};
    if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) return 0;
    return usage.ru_maxrss > 0 ? static_cast<std::uint64_t>(usage.ru_maxrss) : 0;
}

}  // namespace platform
