#pragma once

#include <optional>
#include <string>

namespace XMLUpdater::v3 {

// The engine's proxy record: filled by SetProxySettings, read by every download. All fields start empty/false.
struct ProxySettings {
    std::optional<std::wstring> proxy;          // named proxy list ("host:port" or "scheme=host:port;...")
    std::optional<std::wstring> bypass;         // bypass list (';' or white space separated)
    std::optional<std::wstring> autoConfigUrl;  // proxy auto-configuration script
    bool autoDetect = false;
    bool useAutoConfigUrl = false;
    bool inUse = false;  // carries a named proxy or a configuration URL: handed to script downloads and WEBAPI
};

// The current user's Internet proxy configuration, as the host reads it (the four fields of the Windows
// current-user record; the texts are owned copies here).
struct CurrentUserProxyConfig {
    bool autoDetect = false;
    std::optional<std::wstring> autoConfigUrl;
    std::optional<std::wstring> proxy;
    std::optional<std::wstring> proxyBypass;
};

// Fills `settings` from the host's configuration. False only when a text could not be copied.
bool SetProxySettings(const CurrentUserProxyConfig& config, ProxySettings& settings) noexcept;

}  // namespace XMLUpdater::v3
