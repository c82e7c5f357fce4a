#pragma once

#include <cstdint>
#include <string>

namespace AnalyticsCore::CUrlImpl {

// A URL and the parts a request needs. Texts are empty until Parse succeeds.
class CUrlBase {
public:
    explicit CUrlBase(std::wstring url) : url_(std::move(url)) {}
    virtual ~CUrlBase() = default;

    virtual bool Parse() = 0;

    // The normalised, re-encoded URL: for log lines only.
    const std::wstring& CanonicalUrl() const noexcept { return canonicalUrl_; }
    const std::wstring& Url() const noexcept { return url_; }
    std::uint16_t Port() const noexcept { return port_; }
    // 1 http, 2 https, 0 any other scheme.
    std::uint32_t Scheme() const noexcept { return scheme_; }
    const std::wstring& SchemeName() const noexcept { return schemeName_; }
    const std::wstring& HostName() const noexcept { return hostName_; }
    const std::wstring& UserName() const noexcept { return userName_; }
    const std::wstring& Password() const noexcept { return password_; }
    const std::wstring& UrlPath() const noexcept { return urlPath_; }
    // The query and the fragment with their "?" and "#".
    const std::wstring& ExtraInfo() const noexcept { return extraInfo_; }
    // The path and query as written, escapes kept: what goes on the request line. Decoding them first would turn
    // an escaped "&" or "/" into a separator the server reads differently.
    const std::wstring& RequestTarget() const noexcept { return requestTarget_; }

protected:
    std::wstring canonicalUrl_;
    std::wstring url_;
    std::uint16_t port_ = 0;
    std::uint32_t scheme_ = 0;
    std::wstring schemeName_;
    std::wstring hostName_;
    std::wstring userName_;
    std::wstring password_;
    std::wstring urlPath_;
    std::wstring extraInfo_;
    std::wstring requestTarget_;
};

// The parser that stands where the Windows URL cracker stood: the system's one URL reader.
struct WinHttpUrlParser {};

}  // namespace AnalyticsCore::CUrlImpl
