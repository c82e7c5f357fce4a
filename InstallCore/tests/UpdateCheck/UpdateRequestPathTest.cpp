#include "InstallCore/src/UpdateCheck/UpdateRequestPath.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct EncodeCase {
    const char* name;
    std::wstring text;
    std::wstring encoded;
};

void PrintTo(const EncodeCase& row, std::ostream* out) { *out << row.name; }

class QueryTextEncoding : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(QueryTextEncoding, KeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(InstallCore::PercentEncodeQueryText(GetParam().text), GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueryTextEncoding,
    ::testing::Values(EncodeCase{"Unreserved", L"AZaz09-._~", L"AZaz09-._~"},
                      EncodeCase{"Separators", L"a&b=c", L"a%26b%3Dc"},
                      EncodeCase{"SpaceAndPlus", L"a b+c", L"a%20b%2Bc"},
                      EncodeCase{"PercentAndHash", L"%#?/", L"%25%23%3F%2F"},
                      EncodeCase{"LineBreak", L"a\r\nb", L"a%0D%0Ab"},
                      EncodeCase{"NonAscii", L"\u00fc\u20ac", L"%C3%BC%E2%82%AC"},
                      EncodeCase{"Empty", L"", L""}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

TEST(UpdateRequestPath, TypeParametersThenMachine) {
    EXPECT_EQ(InstallCore::BuildUpdateRequestPath(L"web_install", {{L"affid", L"1&2"}}, L"10.0.26100", L"64"),
              L"hearth/1.0.0.0/?reqtype=web_install&affid=1%262&os=10.0.26100&ost=64");
    EXPECT_EQ(InstallCore::BuildUpdateRequestPath(L"web_update", {}, L"6.1.7601", L"32"),
              L"hearth/1.0.0.0/?reqtype=web_update&os=6.1.7601&ost=32");
}

}  // namespace
