// The demo product's settings service: serves the product's settings to root callers over the machine's local
// COM runtime until SIGTERM or SIGINT.
//
//   qdx-demo-settings [--socket NAME] [--data-folder PATH]

#include "product/SettingsService/src/DemoSettingsService.h"

#include "platform/identity/Identity.h"
#include "platform/process/TerminationSignals.h"
#include "platform/text/TextEncoding.h"

#include <iostream>
#include <string_view>

namespace {

// A caller can tell the failures apart by exit code: bad arguments, wrong user, or a service that
// could not start.
constexpr int kUsage = 64;
constexpr int kNotRoot = 77;
constexpr int kStartFailed = 71;

}  // namespace

int main(int argc, char** argv) {
    QdxDemo::DemoSettingsServiceOptions options;
    options.fallbackVersion = platform::Utf8ToWide(QDX_DEMO_VERSION);
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // An option given last without its value fails the bound check and ends in the usage
        // error. A repeated option keeps its last value.
        if (argument == "--socket" && i + 1 < argc) {
            options.socketName = argv[++i];
        } else if (argument == "--data-folder" && i + 1 < argc) {
            options.dataFolder = argv[++i];
        } else {
            std::cerr << "usage: qdx-demo-settings [--socket NAME] [--data-folder PATH]\n";
            return kUsage;
        }
    }
    if (platform::CurrentUserId() != 0) {
        std::cerr << "qdx-demo-settings: must run as root\n";
        return kNotRoot;
    }
    // This has to precede Start, which creates the notifier thread: a new thread inherits its
    // creator's signal mask, so blocking later would leave that thread open to the signals awaited
    // below.
    platform::BlockTerminationSignals();
    std::error_code error;
    auto service = QdxDemo::DemoSettingsService::Start(
        options,
        [](const std::wstring& payload) {
            std::cout << "qdx-demo-settings: qdxui.launch " << platform::WideToUtf8(payload) << std::endl;
        },
        error);
    if (!service) {
        std::cerr << "qdx-demo-settings: cannot start: " << error.message() << '\n';
        return kStartFailed;
    }
    std::cout << "qdx-demo-settings: ready on " << options.socketName << std::endl;
    platform::WaitForTerminationSignal();
    // Destroying the service here, not at the end of main, makes the line below true: the server
    // is gone and the notifier joined before it prints.
    service.reset();
    std::cout << "qdx-demo-settings: stopped" << std::endl;
    return 0;
}
