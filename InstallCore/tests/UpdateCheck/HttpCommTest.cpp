/*
 * Exercises HttpComm mostly against a local test server, covering accepted locations, the mapping
 * of server replies to results, requests refused locally and repeated sends. A connection is set
 * up first, and then SendReceive reports through its return value and three output arguments. The
 * server's request counts supply the second half of the evidence, since they tell a request
 * refused before sending from one that failed after reaching the server.
 */
#include "InstallCore/src/UpdateCheck/HttpComm.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "XmlUpdater/tests/Support/HttpsTestServer.h"
#include "XmlUpdater/tests/Support/TestCertificates.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using InstallCore::HttpComm;
using XMLUpdater::v3::testing::HttpsTestRoute;
using XMLUpdater::v3::testing::HttpsTestServer;
using XMLUpdater::v3::testing::TestCertificateAuthority;

// A single header line with its line ending, which SendReceive accepts; two lines in one string
// are refused, as a later test checks.
constexpr const wchar_t* kHeaders = L"Content-type: text/xml\r\n";

// Starts an HTTPS server with a certificate authority of its own and makes that authority trusted
// before each test body runs. Without that step the exchanges would fail as they do in the
// untrusted server test.
class HttpCommTest : public ::testing::Test {
protected:
    void SetUp() override {
        authority_.WriteCertificate(machine_.Path() / "ca.pem");
        XMLUpdater::v3::testing::TrustCertificateAuthority(machine_.Path() / "ca.pem");
    }

    std::wstring Base() const { return L"https://127.0.0.1:" + std::to_wstring(server_.Port()) + L"/"; }

    // Declaration order matters: `server_` is built from `machine_` and `authority_`, so both must
    // come before it. They are also destroyed after it.
    platform::testing::TestMachineRoot machine_;
    TestCertificateAuthority authority_{"Channel test authority"};
    HttpsTestServer server_{machine_.Path() / "server", authority_};
};

