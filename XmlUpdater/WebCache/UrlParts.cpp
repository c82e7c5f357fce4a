#include "XmlUpdater/WebCache/UrlParts.h"

#include "XmlUpdater/Download/HttpErrors.h"
#include "XmlUpdater/Download/WinHttpCategory.h"
#include "platform/text/TextEncoding.h"

#include <curl/curl.h>

#include <memory>
#include <system_error>

namespace XMLUpdater::v3 {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

[[noreturn]] void Fail(std::uint32_t code) {
    throw std::system_error(MakeHttpErrorCode(static_cast<int>(code)), "WinHttp: Failed to crack URL");
}

bool Part(CURLU* url, CURLUPart part, unsigned flags, std::string& value) {
    char* text = nullptr;
    const CURLUcode code = curl_url_get(url, part, &text, flags);
    if (code != CURLUE_OK || text == nullptr) return false;
    value = text;
    curl_free(text);
    return true;
}

bool Unescaped(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

UrlParts UrlParts::Crack(const std::wstring& url) {
    const std::string narrow = platform::WideToUtf8(url);
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) Fail(kErrorNotEnoughMemory);
    if (narrow.find('\0') != std::string::npos ||
        curl_url_set(handle.get(), CURLUPART_URL, narrow.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        Fail(kErrorWinHttpInvalidUrl);
    }
    std::string text;
    if (Part(handle.get(), CURLUPART_USER, 0, text) || Part(handle.get(), CURLUPART_PASSWORD, 0, text)) {
        Fail(kErrorWinHttpInvalidUrl);
    }
    std::string scheme;
    Part(handle.get(), CURLUPART_SCHEME, 0, scheme);
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    UrlParts parts;
    if (scheme == "http") {
        parts.scheme = kSchemeHttp;
    } else if (scheme == "https") {
        parts.scheme = kSchemeHttps;
    } else {
        Fail(kErrorWinHttpUnrecognizedScheme);
    }
    std::string host;
    std::string path;
    std::string query;
    std::string port;
    if (!Part(handle.get(), CURLUPART_HOST, 0, host) || host.empty()) Fail(kErrorWinHttpInvalidUrl);
    // A decoded NUL is refused by the decoding itself.
    if (!Part(handle.get(), CURLUPART_PATH, CURLU_URLDECODE, path)) Fail(kErrorWinHttpInvalidUrl);
    Part(handle.get(), CURLUPART_QUERY, 0, query);
    Part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, port);
    if (path.empty()) path = "/";
    try {
        parts.host = platform::Utf8ToWide(host);
        parts.path = platform::Utf8ToWide(path);
        parts.query = platform::Utf8ToWide(query);
    } catch (const std::exception&) {
        Fail(kErrorWinHttpInvalidUrl);
    }
    const unsigned long number = port.empty() ? 0 : std::stoul(port);
    if (number == 0 || number > 65535) Fail(kErrorWinHttpInvalidUrl);
    parts.port = static_cast<std::uint16_t>(number);
    const std::size_t last = parts.path.find_last_of(L"/\\");
    if (last != std::wstring::npos) parts.name = parts.path.substr(last + 1);
    return parts;
}

std::string UrlParts::RequestTarget() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string target;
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
