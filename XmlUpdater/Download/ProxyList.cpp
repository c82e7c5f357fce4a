/*
 * Answers two questions from Windows-style proxy text: which proxy serves a scheme, and whether a
 * host goes around the proxy. Both functions cut their list with the same splitter and take the
 * entries in order. The proxy choice ends as a UTF-8 URL, the bypass test as a wildcard comparison
 * on the host without IPv6 brackets. Nothing is kept between calls.
 */
#include "XmlUpdater/Download/ProxyList.h"

#include "platform/text/AsciiText.h"
#include "platform/text/TextEncoding.h"
#include "platform/text/UrlReader.h"

#include <vector>

namespace XMLUpdater::v3 {
namespace {

std::vector<std::wstring> SplitList(const std::wstring& list) {
    std::vector<std::wstring> entries;
    std::wstring current;
    for (wchar_t c : list) {
        if (c == L';' || c == L',' || c == L' ' || c == L'\t' || c == L'\r' || c == L'\n') {
            if (!current.empty()) entries.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next entry
            // is built.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) entries.push_back(std::move(current));
    return entries;
}

// Iterative glob match with '*' only; linear backtracking keeps it cheap on long patterns.
bool WildcardMatch(const std::wstring& pattern, const std::wstring& text) {
    std::size_t p = 0, t = 0, star = std::wstring::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] != L'*' && platform::FoldAscii(pattern[p]) == platform::FoldAscii(text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            mark = t;
        } else if (star != std::wstring::npos) {
            // The last '*' takes one more character and matching resumes right after it. With
            // "*.b" against "a.a.b", the first '.' matches, 'b' then fails on 'a', and mark moves
            // on until the final ".b" fits.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    return p == pattern.size();
}

std::wstring StripBrackets(const std::wstring& host) {
    if (host.size() >= 2 && host.front() == L'[' && host.back() == L']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

std::string ProxyForScheme(const std::wstring& proxyList, const std::wstring& scheme) {
    std::wstring plain;
    for (const std::wstring& entry : SplitList(proxyList)) {
        const std::size_t equals = entry.find(L'=');
        if (equals == std::wstring::npos) {
            // The first plain entry is only a fallback, so the loop goes on: "p:80;https=q:81"
            // gives q:81 for https and p:80 for http.
            if (plain.empty()) plain = entry;
            continue;
        }
        if (platform::EqualsIgnoringAsciiCase(entry.substr(0, equals), scheme) && equals + 1 < entry.size()) {
            plain = entry.substr(equals + 1);
            break;
        }
    }
    if (plain.empty()) return {};
    if (!platform::UrlScheme(plain)) plain = L"http://" + plain;
    return platform::WideToUtf8(plain);
}

bool IsBypassed(const std::wstring& bypassList, const std::wstring& host) {
    const std::wstring bare = StripBrackets(host);
    for (const std::wstring& entry : SplitList(bypassList)) {
        if (platform::EqualsIgnoringAsciiCase(entry, L"<local>")) {
            // The colon test keeps IPv6 addresses, which may have no dot either, from counting as
            // local names.
            if (bare.find(L'.') == std::wstring::npos && bare.find(L':') == std::wstring::npos) return true;
            continue;
        }
        if (WildcardMatch(entry, bare)) return true;
    }
    return false;
}

}  // namespace XMLUpdater::v3
