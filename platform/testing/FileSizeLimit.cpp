/*
 * Ignores SIGXFSZ before lowering the limit, since the signal's default action would end the
 * process instead of letting the write fail.
 */
#include "platform/testing/FileSizeLimit.h"

#include <csignal>
#include <stdexcept>

namespace platform::testing {

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &previous_) != 0) throw std::runtime_error("getrlimit");
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previous_;
    // Only the soft limit changes; the kept hard limit lets the destructor raise it again without
    // privileges.
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::signal(SIGXFSZ, previousHandler_);
        throw std::runtime_error("setrlimit");
    }
    limited_ = true;
}

FileSizeLimit::~FileSizeLimit() {
    if (limited_) ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
}

}  // namespace platform::testing
