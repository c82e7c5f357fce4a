#include "platform/filesystem/ArchiveEntryName.h"

namespace platform {

bool SplitArchiveEntryName(std::string_view name, std::vector<std::string>& components) {
    components.clear();
    if (name.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = name.find_first_of("\\/", start);
        const std::string_view part = name.substr(start, end == std::string_view::npos ? name.npos : end - start);
        // An empty first part is a leading separator (absolute); a ':' is a drive ("C:") or a stream name.
        if (part.empty() || part == "." || part == ".." || part.find(':') != part.npos ||
            part.find('\0') != part.npos) {
            components.clear();
            return false;
        }
        components.emplace_back(part);
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace platform
