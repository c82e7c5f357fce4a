#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::testing {

// What /proc says of one process's place: its namespaces (as the links read, "mnt:[4026531832]") and its uid map.
struct ProcessPlace {
    std::uint32_t pid = 0;
    std::string mountNamespace;
    std::string userNamespace;
    std::string pidNamespace;
    std::string uidMap;  // the lines of /proc/PID/uid_map, spaces squeezed: "0 0 4294967295"
};

// The place of `pid`; empty texts where /proc does not tell.
ProcessPlace PlaceOf(std::uint32_t pid);
// The processes below `ancestor` (children, their children ...) whose name (/proc/PID/comm) starts with `name`.
std::vector<std::uint32_t> DescendantsNamed(std::uint32_t ancestor, const std::string& name);
// This process's id.
std::uint32_t OwnProcessId();

}  // namespace platform::testing
