/*
 * Copies one proxy mode from the user's configuration into the engine's record, trying automatic
 * detection first, then a configuration script, then a named proxy list. The first mode present
 * wins and the later ones are not looked at. With none present the record stays as it was and the
 * call still succeeds.
 */
#include "XmlUpdater/Download/ProxySettings.h"

#include "XmlUpdater/Engine/XmlUpdaterLog.h"

#include <new>

namespace XMLUpdater::v3 {

bool SetProxySettings(const CurrentUserProxyConfig& config, ProxySettings& settings) noexcept {
    constexpr const wchar_t* kSource = L"HttpTransactionProxy";
    constexpr const wchar_t* kFunction = L"XMLUpdater::v3::SetProxySettings";
    if (config.autoDetect) {
        settings.autoDetect = true;
        settings.inUse = false;
        return true;
    }
    if (config.autoConfigUrl) {
        try {
            settings.autoConfigUrl = *config.autoConfigUrl;
        } catch (const std::bad_alloc&) {
            // The function is noexcept, so a bad_alloc that left it would end the process.
            return false;
        }
        settings.useAutoConfigUrl = true;
        settings.inUse = true;
        return true;
    }
    if (config.proxy) {
        // Old values go first, so a failed copy cannot leave an earlier proxy in use.
        settings.proxy.reset();
        settings.bypass.reset();
        settings.inUse = false;
        try {
            settings.proxy = *config.proxy;
        } catch (const std::bad_alloc&) {
            XMLUPDATER_LOG(1, kSource, kFunction, L"Unable to set proxy");
            return false;
        }
        settings.inUse = true;
        if (config.proxyBypass) {
            try {
                settings.bypass = *config.proxyBypass;
            } catch (const std::bad_alloc&) {
                XMLUPDATER_LOG(1, kSource, kFunction, L"Unable to set bypass");
                return false;
            }
        }
    }
    return true;
}

}  // namespace XMLUpdater::v3
