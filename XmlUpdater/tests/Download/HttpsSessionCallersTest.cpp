/*
 * Drives both users of the HTTPS transfer, CHttpTransaction and HttpFetcher::fetch, against peers
 * that must be refused or cut off, and checks the error each one reports. Get runs the
 * transaction's whole sequence from cracking the url to performing the request, while the fetch
 * tests hand a connection and a handler to HttpFetcher. RawListener plays a peer that breaks off
 * the TLS handshake, and HandshakeEnds sends the same peers through both callers and expects the
 * same code from each. Tests that wait for a limit hold a ScopedTransferBounds, so that the limit
 * is reached within seconds.
 */
#include "XmlUpdater/Download/CHttpTransaction.h"
#include "XmlUpdater/Download/HttpErrors.h"
#include "XmlUpdater/Download/HttpFetchConnection.h"
#include "XmlUpdater/Download/HttpFetcher.h"
#include "XmlUpdater/Download/IHttpResponseReceiver.h"
#include "XmlUpdater/Download/UrlCracker.h"
#include "XmlUpdater/tests/Download/DownloadTestSupport.h"
#include "XmlUpdater/tests/Support/ScopedTransferBounds.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace https_session_callers_test {
namespace {

using namespace XMLUpdater::v3;
using namespace XMLUpdater::v3::testing;

// Accepts every head and every piece of body, so an early end comes from the transfer or the peer,
// not from the receiver.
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
    // Cleared before anything can fail. Callers need it because a default result comes back when
    // setup fails, and that alone would not show whether a request was ever performed.
    opened = false;
    if (!CrackUrl(url, cracked, error)) return {};
    CHttpTransaction transaction;
    // The chain stops at the first step that returns false. Time-outs and the transfer bound are
    // set before the connection and the request are made, so they are in place when Perform runs.
    if (!transaction.Open(true, nullptr) || !transaction.SetTimeouts(HttpTimeouts{}) ||
        !transaction.SetTransferBound(BoundFor(TransferKind::Reply)) ||
        !transaction.Connect(cracked.host, cracked.port, nullptr) || !transaction.OpenRequest(cracked)) {
        return {};
    }
    opened = true;
    CountingReceiver receiver;
    // Never raised, so only the peer, an error or a bound can end the transfer.
    const std::atomic<bool> stop{false};
    return transaction.Perform(receiver, stop);
}

TEST_F(DownloadTest, EngineExchangeRefusesAPlainHttpUrlAndLogsIt) {
    HttpsTestServer plain(suiteFolder_ / "plain-exchange", *authority_, HttpsTestServer::Transport::PlainHttp);
    plain.SetRoute("/plain.xml", RouteWithBody("<UPDATEARRAY/>"));
    // Starts as true so that the false expected below must have been written by Get.
    bool opened = true;
    Get(plain.Url("/plain.xml"), opened);
    EXPECT_FALSE(opened);
    EXPECT_TRUE(Logged(L"Refused a request that is not https: http")) << LogText();
    // The server would have answered a plain request, so zero shows that the refusal came before
    // anything was sent.
    EXPECT_EQ(plain.RequestCount("/plain.xml"), 0);
}

TEST_F(DownloadTest, EngineExchangeRefusesAPeerItsAuthorityIsNotTrustedFor) {
    TestCertificateAuthority stranger("Stranger CA");
    HttpsTestServer untrusted(suiteFolder_ / "untrusted-exchange", stranger);
    untrusted.SetRoute("/a.xml", RouteWithBody("<UPDATEARRAY/>"));
    bool opened = false;
    const HttpTransferResult result = Get(untrusted.Url("/a.xml"), opened);
    // Trust is decided during Perform, not while opening. If opening had failed, the result below
    // would hold only defaults, so the test stops here instead of judging them.
    ASSERT_TRUE(opened);
    EXPECT_FALSE(result.completed);
    // Marks a failure that came before any reply, which sets a refused peer apart from a body that
    // broke off.
    EXPECT_TRUE(result.beforeReply);
    EXPECT_EQ(result.error, kErrorWinHttpSecureFailure);
    EXPECT_EQ(untrusted.RequestCount("/a.xml"), 0);
}

