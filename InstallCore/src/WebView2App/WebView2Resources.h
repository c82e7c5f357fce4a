#pragma once

#include "InstallCore/include/WebView/IWebViewFlow.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace InstallCore {

// Page resources of the modern presenter: a URI of the page's origin names a resource below "flow" in the
// flow's archives.
class WebView2Resources {
public:
    // The page's origin. A custom scheme of ours: WebKitGTK serves it through our handler only.
    static constexpr const char* kScheme = "cv-inst-ui";
    static constexpr const char* kOrigin = "cv-inst-ui://installer.corvane";
    static constexpr const char* kStartPage = "cv-inst-ui://installer.corvane/index.html";

    struct Resource {
        std::string contentTypeHeader;   // the whole header line
        std::vector<std::uint8_t> data;  // a copy: the flow keeps its own
    };

    WebView2Resources(IWebViewFlow* flow, std::string origin, std::wstring root);

    // Nullopt when the URI is outside the origin or the flow has no such (non-empty) resource.
    std::optional<Resource> GetResourceForUri(const std::string& uri) const;

    // The text before the last '?'.
    static std::string StripUriQuery(const std::string& uri);
    // The header line for an extension (with its dot), compared case-sensitively.
    static const char* GetContentTypeHeader(const std::string& extension);
    // The MIME type of a header line.
    static std::string ContentTypeOf(const std::string& headerLine);
    // The resource path for the part of a URI after the origin: root + rest, '/' turned into '\'.
    std::wstring ResourcePath(const std::string& rest) const;

private:
    IWebViewFlow* flow_;
    std::string origin_;
    std::wstring root_;
};

}  // namespace InstallCore
