/*
 * Feeds URLs to CUrl and compares the parts it hands back. A table drives one parameterized body:
 * it builds the object, calls Parse, then reads the accessors, which hold decoded text, and the
 * canonical URL, which is escaped again. Two plain tests add what the table has no column for: the
 * request target and the longest host accepted.
 */
#include "AnalyticsCore/Http/CUrlObj.h"

#include <gtest/gtest.h>

namespace url_parse_test {
namespace {

// In a row with ok false the later fields serve as filler: the test body stops after checking that
// the host is empty.
struct ParseCase {
    const char* name;
    std::wstring url;
    bool ok;
    std::uint32_t scheme;
    std::wstring host;
    std::uint16_t port;
    std::wstring path;
    std::wstring extra;
    std::wstring user;
    std::wstring password;
    std::wstring canonical;  // empty: not checked
};

class UrlParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, SplitsIntoDecodedParts) {
    const ParseCase& row = GetParam();
    AnalyticsCore::CUrl url(row.url);
    // Asserted rather than expected, because comparing the parts says nothing once success and
    // failure are mixed up.
    ASSERT_EQ(url.Parse(), row.ok);
    if (!row.ok) {
        EXPECT_EQ(url.HostName(), L"");
        return;
    }
    EXPECT_EQ(url.Scheme(), row.scheme);
    EXPECT_EQ(url.HostName(), row.host);
    EXPECT_EQ(url.Port(), row.port);
    EXPECT_EQ(url.UrlPath(), row.path);
    EXPECT_EQ(url.ExtraInfo(), row.extra);
    EXPECT_EQ(url.UserName(), row.user);
    EXPECT_EQ(url.Password(), row.password);
    if (!row.canonical.empty()) {
        EXPECT_EQ(url.CanonicalUrl(), row.canonical);
    }
}

// Escapes are decoded after the split: in "us%65r:pa%40ss@h" the %40 does not end the user
// information, so the password is "pa@ss" and the host "h". The canonical form drops a port that
// is the scheme's own (443 for https), keeps 8080, lowers the scheme but not the host, and writes
// U+00FC as its UTF-8 bytes %c3%bc.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    ::testing::Values(
        ParseCase{"HttpsWithBlanksAround", L"  https://example.test/p?q=1 \t", true, 2, L"example.test", 443, L"/p",
                  L"?q=1", L"", L"", L"https://example.test/p?q=1"},
        ParseCase{"HttpDefaultPort", L"http://h", true, 1, L"h", 80, L"/", L"", L"", L"", L"http://h/"},
        ParseCase{"UserInfoPortAndEscapes", L"http://us%65r:pa%40ss@h:8080/a%20b?x=%41#frag", true, 1, L"h", 8080,
                  L"/a b", L"?x=A#frag", L"user", L"pa@ss", L""},
        ParseCase{"DotSegmentsResolved", L"https://h/a/../b/./c", true, 2, L"h", 443, L"/b/c", L"", L"", L"",
                  L"https://h/b/c"},
        ParseCase{"NonAsciiIsUtf8BothWays", L"https://h/\u00fc", true, 2, L"h", 443, L"/\u00fc", L"", L"", L"",
                  L"https://h/%c3%bc"},
        ParseCase{"FileWithBlankFails", L"file:///tmp/a b", false, 0, L"", 0, L"", L"", L"", L"", L""},
        ParseCase{"FileWithoutBlankParses", L"file:///tmp/ab", true, 0, L"", 0, L"/tmp/ab", L"", L"", L"", L""},
        ParseCase{"NotAUrl", L"not a url", false, 0, L"", 0, L"", L"", L"", L"", L""},
        ParseCase{"Empty", L"   ", false, 0, L"", 0, L"", L"", L"", L"", L""},
        ParseCase{"DecodedNulFails", L"https://h/a%00b", false, 0, L"", 0, L"", L"", L"", L"", L""},
        ParseCase{"CanonicalTooLong", L"https://h/" + std::wstring(2100, L'a'), false, 0, L"", 0, L"", L"", L"", L"",
                  L""},
        ParseCase{"BadPort", L"https://h:99999/", false, 0, L"", 0, L"", L"", L"", L"", L""},
        ParseCase{"MixedCaseSchemeAndItsOwnPort", L"Https://Example.test:443/a", true, 2, L"Example.test", 443, L"/a",
                  L"", L"", L"", L"https://Example.test/a"},
        ParseCase{"OtherPortKeptBlankEscaped", L"HTTP://h:8080/x y?a b", true, 1, L"h", 8080, L"/x y", L"?a b", L"",
                  L"", L"http://h:8080/x%20y?a%20b"},
        ParseCase{"Ipv6", L"https://[::1]:9443/v6", true, 2, L"[::1]", 9443, L"/v6", L"", L"", L"", L""},
        ParseCase{"EmptyHost", L"https:///p", false, 0, L"", 0, L"", L"", L"", L"", L""}),
    [](const auto& info) { return std::string(info.param.name); });

// %2F and %26 stay escaped in the request target, since decoding them would turn data into a path
// separator or a query delimiter. The raw blank becomes %20, and the fragment, still present in
// ExtraInfo, is left out.
TEST(UrlParse, RequestTargetKeepsEscapesTheSplitDecodes) {
    AnalyticsCore::CUrl url(L"https://h/a%2Fb c?q=a%26b#frag");
    ASSERT_TRUE(url.Parse());
    EXPECT_EQ(url.UrlPath(), L"/a/b c");
    EXPECT_EQ(url.ExtraInfo(), L"?q=a&b#frag");
    EXPECT_EQ(url.RequestTarget(), L"/a%2Fb c?q=a%26b");
}

TEST(UrlParse, HostAtItsLimitParsesOneMoreFails) {
    const std::wstring label(63, L'a');
    std::wstring host = label + L"." + label + L"." + label + L"." + std::wstring(62, L'b');  // 254 characters
    host += L"cd";                                                                          // 256
    AnalyticsCore::CUrl atLimit(L"https://" + host + L"/");
    EXPECT_TRUE(atLimit.Parse());
    // 257 characters. The last label already had 62 + 2 = 64 at the limit and parsed, so what is
    // tested is the length of the whole host, not 63 per label.
    AnalyticsCore::CUrl beyond(L"https://" + host + L"e/");
    EXPECT_FALSE(beyond.Parse());
}

}  // namespace
}  // namespace url_parse_test
