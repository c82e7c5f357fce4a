// Feeds arbitrary text to the URL reader and the download cracker built on it. Beyond "no crash": a read URL is its
// origin followed by exactly its path, query and fragment; an accepted download URL names an http or https host
// with nothing in it that could move the request elsewhere, its path starts at the root, and the URL the transfer
// is given cracks back to exactly the same parts.
#include "XmlUpdater/Download/UrlCracker.h"
#include "platform/text/TextEncoding.h"
#include "platform/text/UrlReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

bool HasBlankOrControl(const std::wstring& text) {
    for (const wchar_t c : text) {
        if (c <= L' ' || c == 0x7F) return true;
    }
    return false;
}

void Check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::wstring url = platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
    if (const std::optional<platform::UrlReading> read = platform::ReadUrl(url)) {
        std::wstring target = read->path;
        if (read->query) target += L"?" + *read->query;
        if (read->fragment) target += L"#" + *read->fragment;
        Check(read->originLength <= url.size() && url.substr(read->originLength) == target);
        Check(read->path.find_first_of(L"?#") == std::wstring::npos && (read->path.empty() || read->path[0] == L'/'));
        Check(read->host.find_first_of(L"/?#@") == std::wstring::npos && platform::UrlScheme(url) == read->scheme);
        for (const wchar_t c : read->scheme) Check(c < L'A' || c > L'Z');
    }
    XMLUpdater::v3::CrackedUrl cracked;
    std::uint32_t error = 0;
    if (!XMLUpdater::v3::CrackUrl(url, cracked, error)) {
        Check(error != 0);
        return 0;
    }
    Check(cracked.scheme == L"http" || cracked.scheme == L"https");
    Check(cracked.secure == (cracked.scheme == L"https"));
    Check(!cracked.host.empty() && cracked.host.find_first_of(L"/?#@\\") == std::wstring::npos);
    Check(!HasBlankOrControl(cracked.host) && !HasBlankOrControl(cracked.path));
    Check(!cracked.path.empty() && cracked.path.front() == L'/' && cracked.path.find(L'#') == std::wstring::npos);
    Check(cracked.port != 0 && cracked.host.size() <= 255 && cracked.path.size() <= 255);

    XMLUpdater::v3::CrackedUrl again;
    Check(XMLUpdater::v3::CrackUrl(platform::Utf8ToWide(XMLUpdater::v3::RequestUrl(cracked)), again, error));
    Check(again.scheme == cracked.scheme && again.host == cracked.host && again.port == cracked.port &&
          again.path == cracked.path);
    return 0;
}
