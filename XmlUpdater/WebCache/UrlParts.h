#pragma once

#include <cstdint>
#include <string>

namespace XMLUpdater::v3 {

// A URL as the web cache uses it. The path is escape-decoded; the query stays as written.
struct UrlParts {
    static constexpr int kSchemeHttp = 1;
    static constexpr int kSchemeHttps = 2;

    int scheme = 0;
    std::wstring host;
    std::wstring path;
    std::wstring query;
    std::wstring name;  // the path after its last '/' or '\'
    std::uint16_t port = 0;

    // Takes an http or https URL apart; a URL with a user name or password, or one that cannot be read, throws
    // std::system_error "WinHttp: Failed to crack URL".
    static UrlParts Crack(const std::wstring& url);

    // The path escaped again, with the query: what the request asks for.
    std::string RequestTarget() const;
};

}  // namespace XMLUpdater::v3
