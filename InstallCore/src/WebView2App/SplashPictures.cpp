/*
 * Maps each splash value to its embedded picture and returns a copy of the bytes, which the caller
 * owns.
 */
#include "InstallCore/src/WebView2App/SplashPictures.h"

#include <cstddef>

// Generated at build time from the PNG files in splash/.
namespace InstallCore::splash_data {
// The array bounds are unknown here, so sizeof cannot be used and each picture needs its own size
// symbol.
extern const std::uint8_t legacy[];
extern const std::size_t legacy_size;
extern const std::uint8_t reskin_light[];
extern const std::size_t reskin_light_size;
extern const std::uint8_t reskin_dark[];
extern const std::size_t reskin_dark_size;
}  // namespace InstallCore::splash_data

namespace InstallCore {

std::vector<std::uint8_t> SplashPictureBytes(PresenterLooks::Splash splash) {
    using namespace splash_data;
    switch (splash) {
        case PresenterLooks::Splash::Legacy: return {legacy, legacy + legacy_size};
        case PresenterLooks::Splash::ReskinLight: return {reskin_light, reskin_light + reskin_light_size};
        case PresenterLooks::Splash::ReskinDark: return {reskin_dark, reskin_dark + reskin_dark_size};
    }
    // Reached only by a value outside the enumeration, which gives an empty vector.
    return {};
}

}  // namespace InstallCore
