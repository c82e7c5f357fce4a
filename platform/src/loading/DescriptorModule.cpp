/*
 * Loads a shared object from an open descriptor through its /proc/self/fd path, then checks that
 * the object mapped is that very file. The device and inode from fstat are compared with those
 * MappedFileIdentity finds for an address inside the loaded object, and a mismatch closes the
 * module again.
 */
#include "platform/loading/DescriptorModule.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace platform {
namespace {

constexpr DWORD kErrorFileInvalid = 1006;

// The device and inode of the file mapped at `address` in this process, from /proc/self/maps.
bool MappedFileIdentity(const void* address, dev_t& device, ino_t& inode) {
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) return false;
    const auto wanted = reinterpret_cast<std::uintptr_t>(address);
    bool found = false;
    char line[4096];
    while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
        std::uintptr_t start = 0, end = 0;
        unsigned major = 0, minor = 0;
        unsigned long long node = 0;
        // Suppressed fields (permissions and offset) are not counted, so a full match is 5. The
        // device numbers are hexadecimal, the inode decimal.
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*s %x:%x %llu", &start, &end, &major, &minor, &node) !=
            5) {
            continue;
        }
        if (wanted >= start && wanted < end) {
            device = makedev(major, minor);
            inode = static_cast<ino_t>(node);
            // Inode 0 marks a mapping with no file behind it.
            found = node != 0;
            break;
        }
    }
    std::fclose(maps);
    return found;
}

}  // namespace

ModuleHandle LoadLibraryFromDescriptor(int fd, DWORD& error) noexcept {
    error = 0;
    struct stat file {};
    if (fd < 0 || ::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
        error = ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    void* module = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        error = ERROR_BAD_EXE_FORMAT;
        return nullptr;
    }
    link_map* map = nullptr;
    dev_t device = 0;
    ino_t inode = 0;
    // Descriptor numbers are reused, and the loader can hand back an object it already loaded
    // under the same /proc/self/fd name. Comparing identities catches that.
    if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
        !MappedFileIdentity(map->l_ld, device, inode) || device != file.st_dev || inode != file.st_ino) {
        ::dlclose(module);
        error = kErrorFileInvalid;
        return nullptr;
    }
    return module;
}

}  // namespace platform
