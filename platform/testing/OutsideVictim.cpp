/*
 * Makes a uniquely named temporary folder with one symbolic link in it, and later compares what is
 * there with what was made. Untouched() builds on LinkStays() and adds an exact comparison of the
 * folder's entries, so both a missing and an additional entry count as a change.
 */
#include "platform/testing/OutsideVictim.h"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

namespace platform::testing {

OutsideVictim::OutsideVictim(const std::filesystem::path& linkPlace) : linkPlace_(linkPlace) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qdx-victim-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    folder_ = pattern;
    std::filesystem::create_directories(Link().parent_path());
    std::filesystem::create_symlink(kLinkTarget, Link());
}

OutsideVictim::~OutsideVictim() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

bool OutsideVictim::LinkStays() const {
    std::error_code error;
    // symlink_status looks at the link itself, so the check does not need the target to exist.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(Link(), error))) return false;
    return std::filesystem::read_symlink(Link(), error) == kLinkTarget && !error;
}

bool OutsideVictim::Untouched() const {
    if (!LinkStays()) return false;
    std::set<std::filesystem::path> expected;
    // Collects the link and each folder above it: "lib/Corvane" gives "lib/Corvane" and "lib",
    // then the empty parent ends the loop.
    for (std::filesystem::path place = linkPlace_; !place.empty(); place = place.parent_path()) expected.insert(place);
    std::set<std::filesystem::path> found;
    std::error_code error;
    for (auto entry = std::filesystem::recursive_directory_iterator(folder_, error);
         !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
        // Made relative to the folder, to match the form of the expected paths.
        found.insert(entry->path().lexically_relative(folder_));
    }
    return !error && found == expected;
}

std::string OutsideVictim::Listing() const {
    std::string text = folder_.string() + ":";
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_, error)) {
        text += " " + entry.path().lexically_relative(folder_).string();
    }
    return text;
}

}  // namespace platform::testing
