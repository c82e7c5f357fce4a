#include "platform/testing/TestMachineRoot.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace platform::testing {

TestMachineRoot::TestMachineRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qdx-root-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    root_ = pattern;
    Set("QDX_MACHINE_ROOT", root_.string());
    Set("HOME", (root_ / "home/user").string());
    Set("XDG_CONFIG_HOME", (root_ / "home/user/.config").string());
    Set("XDG_DATA_HOME", (root_ / "home/user/.local/share").string());
    Set("XDG_DESKTOP_DIR", (root_ / "home/user/Desktop").string());
}

TestMachineRoot::~TestMachineRoot() {
    for (int i = savedCount_ - 1; i >= 0; --i) {
        const SavedVariable& variable = saved_[i];
        if (variable.wasSet) {
            ::setenv(variable.name.c_str(), variable.value.c_str(), 1);
        } else {
            ::unsetenv(variable.name.c_str());
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void TestMachineRoot::Set(const char* name, const std::string& value) {
    SavedVariable& slot = saved_[savedCount_++];
    slot.name = name;
    if (const char* old = std::getenv(name)) {
        slot.wasSet = true;
        slot.value = old;
    }
    ::setenv(name, value.c_str(), 1);
}

}  // namespace platform::testing
