#include "AnalyticsCore/Http/UrlRedaction.h"
#include "platform/testing/ScopedUserLocale.h"

#include <gtest/gtest.h>

namespace url_redaction_test {
namespace {

// In a process that has set the user's locale (the windowed ones have), a header name still matches only when it
// differs in ASCII case alone: U+0130 is no "i".
// Credentials in a URL never reach a log line, whether or not the rest of the URL reads.
TEST(UrlRedaction, UserInformationIsHiddenWhereverItStands) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"https://user:pw@h/p?q", L"https://[REDACTED]@h/p?q"},
        {L"Https://a@b:pw@[::1]:8443/", L"Https://[REDACTED]@[::1]:8443/"},
        {L"https://h/a@b", L"https://h/a@b"},
        {L"https://h/", L"https://h/"},
        {L"https://user:pw@h:99999/", L"https://[REDACTED]@h:99999/"},
        {L"user:pw@h", L"[REDACTED]@h"},
        {L"not a url", L"not a url"},
    };
    for (const auto& [url, logged] : cases) EXPECT_EQ(Orlix::RedactUrlUserInfo(url), logged);
}

TEST(UrlRedaction, HeaderNamesIgnoreOnlyAsciiCaseWhateverTheProcessLocale) {
    platform::testing::ScopedUserLocale locale;
    ASSERT_TRUE(locale.Active());
    EXPECT_EQ(Orlix::RedactAuthorizationHeaders(
                  L"AUTHORIZATION: a\r\nAuthor\u0130zation: b\r\n  proxy-authorization: c\nX-Other: d"),
              L"AUTHORIZATION: [REDACTED]\r\nAuthor\u0130zation: b\r\n  proxy-authorization: [REDACTED]\nX-Other: d");
}

}  // namespace
}  // namespace url_redaction_test
