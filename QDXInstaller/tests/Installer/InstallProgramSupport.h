#pragma once
// `install` run as a process of its own by the tests: where the build put it, its copy in a media folder of a test,
// and one run with its output and log collected.

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/core/UniqueFd.h"
#include "platform/process/Process.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace install_program_support {

// The trace session `install` starts for its own log files; it outlives the program by design, so each test ends it.
inline constexpr wchar_t kInstallerLogSession[] = L"Corvane {769F6103-E439-4E20-BE6C-05FE8DADADCA}";

// The build's programs folder (QDX_BIN_DIR); empty when unset.
std::filesystem::path BuildBin();

// What a descriptor gives until its end.
std::string ReadAll(int fd);

// Copies the installer's programs, archives and the demo product into `folder`, for a test that replaces some of
// them. Copies, never links: a new link changes the build file's inode, and the installer refuses a file whose
// inode changed while its signature was checked, so links would fail other runs of the same files. The programs a
// run never opens (debug information, the setup program, the provisioning tool) are left out.
void CopyInstallerMedia(const std::filesystem::path& folder);

struct ProgramOutput {
    platform::ProcessWaitResult result;
    std::string out;
    std::string err;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Starts `program` with the arguments and these variables added to our environment, waits for it up to `timeout`
// and collects what it wrote to stdout and stderr. A program that cannot start is a test failure. `meanwhile`, when
// given, is called once the program has started, before the wait (to signal it, say).
ProgramOutput RunProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const Environment& environment, std::chrono::seconds timeout,
                         const std::function<void(platform::Process& program)>& meanwhile = {});

// The installed settings service of the demo product under `root`, started as root as its unit would start it;
// stopped with SIGTERM.
class InstalledSettingsService {
public:
    explicit InstalledSettingsService(const std::filesystem::path& root);
    ~InstalledSettingsService() { Stop(); }
    InstalledSettingsService(const InstalledSettingsService&) = delete;
    InstalledSettingsService& operator=(const InstalledSettingsService&) = delete;

    const std::string& ReadyLine() const { return readyLine_; }
    void Stop();

private:
    platform::UniqueFd out_;  // kept open: the service also reports its stop
    platform::Process process_;
    std::string readyLine_;
    bool stopped_ = false;
};

// The events `install` logged into the session, in order.
std::vector<etw_logging::v1::log_event> InstallerEvents(InstallCore::testing::LoggedSession& log);

}  // namespace install_program_support
