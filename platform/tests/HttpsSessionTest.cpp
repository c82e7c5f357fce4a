/*
 * Checks that a curl handle, once set up, takes and fetches nothing but https URLs. The tests that
 * need a handle make a fresh one and run the set-up before giving it a URL. The parameterized test
 * covers the check made when a URL is handed over; the direct one goes around it to reach the
 * limit curl enforces at transfer time.
 */
#include "platform/http/HttpsSession.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace https_session_test {
namespace {

struct TargetCase {
    const char* name;
    const char* url;
    platform::HttpsTarget expected;
};

class HttpsTargets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(HttpsTargets, OnlyAnHttpsUrlIsTaken) {
    const platform::HttpsHandle handle = platform::NewHttpsHandle();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(platform::SetUpHttpsSession(handle.get(), {}));
    EXPECT_EQ(platform::SetHttpsTarget(handle.get(), GetParam().url), GetParam().expected) << GetParam().url;
    // The predicate must agree with the setter: true exactly where the setter answers Set.
    EXPECT_EQ(platform::IsHttpsUrl(GetParam().url), GetParam().expected == platform::HttpsTarget::Set);
}

// The scheme counts in any mix of case but must be whole: "https:/" lacks its second slash and
// "httpsx" only begins like https.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsTargets,
    ::testing::Values(TargetCase{"Https", "https://127.0.0.1:1/a", platform::HttpsTarget::Set},
                      TargetCase{"UpperCase", "HTTPS://h/", platform::HttpsTarget::Set},
                      TargetCase{"CapitalOnly", "Https://h/", platform::HttpsTarget::Set},
                      TargetCase{"PlainHttp", "http://127.0.0.1:1/a", platform::HttpsTarget::NotHttps},
                      TargetCase{"Ftp", "ftp://h/", platform::HttpsTarget::NotHttps},
                      TargetCase{"NoScheme", "h/a", platform::HttpsTarget::NotHttps},
                      TargetCase{"SchemeOnly", "https:/", platform::HttpsTarget::NotHttps},
                      TargetCase{"Empty", "", platform::HttpsTarget::NotHttps},
                      TargetCase{"LongerScheme", "httpsx://h/", platform::HttpsTarget::NotHttps}),
    [](const auto& info) { return std::string(info.param.name); });

// Even a URL set behind the set-up's back is not fetched over anything but https.
TEST(HttpsSession, AHandleSetUpForHttpsRefusesAPlainUrlSetDirectly) {
    const platform::HttpsHandle handle = platform::NewHttpsHandle();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(platform::SetUpHttpsSession(handle.get(), {}));
    // Curl stores the string without judging its scheme, so the refusal comes from the transfer,
    // before any connection: nothing has to listen on port 1.
    ASSERT_EQ(curl_easy_setopt(handle.get(), CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
    EXPECT_EQ(curl_easy_perform(handle.get()), CURLE_UNSUPPORTED_PROTOCOL);
}

// The set-up refuses a handle it cannot use rather than leave it half configured.
TEST(HttpsSession, NoHandleIsNotSetUp) { EXPECT_FALSE(platform::SetUpHttpsSession(nullptr, {})); }

}  // namespace
}  // namespace https_session_test
