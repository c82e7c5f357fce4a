/*
 * Splits a URL into decoded parts for the accessors of the base class, plus two undecoded forms: a
 * normalised one for logs and the request target. Parse works on local values and assigns the
 * members only after the last check, so a failed Parse leaves them as they were.
 */
#include "AnalyticsCore/Http/CUrlObj.h"

#include "AnalyticsCore/Http/WinHttpConstants.h"
#include "platform/text/TextEncoding.h"
#include "platform/text/UrlReader.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace AnalyticsCore {
namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\f' || c == L'\v'; }

std::wstring Trim(const std::wstring& text) {
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && IsBlank(text[start])) ++start;
    while (end > start && IsBlank(text[end - 1])) --end;
    return text.substr(start, end - start);
}

// A part as the normalised URL carries it: blanks and characters beyond ASCII escaped (as UTF-8), escapes already
// written kept.
std::wstring Encoded(std::wstring_view part) {
    static constexpr wchar_t kHex[] = L"0123456789abcdef";
    std::wstring result;
    for (const wchar_t c : part) {
        if (c != L' ' && c < 0x80) {
            result += c;
            continue;
        }
        // One character can give several bytes, each escaped by itself: U+00E9 becomes "%c3%a9". A
        // percent sign is plain ASCII and passes through, which keeps existing escapes from being
        // escaped twice.
        for (const unsigned char byte : platform::WideToUtf8(std::wstring_view(&c, 1))) {
            result += L'%';
            result += kHex[byte >> 4];
            result += kHex[byte & 0xF];
        }
    }
    return result;
}

// The URL as a log line shows it: scheme in lower case, the path resolved, the scheme's own port left out.
std::wstring Normalised(const platform::UrlReading& url, const std::wstring& path) {
    std::wstring text = url.scheme + L"://";
    if (url.userInfo) text += Encoded(*url.userInfo) + L"@";
    text += Encoded(url.host);
    // Port 443 on https is dropped, while 8443 stays as ":8443".
    if (url.port && *url.port != platform::DefaultUrlPort(url.scheme)) {
        text += L":" + std::to_wstring(*url.port);
    }
    text += Encoded(path);
    if (url.query) text += L"?" + Encoded(*url.query);
    if (url.fragment) text += L"#" + Encoded(*url.fragment);
    return text;
}

}  // namespace

bool CUrlObj<CUrlImpl::WinHttpUrlParser>::Parse() {
    const std::wstring trimmed = Trim(url_);
    const std::optional<platform::UrlReading> url = platform::ReadUrl(trimmed);
    // A file URL with a blank inside is refused, whereas other schemes keep it and have it
    // escaped.
    if (!url || (url->SchemeIs(L"file") && trimmed.find(L' ') != std::wstring::npos)) return false;

    const std::wstring rawPath = platform::WithoutDotSegments(url->path);
    const std::wstring canonical = Normalised(*url, rawPath);
    if (canonical.size() > kMaximumCanonicalUrl) return false;

    // The parts decoded; a decoded NUL is refused.
    const std::wstring_view userInfo = url->userInfo ? std::wstring_view(*url->userInfo) : std::wstring_view();
    // The first colon divides user from password before decoding, so an escaped colon stays part
    // of its text. "bob:a:b" gives "bob" and "a:b"; with "bob" alone, colon is clamped to 3 and
    // the password start to 3, leaving an empty password.
    const std::size_t colon = std::min(userInfo.find(L':'), userInfo.size());
    const auto host = platform::DecodeUrlEscapes(url->host);
    const auto user = platform::DecodeUrlEscapes(userInfo.substr(0, colon));
    const auto password = platform::DecodeUrlEscapes(userInfo.substr(std::min(colon + 1, userInfo.size())));
    const auto path = platform::DecodeUrlEscapes(rawPath);
    const auto query = platform::DecodeUrlEscapes(url->query.value_or(std::wstring()));
    const auto fragment = platform::DecodeUrlEscapes(url->fragment.value_or(std::wstring()));
    if (!host || !user || !password || !path || !query || !fragment) return false;
    std::wstring extra;
    if (url->query) extra += L"?" + *query;
    if (url->fragment) extra += L"#" + *fragment;
    // Sizes are those of the decoded texts, except for the scheme; the extra part counts its "?"
    // and "#".
    if (url->scheme.size() > kMaximumScheme || host->size() > kMaximumHost || user->size() > kMaximumUserName ||
        password->size() > kMaximumPassword || path->size() > kMaximumPath || extra.size() > kMaximumExtraInfo) {
        return false;
    }

    canonicalUrl_ = canonical;
    schemeName_ = url->scheme;
    hostName_ = *host;
    userName_ = *user;
    password_ = *password;
    urlPath_ = *path;
    extraInfo_ = extra;
    // The fragment stays out, as it is never sent to a server. "/a%2Fb?x=%26#f" gives
    // "/a%2Fb?x=%26" here, but "/a/b" and "?x=&#f" in the decoded members.
    requestTarget_ = rawPath + (url->query ? L"?" + *url->query : std::wstring());
    port_ = url->PortOrDefault();
    if (url->SchemeIs(L"http")) {
        scheme_ = Orlix::winhttp::kSchemeHttp;
    } else if (url->SchemeIs(L"https")) {
        scheme_ = Orlix::winhttp::kSchemeHttps;
    } else {
        scheme_ = 0;
    }
    return true;
}

}  // namespace AnalyticsCore
