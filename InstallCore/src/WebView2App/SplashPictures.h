#pragma once

#include "InstallCore/src/WebView2App/PresenterLooks.h"

#include <cstdint>
#include <vector>

namespace InstallCore {

// The PNG bytes of a splash picture; the pictures are built into the presenter library.
std::vector<std::uint8_t> SplashPictureBytes(PresenterLooks::Splash splash);

}  // namespace InstallCore
