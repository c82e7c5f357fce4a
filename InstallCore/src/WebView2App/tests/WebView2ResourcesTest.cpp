/*
 * Checks the presenter's helpers without opening a window: mapping URIs to flow paths and content
 * types, the origin test, the choice of links to open, script quoting and the retry rule. The
 * tests are mostly tables of inputs and expected answers, each case traced by name so that a
 * failing row can be found.
 */
#include "InstallCore/src/WebView2App/BrowserPresenter.h"
#include "InstallCore/src/WebView2App/LinkOpener.h"
#include "InstallCore/src/WebView2App/ScriptText.h"
#include "InstallCore/src/WebView2App/WebView2Resources.h"
#include "InstallCore/src/WebView2App/tests/PresenterTestSupport.h"
#include "platform/browser/BrowserWindow.h"

#include <gtest/gtest.h>

namespace webview2_resources_test {
namespace {

using InstallCore::WebView2Resources;

const std::string kOrigin = WebView2Resources::kOrigin;

TEST(WebView2ResourcesTest, UrisMapToFlowPathsAndContentTypes) {
    struct Case {
        std::string uri;
        std::wstring path;        // asked of the flow; empty: not asked
        bool found;
        std::string header;
    };
    // Only the last query is cut, so "/a.js?x=1?y=2" asks for "a.js?x=1". Percent escapes stay as
    // they are, and the path is joined to "flow" without adding a separator, which turns "x.html"
    // into "flowx.html". Upper-case and unlisted extensions such as .PNG and .woff2 fall back to
    // text/html.
    const Case cases[] = {
        {kOrigin + "/css/app.css?v=2", L"flow\\css\\app.css", true, "Content-Type: text/css"},
        {kOrigin + "/a.js?x=1?y=2", L"flow\\a.js?x=1", false, ""},
        {kOrigin + "/img/LOGO.PNG", L"flow\\img\\LOGO.PNG", true, "Content-Type: text/html"},
        {kOrigin + "/fonts/a.woff2", L"flow\\fonts\\a.woff2", true, "Content-Type: text/html"},
        {kOrigin + "/app.js.map", L"flow\\app.js.map", true, "Content-Type: application/json"},
        {kOrigin + "/img/my%20logo.png", L"flow\\img\\my%20logo.png", true, "Content-Type: image/png"},
        {kOrigin + "/empty.json", L"flow\\empty.json", false, ""},
        {kOrigin + "x.html", L"flowx.html", true, "Content-Type: text/html"},
        {"https://example.org/index.html", L"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        presenter_test_support::PageFlow flow("/nonexistent", "index.html");
        struct Flow : presenter_test_support::PageFlow {
            using PageFlow::PageFlow;
            // Records each path asked for and serves the two bytes "ok". The bytes are static, so
            // the pointer stays valid after the call.
            bool GetResource(const wchar_t* path, const std::uint8_t*& data, std::uint32_t& size) override {
                resourcePaths.push_back(path);
                static const std::uint8_t bytes[] = {'o', 'k'};
                data = bytes;
                // The call still succeeds for empty.json but with size 0, which the resources must
                // treat as not found.
                size = std::wstring(path) == L"flow\\empty.json" ? 0 : 2;
                // A path that kept a question mark counts as missing, as for "a.js?x=1".
                return std::wstring(path).find(L'?') == std::wstring::npos;
            }
        } serving("/nonexistent", "index.html");
        WebView2Resources resources(&serving, kOrigin, L"flow");
        const auto resource = resources.GetResourceForUri(WebView2Resources::StripUriQuery(c.uri));
        EXPECT_EQ(resource.has_value(), c.found);
        // A URI of another origin must be turned down before the flow is asked at all.
        if (c.path.empty()) {
            EXPECT_TRUE(serving.resourcePaths.empty());
        } else {
            ASSERT_EQ(serving.resourcePaths.size(), 1u);
            EXPECT_EQ(serving.resourcePaths[0], c.path);
        }
        if (resource) {
            EXPECT_EQ(resource->contentTypeHeader, c.header);
            EXPECT_EQ(resource->data, (std::vector<std::uint8_t>{'o', 'k'}));
        }
    }
}

TEST(WebView2ResourcesTest, ContentTypeTableComparesExtensionsExactly) {
    // The last two rows hold the fallback: comparison is case-sensitive, and an extension that is
    // unknown or empty gives text/html.
    const std::pair<const char*, const char*> rows[] = {
        {".html", "text/html"}, {".css", "text/css"}, {".js", "application/javascript"},
        {".json", "application/json"}, {".woff", "font/woff"}, {".svg", "image/svg+xml"}, {".ttf", "font/ttf"},
        {".ico", "image/ico"}, {".png", "image/png"}, {".jpg", "image/jpg"}, {".jpeg", "image/jpeg"},
        {".gif", "image/gif"}, {".map", "application/json"}, {".PNG", "text/html"}, {"", "text/html"},
    };
    for (const auto& [extension, type] : rows) {
        // The header carries the "Content-Type: " prefix and ContentTypeOf takes it off again, so
        // each row checks both calls.
        EXPECT_EQ(WebView2Resources::ContentTypeOf(WebView2Resources::GetContentTypeHeader(extension)), type)
            << extension;
    }
}

TEST(WebView2ResourcesTest, NullFlowServesNothing) {
    WebView2Resources resources(nullptr, kOrigin, L"flow");
    EXPECT_FALSE(resources.GetResourceForUri(kOrigin + "/index.html").has_value());
}

TEST(WebView2ResourcesTest, OriginCheckNeedsASeparatorAfterTheHost) {
    // A plain prefix comparison would accept the origin followed by ".evil.example/", which names
    // a different host. The origin must be the whole URI or be followed by '/', '?' or '#'.
    const std::pair<std::string, bool> cases[] = {
        {kOrigin, true}, {kOrigin + "/index.html", true}, {kOrigin + "?a", true}, {kOrigin + "#x", true},
        {kOrigin + ".evil.example/", false}, {kOrigin + "@evil/", false}, {"https://example.org/", false},
        {"", false},
    };
    for (const auto& [uri, within] : cases) EXPECT_EQ(platform::UriIsWithinOrigin(uri, kOrigin), within) << uri;
}

TEST(WebView2ResourcesTest, OnlyWebLinksAreOpenable) {
    // The scheme may be in any case but must be http or https. Spaces, line breaks, a missing host
    // and a port above 65535 are refused, while a bracketed IPv6 host with a port is accepted.
    const std::pair<const char*, bool> cases[] = {
        {"https://example.org/a", true}, {"HTTP://example.org/", true}, {"file:///etc/passwd", false},
        {"javascript:alert(1)", false}, {"mailto:a@example.org", false}, {"https://example.org/a b", false},
        {"https://example.org/\n-x", false}, {"", false}, {"-https://example.org", false},
        {"Https://example.org/", true}, {"https://", false}, {"https://example.org:99999/", false},
        {"https://[::1]:8443/", true},
    };
    for (const auto& [uri, openable] : cases) EXPECT_EQ(InstallCore::LinkOpener::IsOpenable(uri), openable) << uri;
}

TEST(WebView2ResourcesTest, ScriptLiteralsCannotBreakOut) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"</script>", "\"\\u003c/script>\""},
        {"line\nnext\r\t", "\"line\\nnext\\r\\t\""},
        {std::string("\x01", 1), "\"\\u0001\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
        {"\xc3\xa9", "\"\xc3\xa9\""},
    };
    for (const auto& [text, literal] : cases) EXPECT_EQ(InstallCore::ToScriptStringLiteral(text), literal);
}

TEST(WebView2ResourcesTest, CreationIsRetriedTwice) {
    // The first number is the retries already made and the second the limit: 0 and 1 are below 2
    // and allow another, 2 is not. A limit of 0 allows none.
    EXPECT_TRUE(InstallCore::BrowserPresenter::ShouldRetryCreation(0, 2));
    EXPECT_TRUE(InstallCore::BrowserPresenter::ShouldRetryCreation(1, 2));
    EXPECT_FALSE(InstallCore::BrowserPresenter::ShouldRetryCreation(0, 0));
    EXPECT_FALSE(InstallCore::BrowserPresenter::ShouldRetryCreation(2, 2));
}

}  // namespace
}  // namespace webview2_resources_test
