#include "core_tech/redaction.h"

#include "platform/text/AsciiText.h"
#include "platform/text/UrlReader.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

namespace core_tech::v1 {
namespace {

std::wstring with_user_info_hidden(std::wstring_view url, std::size_t kept, std::size_t at) {
    std::wstring text(url.substr(0, kept));
    text += redacted_text;
    text += url.substr(at);
    return text;
}

bool is_proxied_scheme(std::wstring_view name) {
    for (const std::wstring_view scheme : {L"http", L"https", L"ftp", L"socks"}) {
        if (platform::EqualsIgnoringAsciiCase(name, scheme)) return true;
    }
    return false;
}

bool is_scheme_char(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'+' ||
           c == L'-' || c == L'.';
}

bool is_letter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

// No URL holds a blank or a control character: the text around one ends it.
bool ends_url(wchar_t c) { return c <= L' ' || c == 0x7F; }

constexpr std::wstring_view scheme_end = L"://";

// Where the scheme written just before `marker` ("://") starts, not before `floor`.
std::size_t scheme_start(std::wstring_view text, std::size_t marker, std::size_t floor) {
    std::size_t start = marker;
    while (start > floor && is_scheme_char(text[start - 1])) --start;
    return start;
}

}  // namespace

std::wstring loggable_url(std::wstring_view url) {
    const std::optional<platform::UrlReading> reading = platform::ReadUrl(url);
    if (!reading) {
        // Text that does not read as a URL may still carry a secret.
        const std::size_t at = url.rfind(L'@');
        const std::optional<std::wstring> scheme = platform::UrlScheme(url);
        const std::size_t kept = scheme ? scheme->size() + 3 : 0;
        if (at == std::wstring_view::npos || at < kept) return std::wstring(url);
        return with_user_info_hidden(url, kept, at);
    }
    if (!reading->userInfo) return std::wstring(url);
    const std::size_t authority = reading->scheme.size() + 3;
    return with_user_info_hidden(url, authority, authority + reading->userInfo->size());
}

std::wstring loggable_proxy_list(std::wstring_view proxies) {
    std::wstring text;
    std::size_t start = 0;
    while (start < proxies.size()) {
        const std::size_t end = std::min(proxies.find_first_of(L"; \t", start), proxies.size());
        std::wstring_view entry = proxies.substr(start, end - start);
        // "https=host:port" names the scheme the proxy serves; the part after '=' is the proxy. Only a known
        // scheme counts: a '=' in a user name is part of the secret.
        const std::size_t equals = entry.find(L'=');
        if (equals != std::wstring_view::npos && is_proxied_scheme(entry.substr(0, equals))) {
            text += entry.substr(0, equals + 1);
            entry.remove_prefix(equals + 1);
        }
        text += loggable_url(entry);
        if (end < proxies.size()) text += proxies[end];
        start = end + 1;
    }
    return text;
}

bool may_hold_user_information(std::wstring_view text) noexcept {
    // '@' is the rarer of the two in log lines, so most lines end after one scan.
    return text.find(L'@') != std::wstring_view::npos && text.find(scheme_end) != std::wstring_view::npos;
}

std::wstring loggable_text(std::wstring_view text) {
    if (!may_hold_user_information(text)) return std::wstring(text);
    std::wstring shown;
    std::size_t copied = 0;
    std::size_t marker = text.find(scheme_end);
    while (marker != std::wstring_view::npos) {
        std::size_t start = scheme_start(text, marker, copied);
        while (start < marker && !is_letter(text[start])) ++start;
        // Each character is looked at once, however many "://" a text holds.
        std::size_t end = marker + scheme_end.size();
        while (end < text.size() && !ends_url(text[end]) && text.compare(end, scheme_end.size(), scheme_end) != 0) {
            ++end;
        }
        const std::size_t next = end < text.size() && !ends_url(text[end]) ? end : std::wstring_view::npos;
        if (next != std::wstring_view::npos) end = scheme_start(text, next, marker + scheme_end.size());
        if (start < marker) {
            shown.append(text.substr(copied, start - copied));
            shown += loggable_url(text.substr(start, end - start));
            copied = end;
        }
        marker = next != std::wstring_view::npos ? next : text.find(scheme_end, end);
    }
    shown.append(text.substr(copied));
    return shown;
}

}  // namespace core_tech::v1
