/*
 * Turns a URI of the page's origin into a resource path, asks the flow for the bytes and returns a
 * copy with a content type chosen from the URI's extension. A failure is logged and ends as
 * nullopt. The query is not removed here, so callers pass the URI through StripUriQuery first;
 * otherwise it would end up in both the path and the extension.
 */
#include "InstallCore/src/WebView2App/WebView2Resources.h"

#include "Integration/core_log.h"
#include "platform/text/TextEncoding.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace InstallCore {
namespace {

struct ContentTypeRow {
    const char* extension;
    const char* header;
};

constexpr ContentTypeRow kContentTypes[] = {
    {".html", "Content-Type: text/html"},       {".css", "Content-Type: text/css"},
    {".js", "Content-Type: application/javascript"}, {".json", "Content-Type: application/json"},
    {".woff", "Content-Type: font/woff"},       {".svg", "Content-Type: image/svg+xml"},
    {".ttf", "Content-Type: font/ttf"},         {".ico", "Content-Type: image/ico"},
    {".png", "Content-Type: image/png"},        {".jpg", "Content-Type: image/jpg"},
    {".jpeg", "Content-Type: image/jpeg"},      {".gif", "Content-Type: image/gif"},
    {".map", "Content-Type: application/json"},
};

// The extension of the last path component, with its dot; empty when it has none.
std::string ExtensionOf(const std::string& uri) {
    const std::size_t slash = uri.find_last_of('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = uri.find_last_of('.');
    // A dot before the last slash belongs to a folder: "v1.2/page" has no extension, while
    // "js/app.min.js" gives ".js".
    if (dot == std::string::npos || dot < start) return {};
    const std::string extension = uri.substr(dot);
    return extension.find(' ') == std::string::npos ? extension : std::string{};
}

}  // namespace

WebView2Resources::WebView2Resources(IWebViewFlow* flow, std::string origin, std::wstring root)
    : flow_(flow), origin_(std::move(origin)), root_(std::move(root)) {}

std::string WebView2Resources::StripUriQuery(const std::string& uri) {
    // With several question marks only the last part goes: "a?b?c" becomes "a?b".
    const std::size_t question = uri.find_last_of('?');
    return question == std::string::npos ? uri : uri.substr(0, question);
}

const char* WebView2Resources::GetContentTypeHeader(const std::string& extension) {
    for (const ContentTypeRow& row : kContentTypes) {
        if (extension == row.extension) return row.header;
    }
    // Unlisted extensions end here, as do an empty one and ".PNG", since the comparison is exact.
    return "Content-Type: text/html";
}

std::string WebView2Resources::ContentTypeOf(const std::string& headerLine) {
    constexpr std::string_view prefix = "Content-Type: ";
    // Searching backwards from position 0 tests the start of the line alone; a line without the
    // prefix is returned whole.
    return headerLine.rfind(prefix, 0) == 0 ? headerLine.substr(prefix.size()) : headerLine;
}

std::wstring WebView2Resources::ResourcePath(const std::string& rest) const {
    // The separator after the root comes from `rest`: "flow" and "/js/app.js" give
    // "flow\js\app.js".
    std::wstring path = root_ + platform::Utf8ToWide(rest);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

std::optional<WebView2Resources::Resource> WebView2Resources::GetResourceForUri(const std::string& uri) const {
    const std::wstring wideUri = platform::Utf8ToWide(uri);
    try {
        // A URI shorter than the origin simply compares unequal, so the substr below starts within
        // the string.
        if (uri.compare(0, origin_.size(), origin_) != 0) {
            CORE_LOG(4, L"Invalid URI: %ls", wideUri.c_str());
            return std::nullopt;
        }
        const std::wstring path = ResourcePath(uri.substr(origin_.size()));
        const std::uint8_t* data = nullptr;
        std::uint32_t size = 0;
        // An empty resource is treated like a missing one, even when the flow reports success.
        if (flow_ != nullptr && flow_->GetResource(path.c_str(), data, size) && data != nullptr && size != 0) {
            Resource resource;
            resource.contentTypeHeader = GetContentTypeHeader(ExtensionOf(uri));
            resource.data.assign(data, data + size);
            return resource;
        }
        CORE_LOG(4, L"Failed to get data stream for URI: %ls", wideUri.c_str());
    } catch (const std::exception& error) {
        CORE_LOG(4, L"Error: %hs\n", error.what());
    }
    return std::nullopt;
}

}  // namespace InstallCore
