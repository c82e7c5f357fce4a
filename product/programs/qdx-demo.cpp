// The demo product: prints its version and whether the machine has it installed; "--self-check" is what its
// instruction script runs once the files and registry values are in place (silent unless something is wrong).
#include "platform/process/ProcessInfo.h"
#include "platform/text/TextEncoding.h"
#include "product/src/DemoProductState.h"
#include "product/src/DemoSelfCheck.h"

#include <iostream>
#include <string_view>

namespace {

constexpr const char* kVersion = QDX_DEMO_VERSION;

int PrintStatus() {
    std::cout << "Corvane QDX demo " << kVersion << '\n';
    const QdxDemo::DemoProductState state = QdxDemo::DemoProductState::Read();
    if (!state.Installed()) {
        std::cout << "state: not installed\n";
        return 0;
    }
    std::cout << "state: installed in " << platform::WideToUtf8(state.InstallPath()) << " (version "
              << platform::WideToUtf8(state.Version()) << ")\n";
    return 0;
}

int SelfCheck() {
    std::error_code error;
    const auto program = platform::CurrentExecutablePath(error);
    if (error) {
        std::cerr << "self-check: cannot find this program's folder: " << error.message() << '\n';
        return 2;
    }
    QdxDemo::DemoSelfCheck check(program.parent_path(), platform::Utf8ToWide(kVersion));
    if (!check.Run()) {
        for (const std::string& problem : check.Problems()) std::cerr << "self-check: " << problem << '\n';
        return 1;
    }
    // Quiet on success: the installer's console carries only its own lines.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view option = argc > 1 ? argv[1] : "";
    if (option.empty() || option == "--status") return PrintStatus();
    if (option == "--version") {
        std::cout << kVersion << '\n';
        return 0;
    }
    if (option == "--self-check") return SelfCheck();
    std::cerr << "usage: qdx-demo [--status | --version | --self-check]\n";
    return 64;
}
