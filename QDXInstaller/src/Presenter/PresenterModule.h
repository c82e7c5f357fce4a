#pragma once

#include "InstallCore/include/WebView/IWebViewAppController.h"

#include <cstdint>
#include <filesystem>
#include <functional>

namespace Presenter {

// Runs one presenter library: checked and loaded from the same open file, its RunWebViewApp called, freed again.
class PresenterModule {
public:
    static constexpr std::int32_t kNotLoaded = 2;   // missing, not trusted or not loadable
    static constexpr std::int32_t kNoEntry = 3;     // no RunWebViewApp export

    // `library` must be absolute: a presenter is never looked for along a search path.
    static std::int32_t Run(const std::filesystem::path& library, InstallCore::IWebViewAppController* controller,
                            std::int32_t showCommand);
};

}  // namespace Presenter
