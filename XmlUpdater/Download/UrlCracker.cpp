#include "XmlUpdater/Download/UrlCracker.h"

#include "XmlUpdater/Download/HttpErrors.h"
#include "platform/text/TextEncoding.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace XMLUpdater::v3 {
namespace {

constexpr std::size_t kMaxPartLength = 255;  // buffers of 256 characters, terminator included

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

std::string Part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
    std::string value(text);
    curl_free(text);
    return value;
}

}  // namespace

bool CrackUrl(const std::wstring& url, CrackedUrl& cracked, std::uint32_t& error) {
    cracked = CrackedUrl{};
    const std::string narrow = platform::WideToUtf8(url);
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) {
        error = kErrorNotEnoughMemory;
        return false;
    }
    if (narrow.find('\0') != std::string::npos ||
        curl_url_set(handle.get(), CURLUPART_URL, narrow.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        error = kErrorWinHttpInvalidUrl;
        return false;
    }
    std::string scheme = Part(handle.get(), CURLUPART_SCHEME);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (scheme != "http" && scheme != "https") {
        error = kErrorWinHttpUnrecognizedScheme;
        return false;
    }
    const std::string host = Part(handle.get(), CURLUPART_HOST);
    std::string path = Part(handle.get(), CURLUPART_PATH);
    const std::string query = Part(handle.get(), CURLUPART_QUERY);
    if (path.empty()) path = "/";
    if (!query.empty()) path += "?" + query;
    if (host.empty()) {
        error = kErrorWinHttpInvalidUrl;
        return false;
    }
    cracked.scheme = platform::Utf8ToWide(scheme);
    cracked.host = platform::Utf8ToWide(host);
    cracked.path = platform::Utf8ToWide(path);
    if (cracked.host.size() > kMaxPartLength || cracked.path.size() > kMaxPartLength) {
        error = kErrorInsufficientBuffer;
        return false;
    }
    cracked.secure = scheme == "https";
    const std::string port = Part(handle.get(), CURLUPART_PORT);
    const unsigned long number = port.empty() ? 0 : std::strtoul(port.c_str(), nullptr, 10);
    if (number > 65535) {
        error = kErrorWinHttpInvalidUrl;
        return false;
    }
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
