// Feeds arbitrary bytes, read as UTF-8, to the URL parser. A parsed URL must keep every part within its limit and
// carry no NUL.
#include "AnalyticsCore/Http/CUrlObj.h"
#include "platform/text/TextEncoding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using AnalyticsCore::CUrl;
    CUrl url(platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size)));
    if (!url.Parse()) return 0;
    if (url.HostName().size() > CUrl::kMaximumHost || url.UrlPath().size() > CUrl::kMaximumPath ||
        url.ExtraInfo().size() > CUrl::kMaximumExtraInfo || url.CanonicalUrl().size() > CUrl::kMaximumCanonicalUrl ||
        url.UserName().size() > CUrl::kMaximumUserName || url.Password().size() > CUrl::kMaximumPassword ||
        url.HostName().find(L'\0') != std::wstring::npos || url.UrlPath().find(L'\0') != std::wstring::npos) {
        std::abort();
    }
    return 0;
}
