#pragma once

#include <cstdint>
#include <functional>

namespace Installer {

// One entry of the page's prerequisite plan: the check's type, as the page names it in its progress, and the check.
struct PrereqStep {
    static constexpr std::int32_t kOS = 1;
    static constexpr std::int32_t kOverInstall = 2;
    static constexpr std::int32_t kInternalProducts = 3;
    static constexpr std::int32_t kExternalProducts = 4;

    std::int32_t type = 0;
    std::function<bool()> run;
};

}  // namespace Installer
