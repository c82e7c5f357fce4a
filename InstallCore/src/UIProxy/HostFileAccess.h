#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace InstallCore {

// A file of `folder` the UI host opens before it can report anything itself, and what it does with it.
struct HostFile {
    std::string name;
    bool runs = false;  // executed: needs run permission; else read
};

// Why the UI host's user (`uid`, never root) cannot open one of `files`, as the rest of a sentence naming the file,
// its mode and its owner; empty when each may be opened. Only the mode bits are read: a file is refused when
// neither its group's nor others' bits grant the access (the user's groups are not known here, so a group grant
// is taken as given), so nothing is refused that the host could open. A file that is missing is the host's to
// report.
std::string UnopenableHostFile(const std::filesystem::path& folder, const std::vector<HostFile>& files,
                               std::uint32_t uid);

}  // namespace InstallCore
