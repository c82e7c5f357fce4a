#pragma once

#include <filesystem>

namespace platform::testing {

// A copy of a program of the build in a fresh folder that every user may enter, for a test that runs the program
// as another user: the build folder may lie inside one that other users cannot enter (root's home is 0700). The
// folder and the copy are removed when the object is destroyed.
class SharedProgramCopy {
public:
    // Throws std::system_error when the copy cannot be made, std::runtime_error when the temporary folder itself
    // lies where other users cannot go.
    explicit SharedProgramCopy(const std::filesystem::path& program);
    ~SharedProgramCopy();
    SharedProgramCopy(const SharedProgramCopy&) = delete;
    SharedProgramCopy& operator=(const SharedProgramCopy&) = delete;

    const std::filesystem::path& Path() const noexcept { return copy_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path copy_;
};

}  // namespace platform::testing
