/*
 * Tests the predicate for hosts under the reserved `invalid` label and what such a host does to a
 * download. A table runs both string overloads of the predicate. The download test then takes a
 * CHttpTransaction through all its steps and expects only Perform to fail, as an unresolved name,
 * without calling the receiver or loading libcurl.
 */
#include "XmlUpdater/Download/CHttpTransaction.h"
#include "XmlUpdater/Download/HttpErrors.h"
#include "XmlUpdater/Download/IHttpResponseReceiver.h"
#include "XmlUpdater/Download/ReservedHostName.h"
#include "XmlUpdater/Download/UrlCracker.h"
#include "platform/testing/MappedLibraries.h"

#include <gtest/gtest.h>

#include <atomic>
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
    // Widening char by char is enough because the hosts in the table are plain ASCII; both
    // overloads must give the same answer.
    const std::string narrow(c.host);
    EXPECT_EQ(IsReservedInvalidHost(std::wstring(narrow.begin(), narrow.end())), c.reserved) << c.host;
}

// The last label must match as a whole, ignoring case and one trailing dot: "x.Invalid." counts,
// "notinvalid" doesn't although it ends in the same letters. The empty string, "." and "nvalid"
// are shorter than the label and must not be read out of range.
INSTANTIATE_TEST_SUITE_P(Cases, ReservedHostCases,
                         ::testing::Values(HostCase{"content.corvane.invalid", true}, HostCase{"invalid", true},
                                           HostCase{"A.B.INVALID", true}, HostCase{"x.Invalid.", true},
                                           HostCase{"notinvalid", false}, HostCase{"invalid.example.com", false},
                                           HostCase{"x.invalidx", false}, HostCase{"127.0.0.1", false},
                                           HostCase{"", false}, HostCase{".", false}, HostCase{"nvalid", false}));

// Counts callbacks of either kind, so a zero total proves that neither a head nor a body was
// delivered.
class NoReply final : public XMLUpdater::v3::IHttpResponseReceiver {
public:
    bool OnHead(long, std::optional<std::uint64_t>) override {
        ++calls;
        return true;
    }
    bool OnBody(const std::uint8_t*, std::size_t) override {
        ++calls;
        return true;
    }
    int calls = 0;
};

TEST(ReservedHostDownload, FailsAsUnresolvedBeforeReachingTheServer) {
    // False in a process of its own, as the suite runs each test.
    const bool mappedBefore = platform::testing::IsLibraryMapped("libcurl.so");
    XMLUpdater::v3::CrackedUrl url;
    std::uint32_t error = 0;
    ASSERT_TRUE(XMLUpdater::v3::CrackUrl(L"https://content.corvane.invalid/engine.js", url, error));
    XMLUpdater::v3::CHttpTransaction transaction;
    // Setup has to succeed for this host, so the failure checked below belongs to Perform.
    ASSERT_TRUE(transaction.Open(true, nullptr));
    ASSERT_TRUE(transaction.Connect(url.host, url.port, nullptr));
    ASSERT_TRUE(transaction.OpenRequest(url));
    NoReply receiver;
    const std::atomic<bool> stop{false};
    const XMLUpdater::v3::HttpTransferResult result = transaction.Perform(receiver, stop);
    EXPECT_FALSE(result.completed);
    EXPECT_TRUE(result.beforeReply);
    EXPECT_EQ(result.error, XMLUpdater::v3::kErrorWinHttpNameNotResolved);
    EXPECT_EQ(receiver.calls, 0);
    // Nothing went out, so nothing loaded the transfer library (an offline run pays nothing for it).
    if (!mappedBefore) {
        // Checked only when the library was absent at the start; if an earlier test in the same
        // process had loaded it, its presence would say nothing about this transfer.
        EXPECT_FALSE(platform::testing::IsLibraryMapped("libcurl.so"));
    }
}

}  // namespace
}  // namespace reserved_host_name_test
