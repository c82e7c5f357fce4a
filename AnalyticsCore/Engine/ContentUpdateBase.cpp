#include "AnalyticsCore/Engine/ContentUpdateBase.h"

#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/registry/Registry.h"

#include <optional>

namespace Orlix::Analytics {
namespace {

constexpr std::wstring_view kSchemeMark = L"://";

// Length of "scheme://authority" at the start of `url`, or nothing when there is no "scheme://" or no host.
std::optional<std::size_t> OriginLength(std::wstring_view url) {
    const std::size_t mark = url.find(kSchemeMark);
    if (mark == std::wstring_view::npos || mark == 0) return std::nullopt;
    const std::size_t hostStart = mark + kSchemeMark.size();
    std::size_t end = url.find_first_of(L"/?#", hostStart);
    if (end == std::wstring_view::npos) end = url.size();
    if (end == hostStart) return std::nullopt;
    return end;
}

bool IsWebScheme(std::wstring_view origin) {
    std::wstring scheme(origin.substr(0, origin.find(kSchemeMark)));
    for (wchar_t& c : scheme) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return scheme == L"http" || scheme == L"https";
}

}  // namespace

std::wstring ReadContentUpdateBase() {
    CoreTech_mini::CRegKey key;
    if (key.Open(platform::HKEY_LOCAL_MACHINE, kContentUpdateBaseKey, platform::KEY_READ) != platform::ERROR_SUCCESS) {
        return {};
    }
    std::wstring text;
    if (key.QueryStringValue(kContentUpdateBaseValue, text) != platform::ERROR_SUCCESS) return {};
    return text;
}

std::wstring ReplaceUrlBase(std::wstring_view url, std::wstring_view base) {
    const std::optional<std::size_t> baseOrigin = OriginLength(base);
    const std::optional<std::size_t> urlOrigin = OriginLength(url);
    if (!baseOrigin || !urlOrigin || !IsWebScheme(base.substr(0, *baseOrigin))) return std::wstring(url);
    std::wstring result(base.substr(0, *baseOrigin));
    result.append(url.substr(*urlOrigin));
    return result;
}

}  // namespace Orlix::Analytics
