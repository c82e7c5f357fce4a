#pragma once

#include "platform/process/Process.h"

#include <filesystem>
#include <string>
#include <vector>

namespace InstallCore {

// A file of `folder` the UI host opens before it can report anything itself, and what it does with it.
struct HostFile {
    std::string name;
    bool runs = false;  // executed: needs run permission; else read
};

// Why the UI host's user (`host`: its uid, never root, its group and groups) cannot open one of `files`, as the rest
// of a sentence naming the file, its mode, its owner and its group; empty when each may be opened. The mode bits
// decide (platform/filesystem/ModeAccess.h; a transient uid belongs to no group but its own); POSIX ACLs are not
// read, so a file whose ACL grants or refuses more than its mode is judged by its mode alone. A file that is missing
// is the host's to report.
std::string UnopenableHostFile(const std::filesystem::path& folder, const std::vector<HostFile>& files,
                               const platform::ProcessCredentials& host);

// The first folder on the way to `folder` (itself included) that `host` may not enter, as its path with its mode,
// owner and group; empty when each may be entered as far as can be seen from here (a link on the way, or a folder
// that cannot be looked at, ends the walk). The mode bits decide, as for the files; POSIX ACLs are not read.
std::string UnenterableHostFolder(const std::filesystem::path& folder, const platform::ProcessCredentials& host);

}  // namespace InstallCore
