#pragma once

#include <string>
#include <string_view>

namespace Orlix::Analytics {

// The machine setting that points the built-in content-update and event URLs at another server (a test collector,
// a mirror): HKLM key and REG_SZ value; absent by default.
inline constexpr wchar_t kContentUpdateBaseKey[] = L"SOFTWARE\\Corvane\\CvClientAnalytics";
inline constexpr wchar_t kContentUpdateBaseValue[] = L"ContentUpdateBaseUrl";

// The setting's text, or empty when the key or the value is missing or not a string.
std::wstring ReadContentUpdateBase();

// `url` with its scheme, host and port taken from `base` ("http[s]://host[:port]", anything after the authority is
// ignored); path, query and fragment stay. An empty or malformed base, a base of another scheme, or a url without
// "scheme://" leaves the url unchanged.
std::wstring ReplaceUrlBase(std::wstring_view url, std::wstring_view base);

}  // namespace Orlix::Analytics
