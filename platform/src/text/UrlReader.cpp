#include "platform/text/UrlReader.h"

#include "platform/text/TextEncoding.h"

#include <algorithm>
#include <vector>

namespace platform {
namespace {

bool IsAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsHexDigit(wchar_t c) { return IsDigit(c) || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'); }
// Right only for a character that passed IsHexDigit. The 0x20 bit makes a letter lower case: 'F'
// (0x46) becomes 'f' (0x66), which gives 5 + 10 = 15.
int HexValue(wchar_t c) { return IsDigit(c) ? c - L'0' : (c | 0x20) - L'a' + 10; }
wchar_t Lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }
bool IsSchemeChar(wchar_t c) { return IsAsciiLetter(c) || IsDigit(c) || c == L'+' || c == L'-' || c == L'.'; }

bool HasControl(std::wstring_view url) {
    return std::any_of(url.begin(), url.end(), [](wchar_t c) { return c < L' ' || c == 0x7F; });
}

// A registered name: letters, digits, "-._~", escapes and anything beyond ASCII (an international name).
bool IsHostName(std::wstring_view host) {
    // True for an empty host as well, so ReadUrl tests for that separately.
    return std::all_of(host.begin(), host.end(), [](wchar_t c) {
        return IsAsciiLetter(c) || IsDigit(c) || c == L'-' || c == L'.' || c == L'_' || c == L'~' || c == L'%' ||
               c >= 0x80;
    });
}

// "[...]" holding an IPv6 address: hexadecimal groups, colons, an IPv4 tail.
bool IsIpv6Literal(std::wstring_view host) {
    // The shortest literal is "[::]", four characters; testing the size first also makes front()
    // and back() valid.
    if (host.size() < 4 || host.front() != L'[' || host.back() != L']') return false;
    const std::wstring_view inner = host.substr(1, host.size() - 2);
    return inner.find(L':') != std::wstring_view::npos &&
           std::all_of(inner.begin(), inner.end(), [](wchar_t c) { return IsHexDigit(c) || c == L':' || c == L'.'; });
}

// Lets each check in ReadUrl refuse in one statement; fault may be null when the caller does not
// want the reason.
std::optional<UrlReading> Refuse(UrlFault why, UrlFault* fault) {
    if (fault != nullptr) *fault = why;
    return std::nullopt;
}

// The scheme before the first ':', lower case; empty when there is none.
std::wstring SchemeOf(std::wstring_view url) {
    const std::size_t colon = url.find(L':');
    if (colon == std::wstring_view::npos || colon == 0 || !IsAsciiLetter(url[0])) return {};
    std::wstring scheme;
    for (const wchar_t c : url.substr(0, colon)) {
        if (!IsSchemeChar(c)) return {};
        scheme += Lower(c);
    }
    return scheme;
}

}  // namespace

std::uint16_t DefaultUrlPort(std::wstring_view lowerScheme) noexcept {
    // Compares exactly, so the scheme must already be lower case, as SchemeOf returns it. 0 means
    // that no default is known.
    if (lowerScheme == L"https") return 443;
    return lowerScheme == L"http" ? 80 : 0;
}

std::uint16_t UrlReading::PortOrDefault() const noexcept { return port ? *port : DefaultUrlPort(scheme); }

std::optional<UrlReading> ReadUrl(std::wstring_view url, UrlFault* fault) {
    // Cleared first, so that a reason left from an earlier call does not outlast a success.
    if (fault != nullptr) *fault = UrlFault::None;
    // Checked before anything scans the text, which bounds the work of all later steps.
    if (url.size() > kMaxUrlLength) return Refuse(UrlFault::TooLong, fault);
    if (HasControl(url)) return Refuse(UrlFault::ControlCharacter, fault);
    UrlReading reading;
    reading.scheme = SchemeOf(url);
    if (reading.scheme.empty()) return Refuse(UrlFault::NoScheme, fault);
    // The scheme has as many characters as its spelling in the URL, since lowering keeps the
    // length; the one more is the colon.
    const std::wstring_view afterScheme = url.substr(reading.scheme.size() + 1);
    if (afterScheme.substr(0, 2) != L"//") return Refuse(UrlFault::NoAuthority, fault);

    const std::wstring_view rest = afterScheme.substr(2);
    const std::size_t authorityEnd = std::min(rest.find_first_of(L"/?#"), rest.size());
    reading.originLength = reading.scheme.size() + 3 + authorityEnd;
    std::wstring_view authority = rest.substr(0, authorityEnd);
    // The last '@' divides, so "u@v@host" has the user information "u@v" and the host "host".
    if (const std::size_t at = authority.rfind(L'@'); at != std::wstring_view::npos) {
        reading.userInfo = std::wstring(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    std::wstring_view host = authority;
    std::optional<std::wstring_view> port;
    if (!authority.empty() && authority.front() == L'[') {
        // A bracketed host is handled first, because its own colons must not be taken for the
        // start of a port.
        const std::size_t close = authority.find(L']');
        if (close == std::wstring_view::npos) return Refuse(UrlFault::BadHost, fault);
        host = authority.substr(0, close + 1);
        const std::wstring_view after = authority.substr(close + 1);
        // Only a port may follow the bracket: "[::1]x" is refused.
        if (!after.empty() && after.front() != L':') return Refuse(UrlFault::BadHost, fault);
        if (!after.empty()) port = after.substr(1);
        if (!IsIpv6Literal(host)) return Refuse(UrlFault::BadHost, fault);
    } else {
        // The first colon divides; a second one ends up in the port and fails the digit check
        // there, as in "a:1:2".
        if (const std::size_t colon = authority.find(L':'); colon != std::wstring_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (!IsHostName(host) || (host.empty() && reading.scheme != L"file")) return Refuse(UrlFault::BadHost, fault);
    }
    // An empty port is no port (RFC 3986 allows "host:").
    if (port && !port->empty()) {
        // Five digits keep the sum at 99999 or less, so it can't overflow before the range check.
        // Leading zeros count: "000080" is refused.
        if (port->size() > 5) return Refuse(UrlFault::BadPort, fault);
        unsigned long number = 0;
        for (const wchar_t c : *port) {
            if (!IsDigit(c)) return Refuse(UrlFault::BadPort, fault);
            number = number * 10 + static_cast<unsigned long>(c - L'0');
        }
        if (number > 65535) return Refuse(UrlFault::BadPort, fault);
        reading.port = static_cast<std::uint16_t>(number);
    }
    reading.host = std::wstring(host);

    std::wstring_view target = rest.substr(authorityEnd);
    // The fragment goes first because a '?' after the '#' belongs to it: "/a#b?c" has the path
    // "/a", the fragment "b?c" and no query.
    if (const std::size_t hash = target.find(L'#'); hash != std::wstring_view::npos) {
        reading.fragment = std::wstring(target.substr(hash + 1));
        target = target.substr(0, hash);
    }
    if (const std::size_t question = target.find(L'?'); question != std::wstring_view::npos) {
        reading.query = std::wstring(target.substr(question + 1));
        target = target.substr(0, question);
    }
    reading.path = std::wstring(target);
    return reading;
}

std::optional<std::wstring> UrlScheme(std::wstring_view text) {
    // Looks only at the first kMaxUrlLength characters, so a long text that isn't a URL costs no
    // more than that. A scheme found means that a colon follows it, which keeps the substr below
    // within the text.
    std::wstring scheme = SchemeOf(text.substr(0, std::min(text.size(), kMaxUrlLength)));
    if (scheme.empty() || text.substr(scheme.size() + 1, 2) != L"//") return std::nullopt;
    return scheme;
}

// Keeps a stack of segments: "." adds nothing and ".." removes the one before. "/a/b/../c/." keeps
// "a" and "c" and ends in a folder, which gives "/a/c/". The result starts with a slash even when
// the path did not.
std::wstring WithoutDotSegments(std::wstring_view path) {
    std::vector<std::wstring_view> kept;
    std::size_t start = path.empty() || path.front() != L'/' ? 0 : 1;
    bool endsInFolder = false;
    // The <= matters: after a closing slash, start equals the size, and one more round keeps an
    // empty segment, so "/a/" stays "/a/".
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(L'/', start), path.size());
        const std::wstring_view segment = path.substr(start, end - start);
        const bool last = end == path.size();
        endsInFolder = false;
        if (segment == L".") {
            endsInFolder = last;
        } else if (segment == L"..") {
            // A ".." with nothing left to remove is dropped, so the result can't climb above the
            // root.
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

std::optional<std::wstring> DecodeUrlEscapes(std::wstring_view text) {
    if (text.find(L'%') == std::wstring_view::npos) return std::wstring(text);
    // Escapes are gathered as bytes and decoded together, because one character may take several:
    // "%C3%A9" is the bytes C3 A9, which are U+00E9.
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hexadecimal digits after it, as in "5%" or "%zz", stays as it is.
        if (text[i] == L'%' && i + 2 < text.size() && IsHexDigit(text[i + 1]) && IsHexDigit(text[i + 2])) {
            const int value = HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]);
            // An escaped NUL refuses the whole text; passed on, it would end the text early
            // wherever it is read as a C string.
            if (value == 0) return std::nullopt;
            bytes.push_back(static_cast<char>(value));
            i += 2;
        } else {
            bytes += WideToUtf8(text.substr(i, 1));
        }
    }
    return Utf8ToWide(bytes);
}

}  // namespace platform
