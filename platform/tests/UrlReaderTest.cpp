// The one reading of a URL: every caller's split comes from it, so each case here is what every caller sees.
#include "platform/text/UrlReader.h"

#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform {
namespace {

// The fields after the fault have defaults that a refused case leaves alone, because the test
// returns before it compares them.
struct ReadCase {
    const char* name;
    std::wstring url;
    UrlFault fault;  // None: read
    const wchar_t* scheme = L"";
    const wchar_t* host = L"";
    std::optional<std::uint16_t> port = std::nullopt;
    // The written port if there is one, otherwise 443 for https, 80 for http and 0 for the other
    // schemes in the table.
    std::uint16_t effectivePort = 0;
    const wchar_t* path = L"";
    std::optional<std::wstring> query = std::nullopt;
    std::optional<std::wstring> fragment = std::nullopt;
    std::optional<std::wstring> userInfo = std::nullopt;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class UrlReaderCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(UrlReaderCases, ReadsOrSaysWhyNot) {
    const ReadCase& c = GetParam();
    // Starts as None, so after a successful read the comparison holds whether the call stored None
    // or left the variable alone.
    UrlFault fault = UrlFault::None;
    const std::optional<UrlReading> url = ReadUrl(c.url, &fault);
    EXPECT_EQ(fault, c.fault);
    // Has to stop the test on a mismatch, because the reading is dereferenced below.
    ASSERT_EQ(url.has_value(), c.fault == UrlFault::None);
    if (!url) return;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->PortOrDefault(), c.effectivePort);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
    EXPECT_EQ(url->userInfo, c.userInfo);
    // The origin is the text up to the path, as written.
    EXPECT_EQ(c.url.substr(url->originLength, url->path.size()), url->path);
    // The short way to the scheme must agree with the full reading, lower case included.
    EXPECT_EQ(UrlScheme(c.url), std::optional<std::wstring>(c.scheme));
}

const std::wstring kLongest = L"https://h/" + std::wstring(kMaxUrlLength - 10, L'a');

// User info ends at the last at sign, so "a@b:pw@h" has the host "h". A port is refused for its
// length as well as its value: "000443" fails although it would be 443, and 65536 is one above the
// highest port. "example.test:443" has a valid scheme before its colon and therefore lacks an
// authority, while "not a url" lacks the scheme. The Nul case passes its length of 13, since the
// text would otherwise end after 11 characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlReaderCases,
    ::testing::Values(
        ReadCase{"LowerCase", L"https://example.test/a/b.xml", UrlFault::None, L"https", L"example.test",
                 std::nullopt, 443, L"/a/b.xml"},
        ReadCase{"UpperCase", L"HTTPS://EXAMPLE.TEST/A", UrlFault::None, L"https", L"EXAMPLE.TEST", std::nullopt,
                 443, L"/A"},
        ReadCase{"CapitalOnly", L"Https://example.test/", UrlFault::None, L"https", L"example.test", std::nullopt,
                 443, L"/"},
        ReadCase{"MixedCase", L"hTtPs://example.test", UrlFault::None, L"https", L"example.test", std::nullopt, 443,
                 L""},
        ReadCase{"PlainHttpMixedCase", L"Http://example.test/x", UrlFault::None, L"http", L"example.test",
                 std::nullopt, 80, L"/x"},
        ReadCase{"Port", L"https://example.test:8443/x?q=1#top", UrlFault::None, L"https", L"example.test", 8443,
                 8443, L"/x", L"q=1", L"top"},
        ReadCase{"HighestPort", L"http://h:65535", UrlFault::None, L"http", L"h", 65535, 65535, L""},
        ReadCase{"PortZeroIsWritten", L"http://h:0/", UrlFault::None, L"http", L"h", 0, 0, L"/"},
        ReadCase{"EmptyPortIsNoPort", L"https://h:/p", UrlFault::None, L"https", L"h", std::nullopt, 443, L"/p"},
        ReadCase{"Ipv6", L"https://[::1]:9443/v6", UrlFault::None, L"https", L"[::1]", 9443, 9443, L"/v6"},
        ReadCase{"Ipv6WithoutPort", L"https://[2001:db8::7]/", UrlFault::None, L"https", L"[2001:db8::7]",
                 std::nullopt, 443, L"/"},
        ReadCase{"Ipv6WithIpv4Tail", L"http://[::ffff:127.0.0.1]", UrlFault::None, L"http", L"[::ffff:127.0.0.1]",
                 std::nullopt, 80, L""},
        ReadCase{"UserInfoUpToTheLastAt", L"https://a@b:pw@h/p", UrlFault::None, L"https", L"h", std::nullopt, 443,
                 L"/p", std::nullopt, std::nullopt, L"a@b:pw"},
        ReadCase{"QueryWithoutPath", L"https://h?only=query", UrlFault::None, L"https", L"h", std::nullopt, 443, L"",
                 L"only=query"},
        ReadCase{"EmptyQueryAndFragment", L"https://h/?#", UrlFault::None, L"https", L"h", std::nullopt, 443, L"/",
                 L"", L""},
        ReadCase{"FileWithoutHost", L"file:///tmp/a", UrlFault::None, L"file", L"", std::nullopt, 0, L"/tmp/a"},
        ReadCase{"OtherScheme", L"ftp+x-1.y://h/f", UrlFault::None, L"ftp+x-1.y", L"h", std::nullopt, 0, L"/f"},
        ReadCase{"InternationalHost", L"https://b\u00fccher.test/", UrlFault::None, L"https", L"b\u00fccher.test",
                 std::nullopt, 443, L"/"},
        ReadCase{"AtTheBound", kLongest, UrlFault::None, L"https", L"h", std::nullopt, 443, kLongest.c_str() + 9},
        // Refused, each for its own reason.
        ReadCase{"BeyondTheBound", kLongest + L"a", UrlFault::TooLong},
        ReadCase{"PortTooHigh", L"https://h:65536/", UrlFault::BadPort},
        ReadCase{"PortTooLong", L"https://h:000443/", UrlFault::BadPort},
        ReadCase{"PortNotDigits", L"https://h:44x/", UrlFault::BadPort},
        ReadCase{"PortNegative", L"https://h:-1/", UrlFault::BadPort},
        ReadCase{"SecondPort", L"https://h:1:2/", UrlFault::BadPort},
        ReadCase{"EmptyHost", L"https:///nohost", UrlFault::BadHost},
        ReadCase{"EmptyHostWithPort", L"https://:443/", UrlFault::BadHost},
        ReadCase{"OnlyUserInfo", L"https://user@/", UrlFault::BadHost},
        ReadCase{"BackslashInHost", L"https://h\\evil/", UrlFault::BadHost},
        ReadCase{"BlankInHost", L"https://h st/", UrlFault::BadHost},
        ReadCase{"UnclosedIpv6", L"https://[::1/", UrlFault::BadHost},
        ReadCase{"Ipv6WithoutColon", L"https://[1234]/", UrlFault::BadHost},
        ReadCase{"Ipv6WithLetters", L"https://[::g]/", UrlFault::BadHost},
        ReadCase{"TextAfterIpv6", L"https://[::1]x/", UrlFault::BadHost},
        ReadCase{"ControlCharacter", L"https://h/a\r\nX: y", UrlFault::ControlCharacter},
        ReadCase{"Nul", std::wstring(L"https://h/a\0b", 13), UrlFault::ControlCharacter},
        ReadCase{"OneSlash", L"https:/h/one-slash", UrlFault::NoAuthority},
        ReadCase{"HostAndPort", L"example.test:443", UrlFault::NoAuthority},
        ReadCase{"DigitFirst", L"1https://h/", UrlFault::NoScheme},
        ReadCase{"NoColon", L"not a url", UrlFault::NoScheme},
        ReadCase{"Empty", L"", UrlFault::NoScheme},
        ReadCase{"SchemeOnly", L"://h/", UrlFault::NoScheme}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// The two slashes tell a scheme from a host with a port: "proxy.test:3128" has a colon but yields
// nothing. What follows the slashes may be a proxy address as well as a web address.
TEST(UrlScheme, OnlyATextThatStartsWithSchemeAndTwoSlashesHasOne) {
    EXPECT_EQ(UrlScheme(L"Https://h"), L"https");
    EXPECT_EQ(UrlScheme(L"SOCKS5://proxy:1080"), L"socks5");
    EXPECT_EQ(UrlScheme(L"proxy.test:3128"), std::nullopt);
    EXPECT_EQ(UrlScheme(L"proxy"), std::nullopt);
    EXPECT_EQ(UrlScheme(L"https:"), std::nullopt);
    EXPECT_EQ(UrlScheme(L"h ttps://x"), std::nullopt);
}

// In "/a/./b/../c" the single dot is dropped and the double dot takes "b" away, which leaves
// "/a/c". A double dot at the top has nothing to take and vanishes, and a dot segment at the end
// leaves its slash. An empty path becomes "/", double slashes stay, and names that merely start
// with dots are ordinary names.
TEST(WithoutDotSegments, ResolvesAsTheServerDoes) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"", L"/"},           {L"/", L"/"},           {L"/a/./b/../c", L"/a/c"}, {L"/a/b/..", L"/a/"},
        {L"/../../x", L"/x"},  {L"/a/.", L"/a/"},      {L"/a//b", L"/a//b"},      {L"/a/b/", L"/a/b/"},
        {L"/.a/..b", L"/.a/..b"},
    };
    for (const auto& [path, resolved] : cases) EXPECT_EQ(WithoutDotSegments(path), resolved) << WideToUtf8(path);
}

