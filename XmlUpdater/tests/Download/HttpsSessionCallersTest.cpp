#include "XmlUpdater/Download/CHttpTransaction.h"
#include "XmlUpdater/Download/HttpErrors.h"
#include "XmlUpdater/Download/HttpFetchConnection.h"
#include "XmlUpdater/Download/HttpFetcher.h"
#include "XmlUpdater/Download/IHttpResponseReceiver.h"
#include "XmlUpdater/Download/UrlCracker.h"
#include "XmlUpdater/tests/Download/DownloadTestSupport.h"
#include "XmlUpdater/tests/Support/ScopedTransferBounds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

namespace https_session_callers_test {
namespace {

using namespace XMLUpdater::v3;
using namespace XMLUpdater::v3::testing;

class CountingReceiver final : public IHttpResponseReceiver {
public:
    bool OnHead(long, std::optional<std::uint64_t>) override {
        ++heads;
        return true;
    }
    bool OnBody(const std::uint8_t*, std::size_t length) override {
        bytes += length;
        return true;
    }
    int heads = 0;
    std::size_t bytes = 0;
};

// Runs one GET of `url` through the engine's exchange with the bound of replies.
HttpTransferResult Get(const std::wstring& url, bool& opened) {
    CrackedUrl cracked;
    std::uint32_t error = 0;
    opened = false;
    if (!CrackUrl(url, cracked, error)) return {};
    CHttpTransaction transaction;
    if (!transaction.Open(true, nullptr) || !transaction.SetTimeouts(HttpTimeouts{}) ||
        !transaction.SetTransferBound(BoundFor(TransferKind::Reply)) ||
        !transaction.Connect(cracked.host, cracked.port, nullptr) || !transaction.OpenRequest(cracked)) {
        return {};
    }
    opened = true;
    CountingReceiver receiver;
    const std::atomic<bool> stop{false};
    return transaction.Perform(receiver, stop);
}

TEST_F(DownloadTest, EngineExchangeRefusesAPlainHttpUrlAndLogsIt) {
    HttpsTestServer plain(suiteFolder_ / "plain-exchange", *authority_, HttpsTestServer::Transport::PlainHttp);
    plain.SetRoute("/plain.xml", RouteWithBody("<UPDATEARRAY/>"));
    bool opened = true;
    Get(plain.Url("/plain.xml"), opened);
    EXPECT_FALSE(opened);
    EXPECT_TRUE(Logged(L"Refused a request that is not https: http")) << LogText();
    EXPECT_EQ(plain.RequestCount("/plain.xml"), 0);
}

TEST_F(DownloadTest, EngineExchangeRefusesAPeerItsAuthorityIsNotTrustedFor) {
    TestCertificateAuthority stranger("Stranger CA");
    HttpsTestServer untrusted(suiteFolder_ / "untrusted-exchange", stranger);
    untrusted.SetRoute("/a.xml", RouteWithBody("<UPDATEARRAY/>"));
    bool opened = false;
    const HttpTransferResult result = Get(untrusted.Url("/a.xml"), opened);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(result.completed);
    EXPECT_TRUE(result.beforeReply);
    EXPECT_EQ(result.error, kErrorWinHttpSecureFailure);
    EXPECT_EQ(untrusted.RequestCount("/a.xml"), 0);
}

TEST_F(DownloadTest, EngineExchangeEndsAtTheWholeBoundAgainstATrickle) {
    const ScopedTransferBounds bounds;  // replies whole within 3 s
    HttpsTestRoute trickle = RouteWithBody(std::string(64 * 1024, 't'));
    trickle.mode = "slow";
    trickle.chunkSize = 2048;
    trickle.chunkDelayMs = 200;  // about 10 KiB/s: above any speed floor, a minute in all
    server_->SetRoute("/trickle.xml", trickle);
    const auto started = std::chrono::steady_clock::now();
    bool opened = false;
    const HttpTransferResult result = Get(server_->Url("/trickle.xml"), opened);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(opened);
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(result.error, kErrorWinHttpTimeout);
    EXPECT_LT(took, std::chrono::seconds(15));
}

class NullFetchHandler final : public IFetchHandler {
public:
    std::wstring get(const std::wstring&) override { return {}; }
    void set(const std::wstring&, const std::wstring&) override {}
    void flush() override {}
    void reset() override {}
    std::uint64_t size() override { return 0; }
    void open(bool) override {}
    void write(std::uint32_t length, const std::uint8_t*) override { bytes += length; }
    void close() override {}
    std::uint64_t bytes = 0;
};

TEST_F(DownloadTest, ResumableFetchNeverSpeaksPlainHttpToAServer) {
    HttpsTestServer plain(suiteFolder_ / "plain-fetch", *authority_, HttpsTestServer::Transport::PlainHttp);
    plain.SetRoute("/f.bin", RouteWithBody("data"));
    HttpFetchConnection connection(L"127.0.0.1", plain.Port());
    NullFetchHandler handler;
    const std::atomic<bool> stop{false};
    EXPECT_ANY_THROW(HttpFetcher::fetch(connection, handler, "/f.bin", stop));
    EXPECT_EQ(plain.RequestCount("/f.bin"), 0);
    EXPECT_EQ(handler.bytes, 0u);
}

TEST_F(DownloadTest, ResumableFetchRefusesAPeerItsAuthorityIsNotTrustedFor) {
    TestCertificateAuthority stranger("Stranger CA");
    HttpsTestServer untrusted(suiteFolder_ / "untrusted-fetch", stranger);
    untrusted.SetRoute("/f.bin", RouteWithBody("data"));
    HttpFetchConnection connection(L"127.0.0.1", untrusted.Port());
    NullFetchHandler handler;
    const std::atomic<bool> stop{false};
    EXPECT_ANY_THROW(HttpFetcher::fetch(connection, handler, "/f.bin", stop));
    EXPECT_EQ(untrusted.RequestCount("/f.bin"), 0);
}

TEST_F(DownloadTest, ResumableFetchEndsWhenTheBodyTricklesBelowTheSpeedFloor) {
    const ScopedTransferBounds bounds;  // at least 1 KiB/s over 2 s
    HttpsTestRoute trickle = RouteWithBody(std::string(16 * 1024, 't'));
    trickle.mode = "slow";
    trickle.chunkSize = 64;
    trickle.chunkDelayMs = 500;  // 128 bytes a second
    server_->SetRoute("/slow.bin", trickle);
    HttpFetchConnection connection(L"127.0.0.1", server_->Port());
    NullFetchHandler handler;
    const std::atomic<bool> stop{false};
    const auto started = std::chrono::steady_clock::now();
    const std::error_code code = HttpFetcher::fetch(connection, handler, "/slow.bin", stop);
    EXPECT_EQ(code, MakeHttpErrorCode(static_cast<int>(kErrorWinHttpTimeout)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_LT(handler.bytes, 16u * 1024u);
}

}  // namespace
}  // namespace https_session_callers_test
