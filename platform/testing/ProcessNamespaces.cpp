/*
 * Reads /proc to tell where a process stands and which processes descend from another. The small
 * readers turn a failed read into an empty text or 0, so a process that ends while it is being
 * looked at leaves blanks behind. DescendantsNamed first gathers the parent and name of the listed
 * processes and then walks that snapshot, so the walk itself reads no files.
 */
#include "platform/testing/ProcessNamespaces.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

std::string LinkText(const fs::path& link) {
    std::error_code error;
    const fs::path target = fs::read_symlink(link, error);
    return error ? std::string() : target.string();
}

std::string FirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The parent from /proc/PID/stat: the fields after the name, which ends at the last ')'.
std::uint32_t ParentOf(const std::string& stat) {
    // A name may itself hold spaces and parentheses: from "42 (a) b) S 7 1" the last ')' leaves "
    // S 7 1", so the state is "S" and the parent 7. The first ')' would put "b)" in the state's
    // place.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    std::uint32_t parent = 0;
    fields >> state >> parent;
    return parent;
}

}  // namespace

ProcessPlace PlaceOf(std::uint32_t pid) {
    const fs::path base = fs::path("/proc") / std::to_string(pid);
    ProcessPlace place;
    place.pid = pid;
    place.mountNamespace = LinkText(base / "ns/mnt");
    place.userNamespace = LinkText(base / "ns/user");
    place.pidNamespace = LinkText(base / "ns/pid");
    std::ifstream map(base / "uid_map");
    for (std::string line; std::getline(map, line);) {
        std::istringstream words(line);
        std::string squeezed;
        // The kernel pads the columns: "         0       1000          1" becomes "0 1000 1", and
        // a second line is joined to it with "; ".
        for (std::string word; words >> word;) squeezed += (squeezed.empty() ? "" : " ") + word;
        place.uidMap += (place.uidMap.empty() ? "" : "; ") + squeezed;
    }
    return place;
}

std::vector<std::uint32_t> DescendantsNamed(std::uint32_t ancestor, const std::string& name) {
    std::map<std::uint32_t, std::uint32_t> parents;
    std::map<std::uint32_t, std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string text = entry.path().filename().string();
        // Skips entries such as "self", on which std::stoul would throw.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(text));
        parents[pid] = ParentOf(FirstLine(entry.path() / "stat"));
        names[pid] = FirstLine(entry.path() / "comm");
    }
    std::vector<std::uint32_t> found;
    for (const auto& [pid, processName] : names) {
        // The kernel cuts a program's comm to 15 bytes, so a longer `name` finds no program. An
        // empty one matches them all.
        if (!processName.starts_with(name)) continue;
        // Up the chain of parents; a cycle cannot last longer than the number of processes.
        std::uint32_t step = parents[pid];
        // With 30 below 20 below ancestor 10, step goes from 20 to 10 and 30 is found. A parent
        // that is not in the snapshot gets the value 0 from operator[], which ends the walk.
        for (std::size_t hops = 0; step != 0 && step != ancestor && hops < parents.size(); ++hops) step = parents[step];
        if (step == ancestor && pid != ancestor) found.push_back(pid);
    }
    return found;
}

std::uint32_t OwnProcessId() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace platform::testing
