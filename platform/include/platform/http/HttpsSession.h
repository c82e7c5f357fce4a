#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

typedef void CURL;

namespace platform {

// Owns one transfer handle of the HTTP library.
struct HttpsHandleRelease {
    void operator()(CURL* handle) const noexcept;
};
using HttpsHandle = std::unique_ptr<CURL, HttpsHandleRelease>;

// How long one exchange may take. A trickle of bytes never trips the speed floor alone: the whole limit ends it.
struct HttpsLimits {
    std::chrono::milliseconds connect{0};     // name lookup and connecting; 0: no limit of its own
    std::chrono::milliseconds whole{0};       // the whole exchange, connecting included; 0: no limit
    std::uint32_t minimumBytesPerSecond = 0;  // 0: no speed floor
    std::chrono::seconds slowFor{0};          // how long the speed may stay below the floor
};

struct HttpsSessionSettings {
    std::string userAgent;
    // The PEM file of the trusted authorities; it replaces the system store. Empty: the system store.
    std::optional<std::filesystem::path> trustedCaFile;
    HttpsLimits limits;
    long bufferSize = 0;                  // 0: the library's own
    bool suppressConnectHeaders = false;  // a proxy's CONNECT reply stays out of the header callback
};

// A fresh handle (the library set up once per process); empty when none can be made.
HttpsHandle NewHttpsHandle();

// Sets up `handle` for HTTPS only: TLS 1.2 at least, peer and host name verified (at the proxy too), no redirects,
// no signals, and `settings`. False when the library refuses an option: the handle must not be used then.
bool SetUpHttpsSession(CURL* handle, const HttpsSessionSettings& settings);

// Replaces the limits of a handle set up by SetUpHttpsSession.
bool SetHttpsLimits(CURL* handle, const HttpsLimits& limits);

// Whether `url` names the https scheme (any letter case).
bool IsHttpsUrl(const std::string& url) noexcept;

enum class HttpsTarget { Set, NotHttps, Failed };
// Points `handle` at `url`; anything but an https URL is refused and leaves the handle as it was.
HttpsTarget SetHttpsTarget(CURL* handle, const std::string& url);

// The machine's proxy for https from the environment (https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY: the first
// that is set and not empty) and its exceptions (no_proxy, NO_PROXY). Empty: none.
struct HttpsProxy {
    std::string proxy;
    std::string noProxy;
};
HttpsProxy EnvironmentHttpsProxy();

// Uses `proxy` for the handle; an empty one means a direct connection (the environment is not consulted again).
bool SetHttpsProxy(CURL* handle, const HttpsProxy& proxy);

}  // namespace platform
