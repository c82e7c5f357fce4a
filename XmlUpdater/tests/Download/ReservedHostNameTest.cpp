#include "XmlUpdater/Download/ReservedHostName.h"

#include <gtest/gtest.h>

#include <string>

namespace reserved_host_name_test {
namespace {

using XMLUpdater::v3::IsReservedInvalidHost;

struct HostCase {
    const char* host;
    bool reserved;
};

class ReservedHostCases : public ::testing::TestWithParam<HostCase> {};

TEST_P(ReservedHostCases, OnlyNamesUnderTheInvalidLabelAreReserved) {
    const HostCase& c = GetParam();
    EXPECT_EQ(IsReservedInvalidHost(std::string(c.host)), c.reserved) << c.host;
    const std::string narrow(c.host);
    EXPECT_EQ(IsReservedInvalidHost(std::wstring(narrow.begin(), narrow.end())), c.reserved) << c.host;
}

INSTANTIATE_TEST_SUITE_P(Cases, ReservedHostCases,
                         ::testing::Values(HostCase{"content.corvane.invalid", true}, HostCase{"invalid", true},
                                           HostCase{"A.B.INVALID", true}, HostCase{"x.Invalid.", true},
                                           HostCase{"notinvalid", false}, HostCase{"invalid.example.com", false},
                                           HostCase{"x.invalidx", false}, HostCase{"127.0.0.1", false},
                                           HostCase{"", false}, HostCase{".", false}, HostCase{"nvalid", false}));

}  // namespace
}  // namespace reserved_host_name_test
