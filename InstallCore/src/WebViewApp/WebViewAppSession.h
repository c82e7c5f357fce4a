#pragma once

#include "InstallCore/include/WebView/IWebViewAppController.h"

#include <cstdint>

namespace InstallCore {

// One run of the older presenter for the library's export: its window until it closes, and the result code.
std::int32_t RunWebViewAppSession(IWebViewAppController* controller, std::int32_t showCommand);

}  // namespace InstallCore