// Escapes stand for UTF-8 bytes, not characters: C3 and BC together make one letter, with hex
// digits in either case.
TEST(DecodeUrlEscapes, DecodesUtf8AndRefusesNul) {
    // An escaped slash becomes a plain one, so a caller that needs the written segments has to
    // split the path before decoding.
    EXPECT_EQ(DecodeUrlEscapes(L"/a%20b/c%2Fd"), L"/a b/c/d");
    EXPECT_EQ(DecodeUrlEscapes(L"%c3%BC"), L"\u00fc");
    // A percent sign without two hex digits after it is ordinary text and stays, here and in the
    // next check.
    EXPECT_EQ(DecodeUrlEscapes(L"100%"), L"100%");
    EXPECT_EQ(DecodeUrlEscapes(L"%zz%4"), L"%zz%4");
    EXPECT_EQ(DecodeUrlEscapes(L"\u00fc%41"), L"\u00fcA");
    // A NUL refuses the whole text; no part of it is returned.
    EXPECT_EQ(DecodeUrlEscapes(L"a%00b"), std::nullopt);
    // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD and, unlike NUL, does not refuse
    // the text.
    EXPECT_EQ(DecodeUrlEscapes(L"%ff"), L"\ufffd");
}

}  // namespace
}  // namespace platform
