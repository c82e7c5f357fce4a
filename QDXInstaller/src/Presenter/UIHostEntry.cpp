/*
 * Runs the UI host from its command line to its exit code. It sets up logging, finds the program's
 * folder, creates and initialises the controller proxy, then hands that proxy to a presenter
 * library from the same folder. The proxy decides whether the modern presenter is tried first;
 * some of its results lead to the fallback presenter. A refused pipe server overrides whatever the
 * presenters returned.
 */
#include "QDXInstaller/src/Presenter/UIHostEntry.h"

#include "InstallCore/src/UIProxy/AppControllerProxy.h"
#include "InstallCore/src/Utility/Integration/EtwLogSession.h"
#include "InstallCore/src/Utility/Process/CurrentProcess.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Presenter/PresenterModule.h"
#include "platform/processlist/CurrentDirectory.h"
#include "platform/text/TextEncoding.h"

#include <memory>
#include <new>

namespace Presenter {
namespace {

constexpr std::int32_t kWindowWidth = 694;
constexpr std::int32_t kWindowHeight = 556;

// Results of the modern presenter after which the fallback presenter is tried.
bool FallsBack(std::int32_t result) {
    // 2 and 3 are the values of PresenterModule's kNotLoaded and kNoEntry; 4 and 5 can only come
    // from the library's own entry. Any other result, such as 0, is final.
    return result == 2 || result == 3 || result == 4 || result == 5;
}

}  // namespace

std::int32_t RunWinRtWebViewPresenter(const std::filesystem::path& folder, InstallCore::IWebViewAppController* controller,
                                      std::int32_t showCommand) {
    return PresenterModule::Run(folder / kFallbackPresenterLibrary, controller, showCommand);
}

std::int32_t RunUIHost(const std::wstring& commandLine, std::int32_t showCommand, bool secureLibrarySearch) {
    // Declared first, so it is destroyed after the controller and covers each early return.
    InstallCore::EtwLogSession logSession;
    logSession.SetFlushAtExit(true);
    CORE_LOG(6, L"Starting presenter process with command line: %ls", commandLine.c_str());
    if (!secureLibrarySearch) CORE_LOG(4, L"Failed to initialize secure DLL loading");

    const std::wstring directory = get_process_directory();
    if (directory.empty()) {
        CORE_LOG(4, L"Couldn't find process directory.");
        return kHostFailed;
    }
    const std::filesystem::path folder = platform::WideToUtf8(directory);
    std::error_code error;
    // A failure here is logged but not fatal, because the presenters are loaded by a path built
    // from folder and not from the current directory.
    if (!platform::SetCurrentDirectory(folder, error)) {
        CORE_LOG(4, L"Failed to set current directory to \"%ls\"", directory.c_str());
    }

    // The nothrow form turns only a failed allocation into null; an exception from the constructor
    // would still pass through.
    std::unique_ptr<InstallCore::AppControllerProxy> controller(new (std::nothrow)
                                                                    InstallCore::AppControllerProxy(commandLine, folder));
    if (!controller) {
        CORE_LOG(4, L"Failed to create AppControllerProxy");
        return kControllerNotCreated;
    }
    controller->SetWindowSize(kWindowWidth, kWindowHeight);
    // Has to succeed before the proxy is asked which browser to use.
    if (!controller->Initialize()) {
        CORE_LOG(4, L"Failed to initialize AppControllerProxy");
        return kHostFailed;
    }

    std::int32_t result = 0;
    if (controller->IsNewerBrowserEnabled()) {
        result = PresenterModule::Run(folder / kModernPresenterLibrary, controller.get(), showCommand);
        // The second presenter would talk through the same proxy, so a refused server rules it
        // out: a result of 3 then stays 3 here and becomes kHostFailed below.
        if (FallsBack(result) && !controller->IsServerRefused()) {
            CORE_LOG(6, L"Couldn't launch WebView2 (Error %d). Fall back to using WinRT WebView", static_cast<int>(result));
            result = RunWinRtWebViewPresenter(folder, controller.get(), showCommand);
        }
    } else {
        result = RunWinRtWebViewPresenter(folder, controller.get(), showCommand);
    }
    CORE_LOG(6, L"Result from running webview app: %d", static_cast<int>(result));
    if (controller->IsServerRefused()) {
        // Whatever the presenter made of it, a host that would not talk to its pipe's server has failed.
        CORE_LOG(4, L"The installer pipe is served by a process other than the installer that started us");
        result = kHostFailed;
    }
    return result;
}

}  // namespace Presenter
