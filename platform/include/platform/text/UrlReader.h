#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The one reading of a URL ("scheme://[userinfo@]host[:port][/path][?query][#fragment]") that every caller splits a
// URL with; what a caller then accepts (schemes, credentials, lengths) is its own. The scheme is read without
// regard to case, as RFC 3986 has it: "Https://" is https.
namespace platform {

// A URL longer than this is not read.
inline constexpr std::size_t kMaxUrlLength = 32768;

enum class UrlFault {
    None,
    TooLong,
    ControlCharacter,  // a control character anywhere (a name that would be one thing here and another elsewhere)
    NoScheme,          // no "scheme:" that starts with a letter
    NoAuthority,       // no "//" after the scheme
    BadHost,           // empty (where the scheme needs a host), or characters no host has, or a bad IPv6 literal
    BadPort,           // not digits, or above 65535
};

struct UrlReading {
    std::wstring scheme;                   // lower case
    std::optional<std::wstring> userInfo;  // as written, before the last '@' of the authority
    std::wstring host;                     // as written; an IPv6 literal keeps its brackets
    std::optional<std::uint16_t> port;     // when one is written
    std::wstring path;                     // as written; may be empty
    std::optional<std::wstring> query;     // as written, without its '?'
    std::optional<std::wstring> fragment;  // as written, without its '#'
    std::size_t originLength = 0;          // characters of "scheme://authority" at the start of the text read

    bool SchemeIs(std::wstring_view lowerCase) const noexcept { return scheme == lowerCase; }
    // The port written, else 443 for https and 80 for http; 0 for other schemes without one.
    std::uint16_t PortOrDefault() const noexcept;
};

// 443 for https, 80 for http, 0 for any other scheme.
std::uint16_t DefaultUrlPort(std::wstring_view lowerScheme) noexcept;

// Takes `url` apart, or says why it cannot (in `fault` when given). A host may be empty only in a file URL.
std::optional<UrlReading> ReadUrl(std::wstring_view url, UrlFault* fault = nullptr);

// The scheme of a text that starts "scheme://", lower case; nothing for a text that does not (a bare host, or
// "host:port"). Only the scheme is read: what follows is for ReadUrl.
std::optional<std::wstring> UrlScheme(std::wstring_view text);

// The path with its "." and ".." segments resolved, as a server sees it ("/" at least).
std::wstring WithoutDotSegments(std::wstring_view path);

// `text` with its %XX escapes decoded as UTF-8 (bytes that are no UTF-8 read as U+FFFD); a '%' without two hex
// digits stays as written. Nothing for an escape that decodes to NUL.
std::optional<std::wstring> DecodeUrlEscapes(std::wstring_view text);

}  // namespace platform
