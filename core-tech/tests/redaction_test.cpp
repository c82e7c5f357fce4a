#include "core_tech/redaction.h"

#include <gtest/gtest.h>

#include <utility>

namespace redaction_test {
namespace {

struct redaction_case {
    const wchar_t* name;
    bool sensitive;
};

TEST(redaction, sensitive_names_contain_the_markers_in_any_case) {
    const redaction_case cases[] = {
        {L"cloudcfg.cache:token", true}, {L"x.CloudCfg.Cache:y", true}, {L"oobe", true},
        {L"product.OOBE.state", true},   {L"cloudcfg.cache", false},    {L"framework.product_version", false},
        {L"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core_tech::v1::is_sensitive_name(c.name), c.sensitive) << c.name;
    }
}

TEST(redaction, loggable_value_hides_only_sensitive_values) {
    EXPECT_EQ(core_tech::v1::loggable_value(L"oobe_done", L"secret"), L"[REDACTED]");
    EXPECT_EQ(core_tech::v1::loggable_value(L"install_date", L"2026"), L"2026");
}

// Credentials in a URL never reach a log line, whether or not the rest of the URL reads.
TEST(redaction, loggable_url_hides_user_information_wherever_it_stands) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"https://user:pw@h/p?q", L"https://[REDACTED]@h/p?q"},
        {L"Https://a@b:pw@[::1]:8443/", L"Https://[REDACTED]@[::1]:8443/"},
        {L"https://h/a@b", L"https://h/a@b"},
        {L"https://h/", L"https://h/"},
        {L"https://user:pw@h:99999/", L"https://[REDACTED]@h:99999/"},
        {L"user:pw@h", L"[REDACTED]@h"},
        {L"not a url", L"not a url"},
    };
    for (const auto& [url, logged] : cases) EXPECT_EQ(core_tech::v1::loggable_url(url), logged) << url;
}

TEST(redaction, loggable_proxy_list_hides_each_entrys_user_information) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"proxy:8080", L"proxy:8080"},
        {L"u:pw@proxy:8080", L"[REDACTED]@proxy:8080"},
        {L"http=u:pw@a:80;https=b:443", L"http=[REDACTED]@a:80;https=b:443"},
        {L"HTTPS=http://u:pw@a:80 socks=c", L"HTTPS=http://[REDACTED]@a:80 socks=c"},
        {L"us=er:pw@a:80", L"[REDACTED]@a:80"},
        {L"", L""},
    };
    for (const auto& [list, logged] : cases) EXPECT_EQ(core_tech::v1::loggable_proxy_list(list), logged) << list;
}

// A script's free text: every URL in it loses its user information and keeps the rest, and nothing else changes.
TEST(redaction, loggable_text_hides_the_user_information_of_every_url_in_it) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"[WARN]: Content update attempt 1 of 3 failed for URL: https://user:secret@host/a.xml",
         L"[WARN]: Content update attempt 1 of 3 failed for URL: https://[REDACTED]@host/a.xml"},
        {L"from https://a:b@one/ to HTTP://c@two:8080/x?y#z.",
         L"from https://[REDACTED]@one/ to HTTP://[REDACTED]@two:8080/x?y#z."},
        {L"{\"url\":\"https://u:p@h/\",\"next\":\"ftp://v:q@g/\"}",
         L"{\"url\":\"https://[REDACTED]@h/\",\"next\":\"ftp://[REDACTED]@g/\"}"},
        {L"(https://u:p@h/)", L"(https://[REDACTED]@h/)"},
        {L"https://h/?next=https://u:p@g/", L"https://h/?next=https://[REDACTED]@g/"},
        {L"url=https://u:p@h/\tand\nhttps://v:q@g", L"url=https://[REDACTED]@h/\tand\nhttps://[REDACTED]@g"},
        {L"https://user:se/cret@host/", L"https://[REDACTED]@host/"},
        {L"https://h/mail@example and me@example", L"https://h/mail@example and me@example"},
        {L"no url: user:pw@h, ://x@y, 1://z@w", L"no url: user:pw@h, ://x@y, 1://z@w"},
        {L"https://", L"https://"},
        {L"", L""},
    };
    for (const auto& [text, logged] : cases) {
        EXPECT_EQ(core_tech::v1::loggable_text(text), logged) << text;
        // The log call's pre-check lets no text through that the redaction would change.
        if (std::wstring_view(text) != logged) EXPECT_TRUE(core_tech::v1::may_hold_user_information(text)) << text;
    }
    for (const wchar_t* text : {L"https://h/a", L"user@h", L"error: 5", L""}) {
        EXPECT_FALSE(core_tech::v1::may_hold_user_information(text)) << text;
    }
}

}  // namespace
}  // namespace redaction_test
