#pragma once

#include <filesystem>
#include <string>

namespace platform::testing {

// A folder outside every test's machine root that holds a symbolic link (by default "victim"; a deeper place such
// as "lib/Corvane" gets its folders made), as a user could plant one anywhere on the machine. A test points a link
// inside its root at this folder and checks that nothing the code under test did through that link touched the
// victim. Removed when destroyed.
class OutsideVictim {
public:
    explicit OutsideVictim(const std::filesystem::path& linkPlace = kLinkName);
    ~OutsideVictim();
    OutsideVictim(const OutsideVictim&) = delete;
    OutsideVictim& operator=(const OutsideVictim&) = delete;

    // The folder outside the root.
    const std::filesystem::path& Folder() const noexcept { return folder_; }
    // The victim link inside it.
    std::filesystem::path Link() const { return folder_ / linkPlace_; }
    // The victim link is still there, still a link to its target.
    bool LinkStays() const;
    // That, and the folder holds nothing else than the link and the folders made for it: nothing was made through
    // a link to it either.
    bool Untouched() const;
    // What the folder holds, for a failure message.
    std::string Listing() const;

    static constexpr const char* kLinkName = "victim";
    static constexpr const char* kLinkTarget = "/victim-target-that-must-stay";

private:
    std::filesystem::path folder_;
    std::filesystem::path linkPlace_;
};

}  // namespace platform::testing
