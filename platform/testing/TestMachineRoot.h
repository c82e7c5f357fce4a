#pragma once

#include <filesystem>
#include <string>

namespace platform::testing {

// Gives one test its own machine root: a fresh temporary folder named in $QDX_MACHINE_ROOT (and a private
// $HOME and XDG folders inside it) for the life of the object; trace sessions started in it use the build's
// writer program. When the object is destroyed, every trace session of the root is stopped (its writer has ended
// when the destructor returns), the previous environment is restored and the folder removed.
class TestMachineRoot {
public:
    TestMachineRoot() : TestMachineRoot(std::filesystem::path()) {}
    // The root `below` the fresh folder (made, 0755 each, with the fresh folder opened to others alike): a root
    // deeper under the temporary folder, as a machine may have it.
    explicit TestMachineRoot(const std::filesystem::path& below);
    ~TestMachineRoot();
    TestMachineRoot(const TestMachineRoot&) = delete;
    TestMachineRoot& operator=(const TestMachineRoot&) = delete;

    const std::filesystem::path& Path() const noexcept { return root_; }

private:
    struct SavedVariable {
        std::string name;
        bool wasSet = false;
        std::string value;
    };
    void Set(const char* name, const std::string& value);

    std::filesystem::path fresh_;
    std::filesystem::path root_;
    SavedVariable saved_[5];
    int savedCount_ = 0;
};

}  // namespace platform::testing
