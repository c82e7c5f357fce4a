#include "InstallCore/src/UpdateCheck/UpdateServiceLocation.h"

#include "InstallCore/src/Utility/Registry/CRegKey.h"
#include "InstallCore/src/Utility/Registry/RegistryString.h"

namespace InstallCore {
namespace {

constexpr std::size_t kInitialUrlLength = 256;

}  // namespace

std::wstring UpdateServiceLocation(const std::wstring& settingsKey) {
    CRegKey key;
    if (key.Open(platform::HKEY_LOCAL_MACHINE, settingsKey.c_str(),
                 platform::KEY_QUERY_VALUE | platform::KEY_WOW64_64KEY) == platform::ERROR_SUCCESS) {
        std::wstring url;
        if (ReadRegistryString(key, kUpdateServiceUrlValue, kInitialUrlLength, url) && !url.empty()) return url;
    }
    return kUpdateServiceHost;
}

}  // namespace InstallCore
