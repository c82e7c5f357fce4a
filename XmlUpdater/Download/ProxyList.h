#pragma once

#include <string>

namespace XMLUpdater::v3 {

// The proxy of a Windows-style proxy list for one scheme: "host:port", "scheme=host:port;..." or entries with a
// scheme prefix ("http://host:port"). Entries for the URL's scheme win over plain ones. The answer is a proxy URL
// for the transfer ("http://host:port"); empty when the list names none.
std::string ProxyForScheme(const std::wstring& proxyList, const std::wstring& scheme);

// Whether `host` is on a Windows-style bypass list (';', ',' or white space separated): "<local>" stands for
// names without a dot, '*' matches any run of characters, comparisons ignore ASCII case.
bool IsBypassed(const std::wstring& bypassList, const std::wstring& host);

}  // namespace XMLUpdater::v3
