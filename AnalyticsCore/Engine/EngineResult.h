#pragma once

#include "platform/core/Win32Error.h"

namespace Orlix::Analytics {

// The analytics engine's result codes.
inline constexpr platform::HRESULT kEngineSuccess = 0;
// Nothing was done: no script host, or no known way to load the bootstrap.
inline constexpr platform::HRESULT kEngineNotDone = static_cast<platform::HRESULT>(0x800000FFu);
// The script host did not start, or the bootstrap did not load or its entry point was not queued.
inline constexpr platform::HRESULT kEngineFailure = static_cast<platform::HRESULT>(0x80000002u);

}  // namespace Orlix::Analytics
