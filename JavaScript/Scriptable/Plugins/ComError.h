#pragma once

#include "platform/com/HResult.h"

#include <string>

namespace Corvane::Script {

// Throws std::runtime_error: the prefix, then the text of the HRESULT ("Unknown error 0x%0lX" when it has none).
[[noreturn]] void ThrowComError(const std::string& prefix, platform::HRESULT result);

}  // namespace Corvane::Script