// One server behaviour and its expected result. `error` is compared in every row, but `status` and
// `reply` only when `succeeds` is true; a failing row must give status 0 whatever is written here.
struct ReplyCase {
    const char* name;
    HttpsTestRoute route;
    bool succeeds;
    std::uint32_t status;
    std::wstring reply;
    std::uint32_t error;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of its raw bytes.
void PrintTo(const ReplyCase& row, std::ostream* out) { *out << row.name; }

HttpsTestRoute Route(int status, std::string body, std::string mode = "normal") {
    HttpsTestRoute route;
    route.status = status;
    route.body = std::move(body);
    route.mode = std::move(mode);
    return route;
}

// The fixture already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would add a second Test base.
class HttpCommReplies : public HttpCommTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(HttpCommReplies, AreReadWholeOrNotAtAll) {
    const ReplyCase& row = GetParam();
    // The base is set without a trailing slash and the target without a leading one, so this route
    // also checks that the two are joined as "/base/hearth/x".
    server_.SetRoute("/base/hearth/x", row.route);
    HttpComm comm;
    ASSERT_TRUE(comm.SetupConnection(Base() + L"base"));
    // The outputs start with values no row expects, so a result that SendReceive leaves unwritten
    // shows up as a mismatch.
    std::uint32_t status = 99;
    std::uint32_t error = 99;
    std::wstring reply = L"before";
    EXPECT_EQ(comm.SendReceive(L"GET", L"hearth/x", L"", kHeaders, status, reply, error), row.succeeds);
    EXPECT_EQ(error, row.error);
    if (row.succeeds) {
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(reply, row.reply);
    } else {
        EXPECT_EQ(status, 0u);
    }
    // Holds for the failing rows too: a dropped or truncated reply must not cause a second
    // request.
    EXPECT_EQ(server_.RequestCount("/base/hearth/x"), 1);
}

// Success means that a whole reply was read, not that the status was good, so the 404 row succeeds
// and keeps its body. The UTF-8 row passes its length, 11, explicitly because the string would
// otherwise end at the embedded NUL; the six bytes before it decode to four characters and "rest"
// is dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpCommReplies,
    ::testing::Values(ReplyCase{"Ok", Route(200, "<a/>"), true, 200, L"<a/>", 0},
                      ReplyCase{"EmptyBody", Route(200, ""), true, 200, L"", 0},
                      ReplyCase{"NotFoundKeepsItsBody", Route(404, "gone"), true, 404, L"gone", 0},
                      ReplyCase{"Utf8UpToTheFirstNul", Route(200, std::string("gr\xC3\xBC\xC3\x9F\0rest", 11)), true,
                                200, L"gr\u00fc\u00df", 0},
                      ReplyCase{"ShorterThanAnnounced", Route(200, "<a/>", "truncate"), false, 0, L"", 12030},
                      ReplyCase{"WithoutLength", Route(200, "<a/>", "chunked"), false, 0, L"", 12150},
                      ReplyCase{"Dropped", Route(200, "<a/>", "drop"), false, 0, L"", 12030}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

struct LocationCase {
    const char* name;
    std::wstring location;
    bool accepted;
};

void PrintTo(const LocationCase& row, std::ostream* out) { *out << row.name; }

// No server is started for these cases, so acceptance has to depend on the text of the location
// and not on a reachable host.
class HttpCommLocations : public ::testing::TestWithParam<LocationCase> {};

TEST_P(HttpCommLocations, AreHostNamesOrHttpsBaseUrls) {
    HttpComm comm;
    EXPECT_EQ(comm.SetupConnection(GetParam().location), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpCommLocations,
    ::testing::Values(LocationCase{"HostName", L"hearth.corvane.example", true},
                      LocationCase{"BaseUrl", L"https://127.0.0.1:8443/prefix", true},
                      LocationCase{"PlainHttp", L"http://127.0.0.1:8080/", false},
                      LocationCase{"OtherScheme", L"ftp://127.0.0.1/", false},
                      LocationCase{"HostWithPort", L"hearth.corvane.example:8443", false},
                      LocationCase{"HostWithPath", L"hearth.corvane.example/x", false},
                      LocationCase{"HostWithCredentials", L"user@hearth.corvane.example", false},
                      LocationCase{"BaseUrlWithQuery", L"https://127.0.0.1/?a=b", false},
                      LocationCase{"Empty", L"", false}),
    [](const ::testing::TestParamInfo<LocationCase>& info) { return std::string(info.param.name); });

// A service named by an http URL is refused with an error line before anything is sent, even where a plain server
// would answer.
TEST(HttpCommPlainHttp, IsRefusedWithAnErrorLineAndNothingSent) {
    InstallCore::testing::ThresholdGuard thresholds;
    InstallCore::testing::LoggedSession session;
    TestCertificateAuthority authority("Plain http test authority");
    HttpsTestServer plain(session.Root().Path() / "plain", authority, HttpsTestServer::Transport::PlainHttp);
    HttpsTestRoute route;
    route.body = "<productresponse status=\"0\"/>";
    plain.SetRoute("/x", route);
    const std::wstring location = plain.Url("/");
    HttpComm comm;
    std::uint32_t status = 0;
    std::uint32_t error = 0;
    std::wstring reply;

    EXPECT_FALSE(comm.SetupConnection(location));
    // Ignoring the failed set-up and sending anyway must fail as well, with no fallback to plain
    // http.
    EXPECT_FALSE(comm.SendReceive(L"GET", L"x", L"", kHeaders, status, reply, error));

    EXPECT_EQ(plain.RequestCount("/x"), 0);
    const std::string expected = "Refused " + platform::WideToUtf8(location) + ": only https URLs are fetched";
    bool logged = false;
    // Other events may be logged too, so the whole list is searched for one that matches in both
    // text and level.
    for (const auto& event : session.Events()) {
        logged = logged || (event.message == expected && event.level == log_level_error);
    }
    EXPECT_TRUE(logged) << expected;
}

// Takes one HttpComm through its states: unconnected, connected with unacceptable requests,
// connected with a valid one, and unusable again after a failed set-up.
TEST_F(HttpCommTest, SendsOnlyGetWithoutBodyAndOnlyWhenConnected) {
    server_.SetRoute("/x", Route(200, "ok"));
    HttpComm comm;
    std::uint32_t status = 0;
    std::uint32_t error = 0;
    std::wstring reply;
    EXPECT_FALSE(comm.SendReceive(L"GET", L"x", L"", kHeaders, status, reply, error));
    EXPECT_EQ(error, 12019u);
    ASSERT_TRUE(comm.SetupConnection(Base()));
    EXPECT_FALSE(comm.SendReceive(L"POST", L"x", L"", kHeaders, status, reply, error));
    EXPECT_EQ(error, 50u);
    EXPECT_FALSE(comm.SendReceive(L"GET", L"x", L"body", kHeaders, status, reply, error));
    EXPECT_EQ(error, 50u);
    EXPECT_FALSE(comm.SendReceive(L"GET", L"x", L"", L"X-A: 1\nX-B: 2\r\n", status, reply, error));
    EXPECT_EQ(error, 87u);
    // Still zero after four failed calls, which shows they were turned down locally. The next call
    // then succeeds on the same connection, so a refusal does not spoil it.
    EXPECT_EQ(server_.RequestCount("/x"), 0);
    EXPECT_TRUE(comm.SendReceive(L"GET", L"x", L"", kHeaders, status, reply, error));
    EXPECT_EQ(reply, L"ok");
    // A failed set-up leaves no usable connection behind.
    EXPECT_FALSE(comm.SetupConnection(L"http://127.0.0.1/"));
    EXPECT_FALSE(comm.SendReceive(L"GET", L"x", L"", kHeaders, status, reply, error));
    EXPECT_EQ(server_.RequestCount("/x"), 1);
}

// The server's "send again" answer, given a chosen number of times before the real exchange.
class ResendingComm : public HttpComm {
public:
    // `resends` is the number of leading sends that fail; later ones go to the real exchange.
    explicit ResendingComm(int resends) : resends_(resends) {}
    int sends = 0;

protected:
    Exchange Perform(const std::string& target, const std::vector<std::string>& headerLines) override {
        // Counted before the choice is made, so the real exchange is included. With `resends_` at
        // 2, sends 1 and 2 fail and send 3 reaches the server, leaving `sends` at 3.
        ++sends;
        if (sends <= resends_) {
            Exchange exchange;
            exchange.outcome = Exchange::Outcome::SendFailed;
            exchange.error = 12032;
            return exchange;
        }
        return HttpComm::Perform(target, headerLines);
    }

private:
    int resends_;
};

TEST_F(HttpCommTest, ResendIsRepeatedUpToItsCap) {
    server_.SetRoute("/x", Route(200, "ok"));
    std::uint32_t status = 0;
    std::uint32_t error = 0;
    std::wstring reply;

    ResendingComm twice(2);
    ASSERT_TRUE(twice.SetupConnection(Base()));
    EXPECT_TRUE(twice.SendReceive(L"GET", L"x", L"", kHeaders, status, reply, error));
    EXPECT_EQ(twice.sends, 3);
    EXPECT_EQ(reply, L"ok");

    // The number must be at least kMaxSends; with a smaller one the real exchange would be reached
    // and the call would succeed.
    ResendingComm always(1000);
    ASSERT_TRUE(always.SetupConnection(Base()));
    EXPECT_FALSE(always.SendReceive(L"GET", L"x", L"", kHeaders, status, reply, error));
    EXPECT_EQ(always.sends, HttpComm::kMaxSends);
    EXPECT_EQ(error, 12032u);
    // The one request came from `twice`; `always` gave up without reaching the server.
    EXPECT_EQ(server_.RequestCount("/x"), 1);
}

TEST_F(HttpCommTest, UntrustedServerIsASecureChannelFailure) {
    const TestCertificateAuthority other("Another authority");
    other.WriteCertificate(machine_.Path() / "other.pem");
    // SetUp has already trusted the server's own authority, so the test depends on this call
    // replacing that trust and not adding to it.
    XMLUpdater::v3::testing::TrustCertificateAuthority(machine_.Path() / "other.pem");
    server_.SetRoute("/x", Route(200, "ok"));
    HttpComm comm;
    // Set-up succeeds even now, because the certificate matters only once an exchange is
    // attempted.
    ASSERT_TRUE(comm.SetupConnection(Base()));
    std::uint32_t status = 0;
    std::uint32_t error = 0;
    std::wstring reply;
    EXPECT_FALSE(comm.SendReceive(L"GET", L"x", L"", kHeaders, status, reply, error));
    EXPECT_EQ(error, 12175u);
    EXPECT_EQ(server_.RequestCount("/x"), 0);
}

}  // namespace
