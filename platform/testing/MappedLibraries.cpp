/*
 * Searches /proc/self/maps for a file name, comparing only what follows the last slash; lines
 * without a slash, such as anonymous mappings, are passed over.
 */
#include "platform/testing/MappedLibraries.h"

#include <fstream>
#include <string>

namespace platform::testing {

bool IsLibraryMapped(std::string_view prefix) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t slash = line.rfind('/');
        if (slash != std::string::npos && std::string_view(line).substr(slash + 1).starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace platform::testing
