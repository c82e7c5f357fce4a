#include "XmlUpdater/Download/UrlCracker.h"

#include "XmlUpdater/Download/HttpErrors.h"
#include "platform/text/TextEncoding.h"
#include "platform/text/UrlReader.h"

#include <optional>
#include <string_view>

// Taken apart here rather than by the transfer library: a run that only looks at a URL (to refuse it, or to find
// that its host can never resolve) does not load that library and the thirty behind it.
namespace XMLUpdater::v3 {
namespace {

constexpr std::size_t kMaxPartLength = 255;  // buffers of 256 characters, terminator included

// Blanks are never part of a URL the downloads fetch; a name with them would be one thing here and another to the
// server.
bool HasBlank(std::wstring_view url) { return url.find(L' ') != std::wstring_view::npos; }

bool Fail(std::uint32_t code, std::uint32_t& error) {
    error = code;
    return false;
}

}  // namespace

bool CrackUrl(const std::wstring& url, CrackedUrl& cracked, std::uint32_t& error) {
    cracked = CrackedUrl{};
    const std::optional<platform::UrlReading> reading = platform::ReadUrl(url);
    // Credentials are not part of where the request goes; an escape is no part of a host name the downloads ask for.
    if (!reading || HasBlank(url) || reading->host.empty() || reading->host.find(L'%') != std::wstring::npos) {
        return Fail(kErrorWinHttpInvalidUrl, error);
    }
    std::wstring path = platform::WithoutDotSegments(reading->path);
    if (reading->query && !reading->query->empty()) path += L"?" + *reading->query;

    if (!reading->SchemeIs(L"http") && !reading->SchemeIs(L"https")) return Fail(kErrorWinHttpUnrecognizedScheme, error);
    if (reading->host.size() > kMaxPartLength || path.size() > kMaxPartLength) return Fail(kErrorInsufficientBuffer, error);
    cracked.scheme = reading->scheme;
    cracked.host = reading->host;
    cracked.path = std::move(path);
    cracked.secure = reading->SchemeIs(L"https");
    // A written port of 0 is no port, as the downloads have always read it.
    cracked.port = reading->port.value_or(0) != 0 ? *reading->port : platform::DefaultUrlPort(reading->scheme);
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
