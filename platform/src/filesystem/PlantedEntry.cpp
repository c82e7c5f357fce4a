/*
 * Frees a name in a folder by renaming its entry to a random name beside it, deleting nothing.
 */
#include "platform/filesystem/PlantedEntry.h"

#include "platform/time/RandomBytes.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

namespace platform {

std::string PlantedAsideName(const std::string& name, int& error) {
    unsigned char random[12];
    if (!GenerateRandomBytes(random, sizeof random, error)) return {};
    // At most 200 + 9 + 24 = 233 bytes, within the usual Linux limit of 255 for a name.
    std::string aside = name.substr(0, 200) + ".planted-";
    for (const unsigned char byte : random) {
        static constexpr char kHex[] = "0123456789abcdef";
        aside += kHex[byte >> 4];
        aside += kHex[byte & 15];
    }
    return aside;
}

bool MoveEntryAside(int folderFd, const std::string& name, int& error) noexcept {
    try {
        const std::string aside = PlantedAsideName(name, error);
        if (aside.empty()) return false;
        // An existing target makes this fail instead of being overwritten; a link is moved itself,
        // not its target.
        if (::renameat2(folderFd, name.c_str(), folderFd, aside.c_str(), RENAME_NOREPLACE) == 0) return true;
        error = errno;
    } catch (...) {
        error = ENOMEM;
    }
    return false;
}

}  // namespace platform
