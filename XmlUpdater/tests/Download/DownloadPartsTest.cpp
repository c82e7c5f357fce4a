#include "XmlUpdater/Download/CMD5Checksum.h"
#include "XmlUpdater/Download/HttpErrors.h"
#include "XmlUpdater/Download/ProxyList.h"
#include "XmlUpdater/Download/ProxySettings.h"
#include "XmlUpdater/Download/UrlCracker.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include <string>

namespace XMLUpdater::v3 {
namespace {

struct ProxyCase {
    const wchar_t* list;
    const wchar_t* scheme;
    const char* expected;
};

class ProxyForSchemeCases : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyForSchemeCases, PicksTheEntryForTheScheme) {
    EXPECT_EQ(ProxyForScheme(GetParam().list, GetParam().scheme), GetParam().expected) << GetParam().list;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyForSchemeCases,
    ::testing::Values(ProxyCase{L"proxy:8080", L"https", "http://proxy:8080"},
                      ProxyCase{L"http=web:80;https=secure:443", L"https", "http://secure:443"},
                      ProxyCase{L"http=web:80;https=secure:443", L"http", "http://web:80"},
                      ProxyCase{L"HTTPS=secure:443 plain:3128", L"https", "http://secure:443"},
                      ProxyCase{L"ftp=files:21", L"https", ""},
                      ProxyCase{L"http://proxy:8080", L"https", "http://proxy:8080"},
                      ProxyCase{L"", L"https", ""}));

struct BypassCase {
    const wchar_t* list;
    const wchar_t* host;
    bool bypassed;
};

class BypassCases : public ::testing::TestWithParam<BypassCase> {};

TEST_P(BypassCases, MatchesNamesWildcardsAndLocal) {
    EXPECT_EQ(IsBypassed(GetParam().list, GetParam().host), GetParam().bypassed)
        << GetParam().list << " / " << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BypassCases,
    ::testing::Values(BypassCase{L"<local>", L"intranet", true}, BypassCase{L"<local>", L"example.com", false},
                      BypassCase{L"*.corp.example", L"build.corp.example", true},
                      BypassCase{L"*.corp.example", L"corp.example", false},
                      BypassCase{L"127.0.0.1;localhost", L"LOCALHOST", true},
                      BypassCase{L"10.*", L"10.1.2.3", true}, BypassCase{L"10.*", L"110.1.2.3", false},
                      BypassCase{L"", L"anything", false}, BypassCase{L"*", L"[::1]", true}));

TEST(SetProxySettings, AutoDetectionWinAndLeavesTheOtherFields) {
    ProxySettings settings;
    settings.proxy = L"old:1";
    settings.inUse = true;
    CurrentUserProxyConfig config;
    config.autoDetect = true;
    config.proxy = L"ignored:2";
    ASSERT_TRUE(SetProxySettings(config, settings));
    EXPECT_TRUE(settings.autoDetect);
    EXPECT_FALSE(settings.inUse);
    EXPECT_EQ(settings.proxy, L"old:1");
}

TEST(SetProxySettings, AConfigurationUrlIsInUse) {
    ProxySettings settings;
    CurrentUserProxyConfig config;
    config.autoConfigUrl = L"http://wpad/proxy.pac";
    config.proxy = L"ignored:2";
    ASSERT_TRUE(SetProxySettings(config, settings));
    EXPECT_EQ(settings.autoConfigUrl, L"http://wpad/proxy.pac");
    EXPECT_TRUE(settings.useAutoConfigUrl);
    EXPECT_TRUE(settings.inUse);
    EXPECT_FALSE(settings.proxy.has_value());
}

TEST(SetProxySettings, ANamedProxyReplacesTheOldListAndBypass) {
    ProxySettings settings;
    settings.proxy = L"old:1";
    settings.bypass = L"old-bypass";
    CurrentUserProxyConfig config;
    config.proxy = L"new:2";
    ASSERT_TRUE(SetProxySettings(config, settings));
    EXPECT_EQ(settings.proxy, L"new:2");
    EXPECT_FALSE(settings.bypass.has_value());
    EXPECT_TRUE(settings.inUse);
}

TEST(SetProxySettings, AnEmptyConfigurationChangesNothing) {
    ProxySettings settings;
    settings.bypass = L"kept";
    ASSERT_TRUE(SetProxySettings(CurrentUserProxyConfig{}, settings));
    EXPECT_EQ(settings.bypass, L"kept");
    EXPECT_FALSE(settings.inUse);
}

struct CrackCase {
    const wchar_t* url;
    bool ok;
    const wchar_t* host;
    std::uint16_t port;
    const wchar_t* path;
    std::uint32_t error;
};

class CrackUrlCases : public ::testing::TestWithParam<CrackCase> {};

TEST_P(CrackUrlCases, SplitsHostPortAndPath) {
    const CrackCase& test = GetParam();
    CrackedUrl cracked;
    std::uint32_t error = 0;
    ASSERT_EQ(CrackUrl(test.url, cracked, error), test.ok) << test.url;
    if (test.ok) {
        EXPECT_EQ(cracked.host, test.host);
        EXPECT_EQ(cracked.port, test.port);
        EXPECT_EQ(cracked.path, test.path);
    } else {
        EXPECT_EQ(error, test.error);
    }
}

const std::wstring kLongPath = L"https://h/" + std::wstring(255, L'p');

INSTANTIATE_TEST_SUITE_P(
    Cases, CrackUrlCases,
    ::testing::Values(CrackCase{L"https://example.com/a/b/setup.exe", true, L"example.com", 443, L"/a/b/setup.exe", 0},
                      CrackCase{L"http://example.com", true, L"example.com", 80, L"/", 0},
                      CrackCase{L"HTTPS://127.0.0.1:8443/x?y=1&z=2", true, L"127.0.0.1", 8443, L"/x?y=1&z=2", 0},
                      CrackCase{L"ftp://example.com/f", false, L"", 0, L"", kErrorWinHttpUnrecognizedScheme},
                      CrackCase{L"not a url", false, L"", 0, L"", kErrorWinHttpInvalidUrl},
                      CrackCase{kLongPath.c_str(), false, L"", 0, L"", kErrorInsufficientBuffer},
                      // What the server is asked for: dot segments resolved, the fragment and credentials kept back.
                      CrackCase{L"https://h/a/./b/../c?q=1#frag", true, L"h", 443, L"/a/c?q=1", 0},
                      CrackCase{L"https://h/a/b/..", true, L"h", 443, L"/a/", 0},
                      CrackCase{L"https://h/../../x", true, L"h", 443, L"/x", 0},
                      CrackCase{L"https://h?only=query", true, L"h", 443, L"/?only=query", 0},
                      CrackCase{L"https://user:pw@Host.Example:8443/p", true, L"Host.Example", 8443, L"/p", 0},
                      CrackCase{L"https://[::1]:9443/v6", true, L"[::1]", 9443, L"/v6", 0},
                      CrackCase{L"https://[::1]/", true, L"[::1]", 443, L"/", 0},
                      // A written port of 0 is no port: the scheme's own, never a connection to port 0.
                      CrackCase{L"HTTP://h:0", true, L"h", 80, L"/", 0},
                      CrackCase{L"https://h:00000/p", true, L"h", 443, L"/p", 0},
                      // Refused: anything that would mean one host here and another to the server.
                      CrackCase{L"https://h:65536/", false, L"", 0, L"", kErrorWinHttpInvalidUrl},
                      CrackCase{L"https://h:44x/", false, L"", 0, L"", kErrorWinHttpInvalidUrl},
                      CrackCase{L"https:///nohost", false, L"", 0, L"", kErrorWinHttpInvalidUrl},
                      CrackCase{L"https://h\\evil/", false, L"", 0, L"", kErrorWinHttpInvalidUrl},
                      CrackCase{L"https://h%2fevil/", false, L"", 0, L"", kErrorWinHttpInvalidUrl},
                      CrackCase{L"https://h/a b", false, L"", 0, L"", kErrorWinHttpInvalidUrl},
                      CrackCase{L"https://h/a\r\nX: y", false, L"", 0, L"", kErrorWinHttpInvalidUrl},
                      CrackCase{L"https://[::1/", false, L"", 0, L"", kErrorWinHttpInvalidUrl},
                      CrackCase{L"https:/h/one-slash", false, L"", 0, L"", kErrorWinHttpInvalidUrl},
                      CrackCase{L"1https://h/", false, L"", 0, L"", kErrorWinHttpInvalidUrl}));

TEST(CMD5Checksum, DigestTextIsLowerCaseHexWithLeadingZeros) {
    std::array<std::uint8_t, 16> digest{0x0a, 0xff, 0x00, 0x10};
    EXPECT_EQ(CMD5Checksum::ToText(digest), L"0aff0010000000000000000000000000");
}

TEST(CMD5Checksum, MatchesTheKnownDigestWhateverTheChunking) {
    const std::string text = "The quick brown fox jumps over the lazy dog";
    CMD5Checksum whole;
    CMD5Checksum pieces;
    whole.Update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    for (char c : text) pieces.Update(reinterpret_cast<const std::uint8_t*>(&c), 1);
    std::array<std::uint8_t, 16> a{}, b{};
    ASSERT_TRUE(whole.Final(a));
    ASSERT_TRUE(pieces.Final(b));
    EXPECT_EQ(CMD5Checksum::ToText(a), L"9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(a, b);
}

struct CurlErrorCase {
    const char* name;
    CURLcode code;
    long osError;
    std::uint32_t expected;
    const char* text = "";  // what libcurl said about the failure
};

void PrintTo(const CurlErrorCase& c, std::ostream* out) { *out << c.name; }

class CurlErrorCases : public ::testing::TestWithParam<CurlErrorCase> {};

// A handshake cut by the network is a connection failure; only TLS itself failing is a secure-channel failure.
TEST_P(CurlErrorCases, MapToTheWindowsHttpError) {
    EXPECT_EQ(HttpErrorFromCurl(GetParam().code, GetParam().osError, GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CurlErrorCases,
    ::testing::Values(CurlErrorCase{"ResetDuringHandshake", CURLE_SSL_CONNECT_ERROR, ECONNRESET,
                                    kErrorWinHttpConnectionError},
                      CurlErrorCase{"ResetBeforeClientHello", CURLE_SSL_CONNECT_ERROR, EPIPE,
                                    kErrorWinHttpConnectionError},
                      CurlErrorCase{"HandshakeRefusedByTls", CURLE_SSL_CONNECT_ERROR, 0, kErrorWinHttpSecureFailure},
                      CurlErrorCase{"AlertDuringHandshake", CURLE_SSL_CONNECT_ERROR, 0, kErrorWinHttpSecureFailure,
                                    "OpenSSL/3.0.19: error:0A000410:SSL routines::sslv3 alert handshake failure"},
                      CurlErrorCase{"ClosedByThePeerDuringHandshake", CURLE_SSL_CONNECT_ERROR, 0,
                                    kErrorWinHttpConnectionError,
                                    "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to 127.0.0.1:443 "},
                      CurlErrorCase{"TransportErrorOtherThanACut", CURLE_SSL_CONNECT_ERROR, ENETUNREACH,
                                    kErrorWinHttpSecureFailure,
                                    "OpenSSL SSL_connect: Network is unreachable in connection to 127.0.0.1:443 "},
                      CurlErrorCase{"RefusedAnotherAddressFirst", CURLE_SSL_CONNECT_ERROR, ECONNREFUSED,
                                    kErrorWinHttpSecureFailure},
                      CurlErrorCase{"UntrustedPeer", CURLE_PEER_FAILED_VERIFICATION, ECONNRESET,
                                    kErrorWinHttpSecureFailure},
                      CurlErrorCase{"TooSlow", CURLE_OPERATION_TIMEDOUT, 0, kErrorWinHttpTimeout}),
    [](const ::testing::TestParamInfo<CurlErrorCase>& info) { return std::string(info.param.name); });

TEST(IsPlainHttpUrl, OnlyAWellFormedHttpUrlIsPlain) {
    EXPECT_TRUE(IsPlainHttpUrl(L"http://example.com/a.bin"));
    EXPECT_TRUE(IsPlainHttpUrl(L"HTTP://127.0.0.1:8080/"));
    EXPECT_FALSE(IsPlainHttpUrl(L"https://example.com/a.bin"));
    EXPECT_FALSE(IsPlainHttpUrl(L"ftp://example.com/a.bin"));  // refused as a scheme of its own
    EXPECT_FALSE(IsPlainHttpUrl(L"not a url"));
}

}  // namespace
}  // namespace XMLUpdater::v3
