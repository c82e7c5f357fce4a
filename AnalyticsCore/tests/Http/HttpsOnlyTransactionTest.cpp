/*
 * Checks that transactions talk over https to peers with a trusted authority and that a whole
 * exchange has a time limit. A shared helper runs one POST through all its steps and returns the
 * error of the step that failed, so a test can compare a single number. The servers' own counts
 * then show whether the request got through, which tells a refusal beforehand from a failure while
 * waiting.
 */
#include "AnalyticsCore/Http/HttpTransaction.h"
#include "AnalyticsCore/Http/WinHttpConstants.h"
#include "AnalyticsCore/tests/Support/AnalyticsCollector.h"
#include "AnalyticsCore/tests/Support/AnalyticsTestLog.h"
#include "XmlUpdater/tests/Support/HttpsTestServer.h"
#include "XmlUpdater/tests/Support/ScopedTransferBounds.h"
#include "XmlUpdater/tests/Support/TestCertificates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace https_only_transaction_test {
namespace {

using Orlix::HttpTransaction;
namespace winhttp = Orlix::winhttp;
using XMLUpdater::v3::testing::HttpsTestRoute;
using XMLUpdater::v3::testing::RouteWithBody;
using XMLUpdater::v3::testing::HttpsTestServer;
using XMLUpdater::v3::testing::TestCertificateAuthority;

// Sends one POST to 127.0.0.1:`port`; the error of the step that failed, 0 when both steps passed.
std::uint32_t Exchange(HttpTransaction& transaction, std::uint16_t port, std::uint32_t flags) {
    // A session that is already open is kept, so a caller can set options on it first, as the time
    // limit test does.
    if (!(transaction.IsSessionOpen() || transaction.Open(L"analytics-test/1", 0)) ||
        !transaction.Connect(L"127.0.0.1", port, nullptr) ||
        !transaction.OpenRequest(L"POST", L"/collect", nullptr, nullptr, nullptr, flags)) {
        return transaction.LastError();
    }
    if (!transaction.SendRequest("{}", 2) || !transaction.ReceiveResponse()) return transaction.LastError();
    return 0;
}

TEST(AnalyticsHttpsOnly, PlainHttpRequestIsRefusedBeforeAnyConnectionAndLoggedOnce) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    TestCertificateAuthority authority("Plain Test Authority");
    HttpsTestServer plain(log.Root().Path() / "plain", authority, HttpsTestServer::Transport::PlainHttp);
    plain.SetRoute("/collect", RouteWithBody("ok"));
    HttpTransaction transaction;
    // Flags of 0 ask for plain http. The route exists and would answer, so the count of 0 proves
    // that nothing was sent.
    EXPECT_EQ(Exchange(transaction, plain.Port(), 0), winhttp::kErrorUnrecognizedScheme);
    EXPECT_EQ(plain.RequestCount("/collect"), 0);
    EXPECT_EQ(log.Count("refused: only https is used"), 1) << log.Dump();
}

TEST(AnalyticsHttpsOnly, PeerWhoseAuthorityIsNotTrustedIsRefused) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    AnalyticsCore::testing::AnalyticsCollector trusted(log.Root().Path() / "collector");  // trusts its own authority
    TestCertificateAuthority stranger("Stranger CA");
    HttpsTestServer untrusted(log.Root().Path() / "untrusted", stranger);
    untrusted.SetRoute("/collect", RouteWithBody("ok"));
    HttpTransaction transaction;
    EXPECT_EQ(Exchange(transaction, untrusted.Port(), winhttp::kFlagSecure), 12175u);
    // The certificate is rejected during the handshake, before the request is written, so the body
    // never reaches the untrusted server.
    EXPECT_EQ(untrusted.RequestCount("/collect"), 0);
}

TEST(AnalyticsHttpsOnly, ExchangeEndsAtTheWholeBoundWhenTheCollectorNeverAnswers) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    AnalyticsCore::testing::AnalyticsCollector collector(log.Root().Path() / "collector");
    collector.SetControl(R"({"delay_ms": 600000})");
    const XMLUpdater::v3::testing::ScopedTransferBounds bounds;  // replies whole within 3 s
    HttpTransaction transaction;
    ASSERT_TRUE(transaction.Open(L"analytics-test/1", 0));
    // A receive limit far beyond the bound: only the whole bound can end the exchange in time.
    const std::uint32_t receive = 60000;
    ASSERT_TRUE(transaction.SetOption(winhttp::kOptionReceiveTimeout, &receive, sizeof receive));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(transaction, collector.Port(), winhttp::kFlagSecure), 12002u);
    // Twenty seconds leaves room for a slow machine above the 3 second bound, yet stays well under
    // the 60 second receive limit, so that limit cannot be what ended the exchange.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // The request did arrive, so the time was spent waiting for the answer, and it was not sent a
    // second time.
    EXPECT_EQ(collector.Requests().size(), 1u);
}

}  // namespace
}  // namespace https_only_transaction_test
