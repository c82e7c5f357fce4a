#pragma once

#include "XmlUpdater/WebCache/Cached_object.h"
#include "XmlUpdater/WebCache/MetadataKey.h"
#include "XmlUpdater/WebCache/UrlParts.h"

#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace XMLUpdater::v3 {

// Cached downloads kept as a body file and its ".skvs" metadata beside it. Every fetch goes to HTTPS port 443,
// or to the port of the machine setting HKLM "SOFTWARE\Corvane\XMLUpdater" "WebCachePortForTesting" (REG_DWORD,
// root only) that tests point at their loopback server. The "Host" record of an entry is the host with
// ":<port>" added for any port but 443, and an entry whose recorded Host or Path differ from the URL's starts
// afresh: two servers (or ports) never share validators or cached bytes.
class WebCache {
public:
    static constexpr std::uint16_t kHttpsPort = 443;

    WebCache() = default;
    WebCache(const WebCache&) = delete;
    WebCache& operator=(const WebCache&) = delete;

    // `name` replaces the URL's name as the file name when given. A name that is empty, "." or "..", or holds
    // '/', '\' or NUL is refused (std::runtime_error); a folder that cannot be made throws std::system_error with
    // the system's code (CacheFileError.h), as the cached object's file errors do.
    std::unique_ptr<Cached_object> open(const UrlParts& url, const std::wstring& folder,
                                        const std::optional<std::wstring>& name = std::nullopt);
    // Deletes the body and the metadata file: the error of deleting the body when there was one, else that of
    // deleting the metadata, with the system's code.
    std::error_code erase(const UrlParts& url, const std::wstring& folder,
                          const std::optional<std::wstring>& name = std::nullopt);

    static std::uint16_t FetchPort() noexcept;
    // "host" for port 443, "host:port" otherwise.
    static std::wstring HostRecord(const std::wstring& host, std::uint16_t port);
    static bool IsPlainName(const std::wstring& name) noexcept;

private:
    const MetadataKey& Material();

    std::optional<MetadataKey> material_;
};

inline constexpr const wchar_t* kWebCachePortValue = L"WebCachePortForTesting";

}  // namespace XMLUpdater::v3