TEST_F(DownloadTest, EngineExchangeEndsAtTheWholeBoundAgainstATrickle) {
    const ScopedTransferBounds bounds;  // replies whole within 3 s
    // The body has to last longer than the 3 s bound: 32 chunks of 2048 bytes, 200 ms apart, need
    // about 6.4 s. Bytes keep arriving all that time, so a time-out that only watches for silence
    // would not end it.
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

// Reports no stored values and a size of zero whatever was set or written before, so a fetch finds
// nothing to resume. Only the number of bytes is kept, which is enough to show whether body data
// got through.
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
    // Takes a host and a port but no scheme, so the choice of TLS lies with the fetch and not with
    // the test.
    HttpFetchConnection connection(L"127.0.0.1", plain.Port());
    NullFetchHandler handler;
    const std::atomic<bool> stop{false};
    // The kind of exception is left open here; the two counts below show what matters, that no
    // request arrived and no data was written.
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
    // The handshake test below checks the exact code for this kind of peer; this one pins that the
    // refusal surfaces as an exception.
    EXPECT_ANY_THROW(HttpFetcher::fetch(connection, handler, "/f.bin", stop));
    EXPECT_EQ(untrusted.RequestCount("/f.bin"), 0);
}

TEST_F(DownloadTest, ResumableFetchEndsWhenTheBodyTricklesBelowTheSpeedFloor) {
    const ScopedTransferBounds bounds;  // at least 1 KiB/s over 2 s
    HttpsTestRoute trickle = RouteWithBody(std::string(16 * 1024, 't'));
    trickle.mode = "slow";
    // 16 KiB in pieces of 64 bytes makes 256 chunks, about 128 s in all. At 128 bytes a second the
    // rate is an eighth of the 1 KiB/s floor, yet no single pause is long.
    trickle.chunkSize = 64;
    trickle.chunkDelayMs = 500;  // 128 bytes a second
    server_->SetRoute("/slow.bin", trickle);
    HttpFetchConnection connection(L"127.0.0.1", server_->Port());
    NullFetchHandler handler;
    const std::atomic<bool> stop{false};
    const auto started = std::chrono::steady_clock::now();
    // A transfer cut off by the speed floor comes back as a returned code, whereas the refused
    // peers above make the same call throw.
    const std::error_code code = HttpFetcher::fetch(connection, handler, "/slow.bin", stop);
    EXPECT_EQ(code, MakeHttpErrorCode(static_cast<int>(kErrorWinHttpTimeout)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // Fewer bytes than the whole body prove that the fetch was cut off and did not simply finish.
    EXPECT_LT(handler.bytes, 16u * 1024u);
}

// A loopback listener that treats every connection it accepts one way, before any TLS of its own, until it is
// destroyed.
class RawListener {
public:
    enum class Answer {
        CloseAtOnce,      // accept and close: no byte of the handshake is read
        CloseAfterHello,  // read the client's first bytes, then close
        AlertAfterHello,  // read them, then refuse the handshake with a TLS alert (handshake failure)
    };

    // The port is left at zero, so the system picks a free one and getsockname reads it back. A
    // constructor can't use the fatal assertions, so a failure is recorded and the object stays
    // usable: port 0, no thread, and a destructor that copes with both.
    explicit RawListener(Answer answer) : answer_(answer) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no loopback listener: " << std::error_code(errno, std::generic_category()).message();
            return;
        }
        port_ = ntohs(address.sin_port);
        // Started last, because Serve reads the answer and the listening socket without a lock;
        // neither changes while the thread runs.
        thread_ = std::thread([this] { Serve(); });
    }
    ~RawListener() {
        // Shutting the listening socket down wakes the blocked accept.
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        // The join has to come before the close. Otherwise the thread could call accept on a
        // descriptor number that the process has already reused for something else.
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    // The thread holds `this` and the object owns a descriptor, so a copy would leave two owners
    // of one socket. HandshakeEnds therefore builds the listener in place with emplace.
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    std::uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_.load(); }

private:
    void Serve() {
        for (;;) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // This is the normal way out once the destructor shuts the socket down; any other
            // accept error ends the loop too.
            if (connection < 0) return;
            // Counted before the connection is answered or closed, so a client that has seen the
            // end of its connection can rely on the count.
            ++accepted_;
            if (answer_ != Answer::CloseAtOnce) {
                char hello[4096];
                // The content doesn't matter. Waiting for it makes sure that the client has begun
                // its handshake before the close or the alert.
                static_cast<void>(::recv(connection, hello, sizeof hello, 0));
            }
            if (answer_ == Answer::AlertAfterHello) {
                const unsigned char alert[] = {21, 3, 3, 0, 2, 2, 40};  // fatal handshake_failure
                // The client may already be gone. Without MSG_NOSIGNAL, writing to its closed
                // connection could raise SIGPIPE and end the whole test process.
                static_cast<void>(::send(connection, alert, sizeof alert, MSG_NOSIGNAL));
            }
            ::close(connection);
        }
    }

    Answer answer_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Written by the serving thread and read by the test, hence atomic; the port needs no such
    // care because it is set before the thread starts.
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

