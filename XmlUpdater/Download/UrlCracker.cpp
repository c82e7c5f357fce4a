#include "XmlUpdater/Download/UrlCracker.h"

#include "XmlUpdater/Download/HttpErrors.h"
#include "platform/text/TextEncoding.h"

#include <algorithm>
#include <string_view>
#include <vector>

// Taken apart here rather than by the transfer library: a run that only looks at a URL (to refuse it, or to find
// that its host can never resolve) does not load that library and the thirty behind it.
namespace XMLUpdater::v3 {
namespace {

constexpr std::size_t kMaxPartLength = 255;  // buffers of 256 characters, terminator included
constexpr std::size_t kMaxPortDigits = 5;

bool IsAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsHexDigit(wchar_t c) { return IsDigit(c) || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'); }

wchar_t Lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// Blanks and control characters are never part of a URL; a name with them would be one thing here and another to
// the server.
bool HasBlankOrControl(std::wstring_view url) {
    for (const wchar_t c : url) {
        if (c <= L' ' || c == 0x7F) return true;
    }
    return false;
}

bool IsSchemeChar(wchar_t c) { return IsAsciiLetter(c) || IsDigit(c) || c == L'+' || c == L'-' || c == L'.'; }

// A registered name: letters, digits, "-._~" and anything beyond ASCII (an international name).
bool IsHostName(std::wstring_view host) {
    if (host.empty()) return false;
    for (const wchar_t c : host) {
        const bool allowed = IsAsciiLetter(c) || IsDigit(c) || c == L'-' || c == L'.' || c == L'_' || c == L'~' ||
                             c >= 0x80;
        if (!allowed) return false;
    }
    return true;
}

// "[...]" holding an IPv6 address (hexadecimal groups, colons, an IPv4 tail).
bool IsIpv6Literal(std::wstring_view host) {
    if (host.size() < 4 || host.front() != L'[' || host.back() != L']') return false;
    for (const wchar_t c : host.substr(1, host.size() - 2)) {
        if (!IsHexDigit(c) && c != L':' && c != L'.') return false;
    }
    return host.find(L':') != std::wstring_view::npos;
}

// The path with its "." and ".." segments resolved, as the server will see it.
std::wstring WithoutDotSegments(std::wstring_view path) {
    std::vector<std::wstring_view> kept;
    std::size_t start = 1;  // after the leading '/'
    bool endsInFolder = false;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(L'/', start), path.size());
        const std::wstring_view segment = path.substr(start, end - start);
        const bool last = end == path.size();
        endsInFolder = false;
        if (segment == L".") {
            endsInFolder = last;
        } else if (segment == L"..") {
            if (!kept.empty()) kept.pop_back();
            endsInFolder = last;
        } else {
            kept.push_back(segment);
        }
        start = end + 1;
    }
    std::wstring result;
    for (const std::wstring_view segment : kept) {
        result += L'/';
        result += segment;
    }
    if (result.empty() || endsInFolder) result += L'/';
    return result;
}

bool Fail(std::uint32_t code, std::uint32_t& error) {
    error = code;
    return false;
}

}  // namespace

bool CrackUrl(const std::wstring& url, CrackedUrl& cracked, std::uint32_t& error) {
    cracked = CrackedUrl{};
    const std::wstring_view text(url);
    if (HasBlankOrControl(text)) return Fail(kErrorWinHttpInvalidUrl, error);

    const std::size_t colon = text.find(L':');
    if (colon == std::wstring_view::npos || colon == 0 || !IsAsciiLetter(text[0]) ||
        text.substr(colon, 3) != L"://") {
        return Fail(kErrorWinHttpInvalidUrl, error);
    }
    std::wstring scheme;
    for (const wchar_t c : text.substr(0, colon)) {
        if (!IsSchemeChar(c)) return Fail(kErrorWinHttpInvalidUrl, error);
        scheme += Lower(c);
    }

    const std::wstring_view rest = text.substr(colon + 3);
    const std::size_t authorityEnd = std::min(rest.find_first_of(L"/?#"), rest.size());
    std::wstring_view authority = rest.substr(0, authorityEnd);
    if (const std::size_t at = authority.rfind(L'@'); at != std::wstring_view::npos) {
        authority.remove_prefix(at + 1);  // credentials are not part of where the request goes
    }
    std::wstring_view host = authority;
    std::wstring_view port;
    if (!authority.empty() && authority.front() == L'[') {
        const std::size_t close = authority.find(L']');
        if (close == std::wstring_view::npos) return Fail(kErrorWinHttpInvalidUrl, error);
        host = authority.substr(0, close + 1);
        const std::wstring_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != L':') return Fail(kErrorWinHttpInvalidUrl, error);
        if (!after.empty()) port = after.substr(1);
        if (!IsIpv6Literal(host)) return Fail(kErrorWinHttpInvalidUrl, error);
    } else {
        if (const std::size_t portColon = authority.find(L':'); portColon != std::wstring_view::npos) {
            host = authority.substr(0, portColon);
            port = authority.substr(portColon + 1);
        }
        if (!IsHostName(host)) return Fail(kErrorWinHttpInvalidUrl, error);
    }
    unsigned long number = 0;
    if (port.size() > kMaxPortDigits) return Fail(kErrorWinHttpInvalidUrl, error);
    for (const wchar_t c : port) {
        if (!IsDigit(c)) return Fail(kErrorWinHttpInvalidUrl, error);
        number = number * 10 + static_cast<unsigned long>(c - L'0');
    }
    if (number > 65535) return Fail(kErrorWinHttpInvalidUrl, error);

    std::wstring_view target = rest.substr(authorityEnd);
    target = target.substr(0, std::min(target.find(L'#'), target.size()));  // the fragment stays with the client
    const std::size_t queryAt = std::min(target.find(L'?'), target.size());
    std::wstring path = WithoutDotSegments(target.substr(0, queryAt));
    if (queryAt + 1 < target.size()) path += target.substr(queryAt);

    if (scheme != L"http" && scheme != L"https") return Fail(kErrorWinHttpUnrecognizedScheme, error);
    if (host.size() > kMaxPartLength || path.size() > kMaxPartLength) return Fail(kErrorInsufficientBuffer, error);
    cracked.scheme = std::move(scheme);
    cracked.host = std::wstring(host);
    cracked.path = std::move(path);
    cracked.secure = cracked.scheme == L"https";
    cracked.port = number == 0 ? static_cast<std::uint16_t>(cracked.secure ? 443 : 80)
                               : static_cast<std::uint16_t>(number);
    return true;
}

bool IsPlainHttpUrl(const std::wstring& url) {
    CrackedUrl cracked;
    std::uint32_t error = 0;
    return CrackUrl(url, cracked, error) && !cracked.secure;
}

std::string RequestUrl(const CrackedUrl& cracked) {
    return platform::WideToUtf8(cracked.scheme) + "://" + platform::WideToUtf8(cracked.host) + ":" +
           std::to_string(cracked.port) + platform::WideToUtf8(cracked.path);
}

}  // namespace XMLUpdater::v3
