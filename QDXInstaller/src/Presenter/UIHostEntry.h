#pragma once

#include "InstallCore/include/WebView/IWebViewAppController.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace Presenter {

inline constexpr char kModernPresenterLibrary[] = "cv-inst-ui2.so";
inline constexpr char kFallbackPresenterLibrary[] = "cv-inst-ui.so";

// The program's exit codes besides the presenters' results.
inline constexpr std::int32_t kHostFailed = -1;            // no program folder, bad command line, refused server
inline constexpr std::int32_t kControllerNotCreated = 401;

// The UI host from its command line to its exit code: controller proxy, presenter choice with its fallback.
// `secureLibrarySearch` tells whether the program's start-up restricted library loading.
std::int32_t RunUIHost(const std::wstring& commandLine, std::int32_t showCommand, bool secureLibrarySearch);

// Runs the fallback presenter from `folder`.
std::int32_t RunWinRtWebViewPresenter(const std::filesystem::path& folder, InstallCore::IWebViewAppController* controller,
                                      std::int32_t showCommand);

}  // namespace Presenter
