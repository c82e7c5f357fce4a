/*
 * Checks how an update address takes its scheme, host and port from a configured base, and how
 * that base is read from the machine's registry settings. The replacement is driven by a table of
 * addresses, bases and expected results, and a pair that cannot be combined gives the address back
 * unchanged. The reading is followed through three states in order: no key, a key without the
 * value, and a written value.
 */
#include "AnalyticsCore/Engine/ContentUpdateBase.h"
#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <string>

namespace content_update_base_test {
namespace {

using Orlix::Analytics::ReplaceUrlBase;

struct BaseCase {
    const char* name;
    const wchar_t* url;
    const wchar_t* base;
    const wchar_t* expected;
};

class ReplaceUrlBaseCases : public ::testing::TestWithParam<BaseCase> {};

TEST_P(ReplaceUrlBaseCases, TakesSchemeHostAndPortOnly) {
    const BaseCase& c = GetParam();
    EXPECT_EQ(ReplaceUrlBase(c.url, c.base), std::wstring(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceUrlBaseCases,
    ::testing::Values(
        BaseCase{"PathAndQueryStay", L"https://content.corvane.invalid/analytics/update.xml?v=1",
                 L"http://127.0.0.1:8443", L"http://127.0.0.1:8443/analytics/update.xml?v=1"},
        BaseCase{"BasePathIgnored", L"https://content.corvane.invalid:443/a/b", L"https://localhost:9000/ignored",
                 L"https://localhost:9000/a/b"},
        BaseCase{"UrlWithoutPath", L"https://events.corvane.invalid", L"http://127.0.0.1:1",
                 L"http://127.0.0.1:1"},
        BaseCase{"EmptyBase", L"https://content.corvane.invalid/x", L"", L"https://content.corvane.invalid/x"},
        BaseCase{"BaseWithoutHost", L"https://content.corvane.invalid/x", L"http:///x",
                 L"https://content.corvane.invalid/x"},
        BaseCase{"OtherScheme", L"https://content.corvane.invalid/x", L"file://host",
                 L"https://content.corvane.invalid/x"},
        BaseCase{"UrlWithoutScheme", L"update.xml", L"http://127.0.0.1:1", L"update.xml"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadContentUpdateBase, AbsentUntilTheMachineSettingIsWritten) {
    platform::testing::TestMachineRoot root;
    EXPECT_EQ(Orlix::Analytics::ReadContentUpdateBase(), L"");
    CoreTech_mini::CRegKey key;
    ASSERT_EQ(key.Create(platform::HKEY_LOCAL_MACHINE, Orlix::Analytics::kContentUpdateBaseKey),
              platform::ERROR_SUCCESS);
    // A key without the value must read like no key at all, as an empty string.
    EXPECT_EQ(Orlix::Analytics::ReadContentUpdateBase(), L"");
    ASSERT_EQ(key.SetStringValue(Orlix::Analytics::kContentUpdateBaseValue, L"http://127.0.0.1:4321"),
              platform::ERROR_SUCCESS);
    EXPECT_EQ(Orlix::Analytics::ReadContentUpdateBase(), L"http://127.0.0.1:4321");
}

}  // namespace
}  // namespace content_update_base_test
