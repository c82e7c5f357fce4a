/*
 * Builds the paths of three WebKit helper programs, all under one common folder.
 */
#include "platform/process/BrowserEnginePrograms.h"

namespace platform {

std::vector<std::filesystem::path> BrowserEnginePrograms() {
    const std::filesystem::path folder = QDX_BROWSER_ENGINE_HELPER_FOLDER;
    return {folder / "WebKitNetworkProcess", folder / "WebKitWebProcess", folder / "WebKitGPUProcess"};
}

}  // namespace platform
