#include "AnalyticsCore/Http/CUrlObj.h"

#include "AnalyticsCore/Http/WinHttpConstants.h"
#include "platform/text/AsciiText.h"
#include "platform/text/TextEncoding.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace AnalyticsCore {
namespace {

struct UrlHandleRelease {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UniqueUrl = std::unique_ptr<CURLU, UrlHandleRelease>;

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\f' || c == L'\v'; }

std::wstring Trim(const std::wstring& text) {
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && IsBlank(text[start])) ++start;
    while (end > start && IsBlank(text[end - 1])) --end;
    return text.substr(start, end - start);
}

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
    for (std::size_t i = 0; prefix[i] != L'\0'; ++i) {
        if (i >= text.size() || platform::FoldAscii(text[i]) != prefix[i]) return false;
    }
    return true;
}

// A part of the parsed URL: `present` false when the URL has none; nullopt when it exists but cannot be given
// (a decoded NUL, for instance).
std::optional<std::wstring> Part(CURLU* url, CURLUPart part, unsigned flags, bool* present = nullptr) {
    char* text = nullptr;
    const CURLUcode result = curl_url_get(url, part, &text, flags);
    if (present != nullptr) *present = result == CURLUE_OK;
    if (result != CURLUE_OK) {
        switch (result) {
            case CURLUE_NO_SCHEME:
            case CURLUE_NO_USER:
            case CURLUE_NO_PASSWORD:
            case CURLUE_NO_OPTIONS:
            case CURLUE_NO_HOST:
            case CURLUE_NO_PORT:
            case CURLUE_NO_QUERY:
            case CURLUE_NO_FRAGMENT: return std::wstring();
            default: return std::nullopt;
        }
    }
    std::wstring wide = platform::Utf8ToWide(text);
    curl_free(text);
    return wide;
}

}  // namespace

bool CUrlObj<CUrlImpl::WinHttpUrlParser>::Parse() {
    const std::wstring trimmed = Trim(url_);
    if (StartsWithNoCase(trimmed, L"file://") && trimmed.find(L' ') != std::wstring::npos) return false;
    if (trimmed.find(L'\0') != std::wstring::npos) return false;

    UniqueUrl canonical(curl_url());
    if (!canonical) return false;
    const std::string utf8 = platform::WideToUtf8(trimmed);
    if (curl_url_set(canonical.get(), CURLUPART_URL, utf8.c_str(), CURLU_URLENCODE) != CURLUE_OK) return false;
    const auto normalised = Part(canonical.get(), CURLUPART_URL, 0);
    if (!normalised || normalised->empty() || normalised->size() > kMaximumCanonicalUrl) return false;

    // The split works on the URL as given (its escapes decoded), not on the re-encoded one.
    UniqueUrl split(curl_url());
    if (!split || curl_url_set(split.get(), CURLUPART_URL, utf8.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) return false;
    const auto scheme = Part(split.get(), CURLUPART_SCHEME, 0);
    const auto host = Part(split.get(), CURLUPART_HOST, CURLU_URLDECODE);
    const auto user = Part(split.get(), CURLUPART_USER, CURLU_URLDECODE);
    const auto password = Part(split.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
    const auto path = Part(split.get(), CURLUPART_PATH, CURLU_URLDECODE);
    bool hasQuery = false;
    bool hasFragment = false;
    const auto query = Part(split.get(), CURLUPART_QUERY, CURLU_URLDECODE, &hasQuery);
    const auto fragment = Part(split.get(), CURLUPART_FRAGMENT, CURLU_URLDECODE, &hasFragment);
    const auto port = Part(split.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const auto rawPath = Part(split.get(), CURLUPART_PATH, 0);
    const auto rawQuery = Part(split.get(), CURLUPART_QUERY, 0);
    if (!scheme || !host || !user || !password || !path || !query || !fragment || !port || !rawPath || !rawQuery) {
        return false;
    }
    for (const auto* part : {&*scheme, &*host, &*user, &*password, &*path, &*query, &*fragment}) {
        if (part->find(L'\0') != std::wstring::npos) return false;
    }
    std::wstring extra;
    if (hasQuery) extra += L"?" + *query;
    if (hasFragment) extra += L"#" + *fragment;
    if (scheme->size() > kMaximumScheme || host->size() > kMaximumHost || user->size() > kMaximumUserName ||
        password->size() > kMaximumPassword || path->size() > kMaximumPath || extra.size() > kMaximumExtraInfo) {
        return false;
    }
    unsigned long portNumber = 0;
    for (wchar_t c : *port) {
        if (c < L'0' || c > L'9') return false;
        portNumber = portNumber * 10 + static_cast<unsigned long>(c - L'0');
        if (portNumber > 65535) return false;
    }

    canonicalUrl_ = *normalised;
    schemeName_ = *scheme;
    hostName_ = *host;
    userName_ = *user;
    password_ = *password;
    urlPath_ = *path;
    extraInfo_ = extra;
    requestTarget_ = *rawPath + (hasQuery ? L"?" + *rawQuery : std::wstring());
    port_ = static_cast<std::uint16_t>(portNumber);
    if (schemeName_ == L"http") {
        scheme_ = Orlix::winhttp::kSchemeHttp;
    } else if (schemeName_ == L"https") {
        scheme_ = Orlix::winhttp::kSchemeHttps;
    } else {
        scheme_ = 0;
    }
    return true;
}

}  // namespace AnalyticsCore
