/*
 * Builds a temporary root for a test, points the environment at it and undoes both at the end. The
 * constructor creates the root but merely names the home and XDG folders. The destructor's order
 * matters: sessions are listed and stopped while QDX_MACHINE_ROOT still names this root, then the
 * variables go back, and the folder is removed last.
 */
#include "platform/process/EnvironmentVariables.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/trace/TraceSession.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace platform::testing {

TestMachineRoot::TestMachineRoot(const std::filesystem::path& below) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qdx-root-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    fresh_ = pattern;
    root_ = fresh_;
    if (!below.empty()) {
        constexpr auto kOpen = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                               std::filesystem::perms::others_exec;
        std::filesystem::permissions(fresh_, kOpen);
        // For "a/b" this makes a and then a/b, and root_ ends at the deeper one. The leading "/"
        // of an absolute path is dropped, because appending an absolute part would replace root_.
        // The mode is set after creation, since the umask may narrow what create_directory gives.
        for (const std::filesystem::path& part : below.relative_path()) {
            root_ /= part;
            std::filesystem::create_directory(root_);
            std::filesystem::permissions(root_, kOpen);
        }
    }
    // These five calls fill the five slots of saved_; another variable needs a larger array.
    Set("QDX_MACHINE_ROOT", root_.string());
    Set("HOME", (root_ / "home/user").string());
    Set("XDG_CONFIG_HOME", (root_ / "home/user/.config").string());
    Set("XDG_DATA_HOME", (root_ / "home/user/.local/share").string());
    Set("XDG_DESKTOP_DIR", (root_ / "home/user/Desktop").string());
#ifdef QDX_TRACE_WRITER_PROGRAM
    platform::trace::SetTraceWriterProgram(QDX_TRACE_WRITER_PROGRAM);
#endif
}

TestMachineRoot::~TestMachineRoot() {
    // Sessions started in this root, by the test or by a program it ran, end with it: no writer outlives a test.
    for (const platform::trace::TraceSessionInfo& session : platform::trace::ListTraceSessions()) {
        platform::trace::StopTraceSession(session.name);
    }
    for (int i = savedCount_ - 1; i >= 0; --i) {
        const SavedVariable& variable = saved_[i];
        // wasSet keeps a variable that did not exist apart from one that was set to an empty text.
        platform::WriteEnvironmentVariable(variable.name.c_str(),
                                           variable.wasSet ? std::optional<std::string>(variable.value) : std::nullopt);
    }
    std::error_code ignored;
    // Removes fresh_, not root_, which may lie deeper and would leave its parents behind.
    std::filesystem::remove_all(fresh_, ignored);
}

void TestMachineRoot::Set(const char* name, const std::string& value) {
    SavedVariable& slot = saved_[savedCount_++];
    slot.name = name;
    if (const auto old = platform::ReadEnvironmentVariable(name)) {
        slot.wasSet = true;
        slot.value = *old;
    }
    platform::WriteEnvironmentVariable(name, value);
}

}  // namespace platform::testing
