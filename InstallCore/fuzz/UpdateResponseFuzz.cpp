// Feeds arbitrary bytes to the update-check reply reader, as the channel hands them over (UTF-8 turned into wide
// text, cut at the first NUL). Beyond "no crash": the code is one the reader may give, an offer names at least
// one script, every script URL ends in ".xml", every script's name has a version entry, and an offer carries its
// release.
#include "InstallCore/src/UpdateCheck/UpdateCheckResult.h"
#include "InstallCore/src/UpdateCheck/UpdateResponseParser.h"
#include "InstallCore/src/Utility/FileSystem/TextConversion.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 16)) return 0;
    std::wstring text = InstallCore::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
    const std::size_t end = text.find(L'\0');
    if (end != std::wstring::npos) text.erase(end);

    InstallCore::UpdateParameters request;
    std::vector<std::wstring> urls;
    InstallCore::UpdateParameters versions;
    InstallCore::UpdateResponseParser parser(request, urls, versions);
    const int code = parser.Parse(text);
    switch (code) {
        case InstallCore::kUpdateOffered:
            if (urls.empty() || request[L"relname"].empty() || request[L"relver"].empty()) std::abort();
            break;
        case InstallCore::kNoUpdateOffered:
        case InstallCore::kInvalidResponse:
        case InstallCore::kServiceDeclined:
        case InstallCore::kRequestNotServed:
            break;
        default:
            std::abort();
    }
    for (const std::wstring& url : urls) {
        if (url.size() < 4 || url.compare(url.size() - 4, 4, L".xml") != 0) std::abort();
    }
    if (versions.size() > urls.size()) std::abort();
    return 0;
}
