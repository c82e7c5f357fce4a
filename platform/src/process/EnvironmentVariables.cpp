#include "platform/process/EnvironmentVariables.h"

#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

std::mutex& EnvironmentLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

std::optional<std::string> ReadEnvironmentVariable(const char* name) {
    if (name == nullptr) return std::nullopt;
    std::scoped_lock guard(EnvironmentLock());
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool WriteEnvironmentVariable(const char* name, const std::optional<std::string>& value) {
    if (name == nullptr) return false;
    std::scoped_lock guard(EnvironmentLock());
    return value ? ::setenv(name, value->c_str(), 1) == 0 : ::unsetenv(name) == 0;
}

}  // namespace platform
