/*
 * Compares what the registry says about the product with the program that is running, and collects
 * the differences as readable lines. A missing install path ends the run at once; the later checks
 * all run, so one run can report several problems.
 */
#include "product/src/DemoSelfCheck.h"

#include "platform/text/TextEncoding.h"
#include "product/src/DemoProductState.h"

#include <algorithm>
#include <system_error>

namespace QdxDemo {
namespace {

// Registry paths may be written with '\' by scripts made for other machines.
std::filesystem::path PathFromRegistry(std::wstring text) {
    std::replace(text.begin(), text.end(), L'\\', L'/');
    return std::filesystem::path(platform::WideToUtf8(text));
}

}  // namespace

DemoSelfCheck::DemoSelfCheck(std::filesystem::path programFolder, std::wstring programVersion)
    : programFolder_(std::move(programFolder)), programVersion_(std::move(programVersion)) {}

const std::vector<std::filesystem::path>& DemoSelfCheck::RequiredFiles() {
    static const std::vector<std::filesystem::path> files = {"bin/qdx-demo", "cv-launch", "systemd/qdx-demo.service"};
    return files;
}

bool DemoSelfCheck::Run() {
    // Starting empty lets Run() be called again without repeating old problems.
    problems_.clear();
    const DemoProductState state = DemoProductState::Read();
    if (!state.Installed()) {
        problems_.push_back("the product key has no install_path");
        return false;
    }
    std::error_code error;
    const std::filesystem::path installPath = PathFromRegistry(state.InstallPath());
    const std::filesystem::path expected = std::filesystem::weakly_canonical(programFolder_ / "..", error);
    // Both paths are made canonical, so links and ".." do not make one folder look like two:
    // /opt/Corvane/QDX/bin/.. compares as /opt/Corvane/QDX. The last `error` is tested after the
    // second call has set it, as || works from left to right.
    if (error || std::filesystem::weakly_canonical(installPath, error) != expected || error) {
        problems_.push_back("install_path " + installPath.string() + " is not the folder this program runs from (" +
                            expected.string() + ")");
    }
    if (state.Version() != programVersion_) {
        problems_.push_back("registered version " + platform::WideToUtf8(state.Version()) + " differs from " +
                            platform::WideToUtf8(programVersion_));
    }
    for (const std::filesystem::path& file : RequiredFiles()) {
        // Looks below the running program's parent folder, not the registered one. With the error
        // argument, a file that cannot be examined counts as missing instead of throwing.
        if (!std::filesystem::is_regular_file(expected / file, error)) {
            problems_.push_back("missing " + (expected / file).string());
        }
    }
    return problems_.empty();
}

}  // namespace QdxDemo
