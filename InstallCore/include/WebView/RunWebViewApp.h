#pragma once

#include "InstallCore/include/WebView/IWebViewAppController.h"

#include <cstdint>

namespace InstallCore {

// The one export of a presenter library, looked up by this name: runs the presenter window for the controller
// with the host's show command and returns the presenter's result when the window has closed.
inline constexpr const char* kRunWebViewAppExport = "RunWebViewApp";

extern "C" {
using RunWebViewAppFunction = std::int32_t (*)(IWebViewAppController* controller, std::int32_t showCommand);
}

}  // namespace InstallCore
