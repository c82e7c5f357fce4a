/*
 * Calls From against a loopback HTTPS server and checks the returned bytes, the log and the number
 * of requests the server saw. From returns either a whole body or an empty vector, so the log and
 * the request count are what tell one failure from another. A table covers the kinds of reply, and
 * single tests cover trust, stopping, proxies and time-outs. The server is shared by the suite, so
 * each route is set before the call on a path that no other test here counts.
 */
#include "XmlUpdater/Download/HttpsDownloadFile.h"
#include "XmlUpdater/tests/Download/DownloadTestSupport.h"

#include <future>
#include <string>

namespace XMLUpdater::v3::testing {
namespace {

using NHttp::NDownloadFile::From;

// The iterator pair picks the range constructor, and each char converts modulo 256, so '\xff'
// becomes 255 whether char is signed or not.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

struct FromCase {
    const char* name;
    HttpsTestRoute route;
    bool succeeds;
    // Null when no particular line is expected, as for the empty body.
    const wchar_t* logged;  // a fragment of the line the failure logs
    int requests;           // one attempt on success, two on failure
};

class FromReplies : public DownloadTest, public ::testing::WithParamInterface<FromCase> {};

TEST_P(FromReplies, ReturnsTheWholeBodyOfA200OrNothing) {
    const FromCase& test = GetParam();
    // The case name makes the path unique, so the request count starts at zero for each row.
    const std::string path = std::string("/from/") + test.name;
    server_->SetRoute(path, test.route);
    std::atomic<bool> stop{false};

    const std::vector<std::uint8_t> body = From(server_->Url(path), nullptr, stop, HttpTimeouts{});

    if (test.succeeds) {
        EXPECT_EQ(body, Bytes(test.route.body));
    } else {
        EXPECT_TRUE(body.empty());
        if (test.logged != nullptr) {
            EXPECT_TRUE(Logged(test.logged)) << LogText();
        }
    }
    // Tells a retry from a first success: a failed attempt is repeated once, and a good reply ends
    // the work after one request.
    EXPECT_EQ(server_->RequestCount(path), test.requests);
}

// The mode names how the server sends the reply; values other than "normal" make it break off,
// drop, slow down or leave out the length.
HttpsTestRoute Route(int status, std::string body, std::string mode = "normal") {
    HttpsTestRoute route;
    route.status = status;
    route.body = std::move(body);
    route.mode = std::move(mode);
    return route;
}

// Declares 2^40 = 1099511627776 bytes for a body of 14. The expected log line names that same
// number, so the failure comes from reserving memory for the declared length.
HttpsTestRoute Oversized() {
    HttpsTestRoute route = Route(200, "<UPDATEARRAY/>");
    route.contentLength = 1ull << 40;
    return route;
}

// The target is the path of the "ok" case. The logged status 302 shows that the reply itself was
// judged and the target not fetched in its place.
HttpsTestRoute Redirect() {
    HttpsTestRoute route = Route(302, "moved");
    route.headers["Location"] = "/from/ok";
    return route;
}

// The binary body passes its length of 5 because it starts with a NUL, which would otherwise end
// the string at once. An empty 200 reply can't be told from a failure in the returned vector; it
// is tried twice as well, but no log line is required. A chunked reply fails with 12150 although
// its body is complete, because From needs a content length. The names become test name suffixes,
// so they must be unique and limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FromReplies,
    ::testing::Values(
        FromCase{"ok", Route(200, "<UPDATEARRAY/>"), true, nullptr, 1},
        FromCase{"binary", Route(200, std::string("\0\x01\xff\r\n", 5)), true, nullptr, 1},
        FromCase{"not_found", Route(404, "missing"), false, L"HTTP status (404) error (0), url: https://", 2},
        FromCase{"server_error", Route(500, "oops"), false, L"HTTP status (500) error (0)", 2},
        FromCase{"redirect_not_followed", Redirect(), false, L"HTTP status (302) error (0)", 2},
        FromCase{"short_body", Route(200, "<UPDATEARRAY>", "truncate"), false, L"Read data failed (12030)", 2},
        FromCase{"dropped_before_reply", Route(200, "x", "drop"), false, L"HTTP receive response failed (12030)",
                 2},
        FromCase{"dropped_mid_body", Route(200, std::string(64 * 1024, 'a'), "drop_mid_body"), false,
                 L"Read data failed (12030)", 2},
        FromCase{"chunked_without_length", Route(200, "<UPDATEARRAY/>", "chunked"), false,
                 L"HTTP query content length (12150)", 2},
        FromCase{"empty_body", Route(200, ""), false, nullptr, 2},
        FromCase{"oversized_length", Oversized(), false, L"Unable to allocate 1099511627776 bytes", 2}),
    [](const ::testing::TestParamInfo<FromCase>& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, FromReadsABodyLargerThanOneTransferBuffer) {
    std::string body;
    // Counting upwards makes the stretches of the 3 MiB body differ, so a lost, repeated or
    // swapped buffer shows in the comparison.
    for (int i = 0; body.size() < 3 * 1024 * 1024; ++i) body += std::to_string(i) + ",";
    server_->SetRoute("/from/large", Route(200, body));
    std::atomic<bool> stop{false};
    EXPECT_EQ(From(server_->Url("/from/large"), nullptr, stop, HttpTimeouts{}), Bytes(body));
}

TEST_F(DownloadTest, FromRefusesAServerItsAuthorityIsNotTrustedFor) {
    TestCertificateAuthority stranger("Stranger CA");
    HttpsTestServer untrusted(suiteFolder_ / "untrusted-from", stranger);
    untrusted.SetRoute("/script.xml", Route(200, "<UPDATEARRAY/>"));
    std::atomic<bool> stop{false};

    EXPECT_TRUE(From(untrusted.Url("/script.xml"), nullptr, stop, HttpTimeouts{}).empty());
    EXPECT_TRUE(Logged(L"HTTP send request failed (12175)")) << LogText();
    // The certificate is refused during the handshake, so no request is ever sent.
    EXPECT_EQ(untrusted.RequestCount("/script.xml"), 0);
}

TEST_F(DownloadTest, FromUsesTheSystemStoreWhenNoAuthorityIsConfigured) {
    // Takes the place of the fixture's root while it is in scope. The server is the one the other
    // tests reach, so only the missing authority setting can make the difference.
    platform::testing::TestMachineRoot plainMachine;  // no trusted-CA setting in this root
    server_->SetRoute("/from/system-store", Route(200, "<UPDATEARRAY/>"));
    std::atomic<bool> stop{false};
    EXPECT_TRUE(From(server_->Url("/from/system-store"), nullptr, stop, HttpTimeouts{}).empty());
    EXPECT_TRUE(Logged(L"HTTP send request failed (12175)")) << LogText();
}

// The flag is already up when From is called, which exercises the check before the first attempt
// rather than the one during a body.
TEST_F(DownloadTest, FromDoesNotContactTheServerOnceStopped) {
    server_->SetRoute("/from/stopped", Route(200, "<UPDATEARRAY/>"));
    std::atomic<bool> stop{true};
    EXPECT_TRUE(From(server_->Url("/from/stopped"), nullptr, stop, HttpTimeouts{}).empty());
    EXPECT_EQ(server_->RequestCount("/from/stopped"), 0);
    EXPECT_TRUE(logger_->Contains(L"Received stopping signal while running command, exit"));
}

TEST_F(DownloadTest, FromEndsASlowBodyWhenTheStopFlagIsRaised) {
    HttpsTestRoute slow = Route(200, std::string(200 * 1024, 's'), "slow");
    slow.chunkSize = 1024;
    slow.chunkDelayMs = 100;  // 20 s for the whole body: only the stop flag can end it early
    server_->SetRoute("/from/slow", slow);
    std::atomic<bool> stop{false};

    // From blocks until it ends, so it runs on a thread of its own while this one raises the flag.
    // If the assertion below returns early, the future's destructor still waits for the download,
    // and `stop` outlives it because it was declared first.
    auto download = std::async(std::launch::async,
                               [&] { return From(server_->Url("/from/slow"), nullptr, stop, HttpTimeouts{}); });
    // Waiting for the request makes sure the flag interrupts a running transfer; raised sooner, it
    // would only repeat the test above.
    ASSERT_TRUE(server_->WaitForRequests("/from/slow", 1, std::chrono::seconds(20)));
    stop.store(true);
    const std::vector<std::uint8_t> body = download.get();

    // Chunks that had already arrived are dropped, not returned as a short body.
    EXPECT_TRUE(body.empty());
    EXPECT_TRUE(logger_->Contains(L"Received stopping signal while running command, exit"));
    EXPECT_EQ(server_->RequestCount("/from/slow"), 1);  // the second attempt ends at its first check
}

TEST_F(DownloadTest, FromRefusesUrlsItCannotFetch) {
    std::atomic<bool> stop{false};
    EXPECT_TRUE(From(L"ftp://127.0.0.1/script.xml", nullptr, stop, HttpTimeouts{}).empty());
    EXPECT_TRUE(Logged(L"WinHttpCrackUrl failed (12006), url: ftp://127.0.0.1/script.xml")) << LogText();
}

TEST_F(DownloadTest, FromGoesDirectWhenTheNamedProxyFails) {
    // A proxy that refuses connections: the first attempt fails, the second one (without proxy) succeeds.
    server_->SetRoute("/from/proxied", Route(200, "<UPDATEARRAY/>"));
    ProxySettings settings;
    // Nothing is expected to listen on this loopback port, so connecting to the proxy fails
    // quickly.
    settings.proxy = L"127.0.0.1:1";
    settings.inUse = true;
    std::atomic<bool> stop{false};

    EXPECT_EQ(From(server_->Url("/from/proxied"), &settings, stop, HttpTimeouts{}), Bytes("<UPDATEARRAY/>"));
    EXPECT_TRUE(Logged(L"proxy ignore flag false")) << LogText();
    // The attempt through the proxy never reached the server, so only the direct one is counted.
    EXPECT_EQ(server_->RequestCount("/from/proxied"), 1);
}

TEST_F(DownloadTest, FromGoesDirectToHostsOnTheBypassList) {
    server_->SetRoute("/from/bypassed", Route(200, "<UPDATEARRAY/>"));
    ProxySettings settings;
    settings.proxy = L"127.0.0.1:1";
    // Entries are separated by semicolons and may hold a wildcard; the second one covers the
    // loopback address of the server.
    settings.bypass = L"localhost;127.0.0.*";
    settings.inUse = true;
    std::atomic<bool> stop{false};

    EXPECT_EQ(From(server_->Url("/from/bypassed"), &settings, stop, HttpTimeouts{}), Bytes("<UPDATEARRAY/>"));
    // The proxy is as dead as in the test above, so a first attempt without a failed send must
    // have gone direct, not been rescued by the retry.
    EXPECT_FALSE(Logged(L"HTTP send request failed")) << LogText();
}

TEST_F(DownloadTest, FromGivesUpOnAServerThatFallsSilentForTheReceiveTimeOut) {
    HttpsTestRoute stalled = Route(200, std::string(8 * 1024, 't'), "slow");
    stalled.chunkDelayMs = 5000;  // one chunk, then a long silence
    server_->SetRoute("/from/stalled", stalled);
    std::atomic<bool> stop{false};
    HttpTimeouts timeouts;
    // Far shorter than the 5000 ms pause between chunks, so the time-out strikes while the body is
    // being read, after a good head.
    timeouts.receive = 100;

    EXPECT_TRUE(From(server_->Url("/from/stalled"), nullptr, stop, timeouts).empty());
    EXPECT_TRUE(Logged(L"Read data failed (12002)")) << LogText();
}

}  // namespace
}  // namespace XMLUpdater::v3::testing
