/*
 * Reads the machine-wide base URL from the registry and moves other URLs onto it by swapping the
 * origin.
 */
#include "AnalyticsCore/Engine/ContentUpdateBase.h"

#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/registry/Registry.h"
#include "platform/text/UrlReader.h"

#include <optional>

namespace Orlix::Analytics {

std::wstring ReadContentUpdateBase() {
    CoreTech_mini::CRegKey key;
    if (key.Open(platform::HKEY_LOCAL_MACHINE, kContentUpdateBaseKey, platform::KEY_READ) != platform::ERROR_SUCCESS) {
        return {};
    }
    std::wstring text;
    // A missing key and an unreadable value both give empty text, which callers take as no
    // override.
    if (key.QueryStringValue(kContentUpdateBaseValue, text) != platform::ERROR_SUCCESS) return {};
    return text;
}

std::wstring ReplaceUrlBase(std::wstring_view url, std::wstring_view base) {
    const std::optional<platform::UrlReading> baseUrl = platform::ReadUrl(base);
    const std::optional<platform::UrlReading> readUrl = platform::ReadUrl(url);
    if (!baseUrl || !readUrl || baseUrl->host.empty() || (!baseUrl->SchemeIs(L"http") && !baseUrl->SchemeIs(L"https"))) {
        return std::wstring(url);
    }
    // Cutting at originLength drops the base's own path: a base ending in m:81/x and a url with
    // path /b?c give m:81/b?c.
    std::wstring result(base.substr(0, baseUrl->originLength));
    result.append(url.substr(readUrl->originLength));
    return result;
}

}  // namespace Orlix::Analytics
