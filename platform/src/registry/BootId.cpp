#include "BootId.h"

#include <fstream>

namespace platform::registry {

const std::string& CurrentBootId() {
    static const std::string bootId = [] {
        std::ifstream file("/proc/sys/kernel/random/boot_id");
        std::string line;
        std::getline(file, line);
        return line;
    }();
    return bootId;
}

}  // namespace platform::registry