enum class Peer { ClosesAtOnce, ClosesAfterHello, RefusesTheHandshake, UntrustedCertificate };

struct HandshakeEndCase {
    const char* name;
    Peer peer;
    // A WinHTTP number. The exchange reports it as it is, while the fetch wraps it in an
    // error_code, so that test converts it before comparing.
    std::uint32_t expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it, the
// parameter would be shown as raw bytes.
void PrintTo(const HandshakeEndCase& row, std::ostream* out) { *out << row.name; }

class HandshakeEnds : public DownloadTest, public ::testing::WithParamInterface<HandshakeEndCase> {
protected:
    // The port of this case's peer, made on first use.
    std::uint16_t PeerPort() {
        // Each call builds a new peer with emplace and destroys the one before it, so a test must
        // ask for the port only once.
        switch (GetParam().peer) {
            case Peer::ClosesAtOnce:
                listener_.emplace(RawListener::Answer::CloseAtOnce);
                return listener_->Port();
            case Peer::ClosesAfterHello:
                listener_.emplace(RawListener::Answer::CloseAfterHello);
                return listener_->Port();
            case Peer::RefusesTheHandshake:
                listener_.emplace(RawListener::Answer::AlertAfterHello);
                return listener_->Port();
            case Peer::UntrustedCertificate:
                // The authority comes first because the server is built from it. The members are
                // declared in that order too, so the server is destroyed before its authority.
                stranger_.emplace("Stranger CA");
                untrusted_.emplace(suiteFolder_ / (std::string("untrusted-") + GetParam().name), *stranger_);
                untrusted_->SetRoute("/a.bin", RouteWithBody("data"));
                return untrusted_->Port();
        }
        return 0;
    }
    // The peer saw a connection (and, for a TLS server, no request).
    void ExpectConnected() {
        if (listener_) {
            // A lower bound, since a caller is free to connect more than once.
            EXPECT_GE(listener_->Accepted(), 1);
        } else {
            EXPECT_EQ(untrusted_->RequestCount("/a.bin"), 0);
        }
    }

    std::optional<RawListener> listener_;
    std::optional<TestCertificateAuthority> stranger_;
    std::optional<HttpsTestServer> untrusted_;
};

// A connection the peer closes before or during the handshake is a cut connection, as a reset is; only TLS itself
// refusing (an alert, a certificate nobody trusts) is a secure-channel failure. Both callers of the transfer classify
// alike: the engine's exchange and the resumable fetch.
TEST_P(HandshakeEnds, TheEngineExchangeReportsItsCause) {
    bool opened = false;
    const HttpTransferResult result = Get(L"https://127.0.0.1:" + std::to_wstring(PeerPort()) + L"/a.bin", opened);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(result.completed);
    // Separate from the missing completion: not even a status line arrived, so the failure lies in
    // the connection or the handshake.
    EXPECT_FALSE(result.headReceived);
    EXPECT_TRUE(result.beforeReply);
    EXPECT_EQ(result.error, GetParam().expected);
    ExpectConnected();
}

TEST_P(HandshakeEnds, TheResumableFetchReportsItsCause) {
    HttpFetchConnection connection(L"127.0.0.1", PeerPort());
    NullFetchHandler handler;
    const std::atomic<bool> stop{false};
    // The fetch may report a failure by returning a code or by throwing a system_error. Both ways
    // end in this one variable, so the check covers category and number alike.
    std::error_code code;
    try {
        code = HttpFetcher::fetch(connection, handler, "/a.bin", stop);
    } catch (const std::system_error& error) {
        code = error.code();
    }
    EXPECT_EQ(code, MakeHttpErrorCode(static_cast<int>(GetParam().expected))) << code.message();
    EXPECT_EQ(handler.bytes, 0u);
    ExpectConnected();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HandshakeEnds,
    ::testing::Values(HandshakeEndCase{"ClosedBeforeTheHandshake", Peer::ClosesAtOnce, kErrorWinHttpConnectionError},
                      HandshakeEndCase{"ClosedDuringTheHandshake", Peer::ClosesAfterHello,
                                       kErrorWinHttpConnectionError},
                      HandshakeEndCase{"HandshakeRefused", Peer::RefusesTheHandshake, kErrorWinHttpSecureFailure},
                      HandshakeEndCase{"UntrustedCertificate", Peer::UntrustedCertificate,
                                       kErrorWinHttpSecureFailure}),
    [](const ::testing::TestParamInfo<HandshakeEndCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace https_session_callers_test
