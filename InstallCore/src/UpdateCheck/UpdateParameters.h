#pragma once

#include <string>
#include <unordered_map>

namespace InstallCore {

// Request parameters and component versions of the update check: wide name to wide value.
using UpdateParameters = std::unordered_map<std::wstring, std::wstring>;

}  // namespace InstallCore
