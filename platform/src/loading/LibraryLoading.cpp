/*
 * Turns on a process-wide mode, with no way back, in which IsLibraryPathAllowed accepts absolute
 * paths only.
 */
#include "platform/loading/LibraryLoading.h"
#include "platform/process/EnvironmentVariables.h"

#include <atomic>
#include <cstdlib>

namespace platform {
namespace {

std::atomic<bool> secureSearch{false};

constexpr const char* kLoaderVariables[] = {"LD_LIBRARY_PATH", "LD_PRELOAD", "LD_AUDIT"};

}  // namespace

// The flag is set only after every loader variable is removed. If one removal fails, earlier ones
// stay removed and the mode stays off.
bool EnableSecureLibrarySearch() noexcept {
    for (const char* name : kLoaderVariables) {
        if (!WriteEnvironmentVariable(name, std::nullopt)) return false;
    }
    secureSearch.store(true);
    return true;
}

bool IsSecureLibrarySearchEnabled() noexcept {
    return secureSearch.load();
}

bool IsLibraryPathAllowed(const std::filesystem::path& path) noexcept {
    if (path.empty()) return false;
    return path.is_absolute() || !IsSecureLibrarySearchEnabled();
}

}  // namespace platform
