#pragma once

#include <cstdint>
#include <string>

namespace InstallCore {

// The product of one finished deployment operation: 0 or an HRESULT / Win32 code, and the text for the log.
struct DeploymentOutcome {
    std::int32_t code = 0;
    std::wstring text;
};

}  // namespace InstallCore
