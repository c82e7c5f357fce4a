#pragma once

#include <filesystem>
#include <vector>

// The programs the presenters' browser engine runs for its own processes (network, web, GPU), as they lie in the
// engine's helper folder; the build takes that folder from the engine's pkg-config data. Whether each is there is
// for the caller to find out.
namespace platform {

std::vector<std::filesystem::path> BrowserEnginePrograms();

}  // namespace platform
