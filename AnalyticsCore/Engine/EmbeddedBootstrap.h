#pragma once

#include <string>

namespace Orlix::Analytics {

// The signed bootstrap script built into the program: the default of "Analytics.Script.Content".
std::wstring EmbeddedBootstrapScript();

}  // namespace Orlix::Analytics
