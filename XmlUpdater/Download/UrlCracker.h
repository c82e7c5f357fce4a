#pragma once

#include <cstdint>
#include <string>

namespace XMLUpdater::v3 {

// A URL taken apart the way the downloads use it.
struct CrackedUrl {
    std::wstring scheme;  // "http" or "https", lower case
    std::wstring host;    // as written (IPv6 addresses keep their brackets)
    std::uint16_t port = 0;
    std::wstring path;    // path and query, "/" at least
    bool secure = false;
};

// Host and path each fit 255 characters, as the downloads have always required; only http and https are
// accepted. False with a Windows HTTP error number otherwise. A URL without a port gets 443 for https and 80 for
// http.
bool CrackUrl(const std::wstring& url, CrackedUrl& cracked, std::uint32_t& error);

// Whether `url` is a well-formed http (not https) URL. Such a request URL is refused before any connection: a
// body that any network on the path can replace is never fetched. (Proxy and auto-configuration URLs may be http.)
bool IsPlainHttpUrl(const std::wstring& url);
inline constexpr const wchar_t* kPlainHttpRefused = L"Refused %s: only https URLs are fetched";

// The URL a cracked URL stands for, for the transfer itself.
std::string RequestUrl(const CrackedUrl& cracked);

}  // namespace XMLUpdater::v3
