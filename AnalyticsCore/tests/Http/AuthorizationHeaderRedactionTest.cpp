#include "AnalyticsCore/Http/AuthorizationHeaderRedaction.h"
#include "platform/testing/ScopedUserLocale.h"

#include <gtest/gtest.h>

namespace authorization_header_redaction_test {
namespace {

// In a process that has set the user's locale (the windowed ones have), a header name still matches only when it
// differs in ASCII case alone: U+0130 is no "i".
TEST(AuthorizationHeaderRedaction, HeaderNamesIgnoreOnlyAsciiCaseWhateverTheProcessLocale) {
    platform::testing::ScopedUserLocale locale;
    ASSERT_TRUE(locale.Active());
    EXPECT_EQ(Orlix::RedactAuthorizationHeaders(
                  L"AUTHORIZATION: a\r\nAuthor\u0130zation: b\r\n  proxy-authorization: c\nX-Other: d"),
              L"AUTHORIZATION: [REDACTED]\r\nAuthor\u0130zation: b\r\n  proxy-authorization: [REDACTED]\nX-Other: d");
}

}  // namespace
}  // namespace authorization_header_redaction_test
