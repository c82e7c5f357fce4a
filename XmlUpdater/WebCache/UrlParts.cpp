/*
 * Splits a URL into the parts the web cache records and compares, and builds the request target
 * back from them. Crack keeps the path decoded, for naming the cache file and recording the entry,
 * so RequestTarget has to escape it anew, while the query passes through both unchanged. A refused
 * URL ends in Fail, which throws and does not return.
 */
#include "XmlUpdater/WebCache/UrlParts.h"

#include "XmlUpdater/Download/HttpErrors.h"
#include "XmlUpdater/Download/WinHttpCategory.h"
#include "platform/text/TextEncoding.h"
#include "platform/text/UrlReader.h"

#include <optional>
#include <string_view>
#include <system_error>

namespace XMLUpdater::v3 {
namespace {

[[noreturn]] void Fail(std::uint32_t code) {
    throw std::system_error(MakeHttpErrorCode(static_cast<int>(code)), "WinHttp: Failed to crack URL");
}

// Neither '%' nor '?' is in the set, so a "%3F" that was decoded in the path goes out as "%3F"
// again and cannot begin a query.
bool Unescaped(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

UrlParts UrlParts::Crack(const std::wstring& url) {
    const std::optional<platform::UrlReading> reading = platform::ReadUrl(url);
    // A blank is no part of a URL; credentials never go to the cache's peers.
    if (!reading || url.find(L' ') != std::wstring::npos || reading->userInfo) Fail(kErrorWinHttpInvalidUrl);
    UrlParts parts;
    if (reading->SchemeIs(L"http")) {
        parts.scheme = kSchemeHttp;
    } else if (reading->SchemeIs(L"https")) {
        parts.scheme = kSchemeHttps;
    } else {
        Fail(kErrorWinHttpUnrecognizedScheme);
    }
    if (reading->host.empty()) Fail(kErrorWinHttpInvalidUrl);
    // The path as the server resolves it, its escapes decoded; an escaped NUL is refused by the decoding itself.
    std::optional<std::wstring> path = platform::DecodeUrlEscapes(platform::WithoutDotSegments(reading->path));
    if (!path) Fail(kErrorWinHttpInvalidUrl);
    if (reading->port == 0) Fail(kErrorWinHttpInvalidUrl);
    parts.host = reading->host;
    parts.path = std::move(*path);
    parts.query = reading->query.value_or(std::wstring());
    parts.port = reading->PortOrDefault();
    // The split works on the decoded path: "/a%2Fb.cab" gives the name "b.cab", and a path ending
    // in '/' gives an empty name.
    const std::size_t last = parts.path.find_last_of(L"/\\");
    if (last != std::wstring::npos) parts.name = parts.path.substr(last + 1);
    return parts;
}

std::string UrlParts::RequestTarget() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string target;
    // Works on UTF-8 bytes, so one character can give several escapes: U+00E9 becomes "%C3%A9".
    for (unsigned char c : platform::WideToUtf8(path)) {
        if (Unescaped(c)) {
            target.push_back(static_cast<char>(c));
        } else {
            target.push_back('%');
            target.push_back(kHex[c >> 4]);
            target.push_back(kHex[c & 0xF]);
        }
    }
    if (!query.empty()) target += "?" + platform::WideToUtf8(query);
    return target;
}

}  // namespace XMLUpdater::v3
