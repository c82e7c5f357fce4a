#include "AnalyticsCore/Http/HttpTransaction.h"
#include "AnalyticsCore/Http/TransferAbort.h"
#include "AnalyticsCore/Http/WinHttpConstants.h"
#include "AnalyticsCore/tests/Support/AnalyticsCollector.h"
#include "AnalyticsCore/tests/Support/AnalyticsTestLog.h"
#include "platform/core/LastError.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace http_transaction_test {
namespace {

using Orlix::HttpTransaction;
namespace winhttp = Orlix::winhttp;

// The length is queried first and counts bytes, not characters, so it is divided by the size of
// wchar_t for the buffer. The extra element is zero from the vector's initialisation and ends the
// string even if the query writes no terminator.
std::wstring RawHeaders(HttpTransaction& transaction) {
    std::uint32_t bytes = 0;
    EXPECT_TRUE(transaction.QueryRawHeadersLength(&bytes));
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1);
    EXPECT_TRUE(transaction.QueryRawHeaders(buffer.data(), bytes));
    return std::wstring(buffer.data());
}

// One read is enough because a received response is already buffered whole: the available count
// covers the entire body. The string is then cut to what the read reported.
std::string Body(HttpTransaction& transaction) {
    std::uint32_t available = 0;
    EXPECT_TRUE(transaction.QueryDataAvailable(&available));
    std::string body(available, '\0');
    std::uint32_t read = 0;
    EXPECT_TRUE(transaction.ReadData(body.data(), available, &read));
    body.resize(read);
    return body;
}

// Opens session, connection and a request for `path` of the collector.
void Prepare(HttpTransaction& transaction, const AnalyticsCore::testing::AnalyticsCollector& collector,
             const wchar_t* verb, const wchar_t* path) {
    // An open session or connection is kept, since opening an occupied slot fails. After
    // CloseRequest a second call therefore adds just a new request on the same connection, which
    // the reuse test depends on.
    ASSERT_TRUE(transaction.IsSessionOpen() || transaction.Open(L"analytics-test/1", 0));
    if (!transaction.IsConnected()) {
        ASSERT_TRUE(transaction.Connect(L"127.0.0.1", collector.Port(), nullptr));
    }
    ASSERT_TRUE(transaction.OpenRequest(verb, path, nullptr, nullptr, nullptr, winhttp::kFlagSecure));
}

// Walks the slots in order and tries the wrong step at each stage. No request is sent successfully
// here, so no server is needed, and port 1 is just a value to store.
TEST(HttpTransactionSlots, EachStepNeedsTheOneBefore) {
    HttpTransaction transaction;
    EXPECT_FALSE(transaction.Connect(L"h", 443, nullptr));
    EXPECT_EQ(platform::GetLastError(), winhttp::kErrorIncorrectHandleState);
    EXPECT_FALSE(transaction.SetOption(winhttp::kOptionConnectTimeout, nullptr, 0));
    EXPECT_TRUE(transaction.Open(L"agent", 0));
    EXPECT_FALSE(transaction.Open(L"again", 0));
    EXPECT_TRUE(transaction.IsSessionOpen());
    EXPECT_FALSE(transaction.OpenRequest(L"GET", L"/", nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(transaction.GetStatusCode(), 0u);
    EXPECT_TRUE(transaction.Connect(L"127.0.0.1", 1, nullptr));
    EXPECT_FALSE(transaction.Connect(L"127.0.0.1", 2, nullptr));
    EXPECT_FALSE(transaction.SendRequest(nullptr, 0));
    // A verb may be given as a number: 9 is refused and 8 is taken as PATCH. The refused call must
    // leave the request slot free, or the next OpenRequest would fail.
    EXPECT_FALSE(transaction.OpenRequest(9u, L"/", nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(transaction.LastError(), winhttp::kErrorInvalidParameter);
    EXPECT_TRUE(transaction.OpenRequest(8u, L"/", nullptr, nullptr, nullptr, 0));
    // The slot is now occupied, so even a valid request is refused until CloseRequest.
    EXPECT_FALSE(transaction.OpenRequest(L"GET", L"/", nullptr, nullptr, nullptr, 0));
    EXPECT_FALSE(transaction.ReceiveResponse());
    std::uint32_t count = 0;
    EXPECT_FALSE(transaction.QueryDataAvailable(&count));
    EXPECT_FALSE(transaction.QueryRawHeadersLength(&count));
    // The slots are closed from the innermost outwards, and each close is checked on its own slot.
    transaction.CloseRequest();
    EXPECT_FALSE(transaction.IsRequestOpen());
    transaction.CloseConnection();
    EXPECT_FALSE(transaction.IsConnected());
    transaction.CloseSession();
    EXPECT_FALSE(transaction.IsSessionOpen());
    EXPECT_STREQ(HttpTransaction::VerbName(8), L"PATCH");
}

TEST(HttpTransactionSlots, HeaderLinesAreCheckedBeforeAnyIsAdded) {
    HttpTransaction transaction;
    ASSERT_TRUE(transaction.Open(L"agent", 0));
    ASSERT_TRUE(transaction.Connect(L"127.0.0.1", 1, nullptr));
    ASSERT_TRUE(transaction.OpenRequest(L"GET", L"/", nullptr, nullptr, nullptr, 0));
    // A length of -1 means the text is zero-terminated, as in WinHTTP. One line without a colon
    // makes the whole call fail, although the line before it is well formed.
    EXPECT_FALSE(transaction.AddRequestHeaders(L"X-Good: 1\r\nno colon here", static_cast<std::uint32_t>(-1), 0));
    EXPECT_EQ(transaction.LastError(), winhttp::kErrorInvalidParameter);
    EXPECT_FALSE(transaction.AddRequestHeaders(L"Bad Name: 1", static_cast<std::uint32_t>(-1), 0));
    // Replace without the add flag needs a header that is already there, so an absent name is an
    // error and is not quietly added.
    EXPECT_FALSE(transaction.AddRequestHeaders(L"X-Absent: 1", static_cast<std::uint32_t>(-1),
                                               winhttp::kAddReqFlagReplace));
    EXPECT_EQ(transaction.LastError(), winhttp::kErrorHeaderNotFound);
}

TEST(HttpTransactionSlots, CredentialsAreRefusedOnPlainHttp) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    HttpTransaction transaction;
    ASSERT_TRUE(transaction.Open(L"agent", 0));
    ASSERT_TRUE(transaction.Connect(L"127.0.0.1", 1, nullptr));
    // Flags of 0 leave out the secure flag, so this is a plain http request. The refusal comes
    // when the credentials are set, before any send.
    ASSERT_TRUE(transaction.OpenRequest(L"GET", L"/", nullptr, nullptr, nullptr, 0));
    EXPECT_FALSE(transaction.SetCredentials(winhttp::kAuthSchemeBasic, L"u", L"p"));
    EXPECT_EQ(transaction.LastError(), winhttp::kErrorAccessDenied);
    EXPECT_TRUE(log.Has("Basic credentials are not sent over plain http")) << log.Dump();
}

// The collector's directory lies under the log's root, so the log must be declared first. Members
// are destroyed in reverse order, which also ends the collector before the root it uses.
class HttpExchange : public ::testing::Test {
protected:
    AnalyticsCore::testing::AnalyticsTestLog log_;
    AnalyticsCore::testing::AnalyticsCollector collector_{log_.Root().Path() / "collector"};
};

TEST_F(HttpExchange, PostCarriesBodyHeadersAndCredentialsAndTheResponseIsBuffered) {
    collector_.SetControl(R"({"status": 201, "headers": {"X-Reply": "yes"}, "body": "reply body"})");
    HttpTransaction transaction;
    Prepare(transaction, collector_, L"POST", L"/collect?x=1");
    ASSERT_TRUE(transaction.AddRequestHeaders(L"X-One: a\r\nX-Two: b", static_cast<std::uint32_t>(-1), 0));
    // Coalescing joins the new value to the existing one: "a" and then "c" must arrive as the
    // single header "a, c".
    ASSERT_TRUE(transaction.AddRequestHeaders(L"X-One: c", static_cast<std::uint32_t>(-1),
                                              winhttp::kAddReqFlagCoalesceWithComma));
    // With add and replace together the old value goes: "b" becomes "d", and the count of 1
    // further down shows that no second X-Two line was sent.
    ASSERT_TRUE(transaction.AddRequestHeaders(L"X-Two: d", static_cast<std::uint32_t>(-1),
                                              winhttp::kAddReqFlagAdd | winhttp::kAddReqFlagReplace));
    ASSERT_TRUE(transaction.SetCredentials(winhttp::kAuthSchemeBasic, L"user", L"secret"));
    const std::string body = "{\"a\":1}";
    ASSERT_TRUE(transaction.SendRequest(body.data(), static_cast<std::uint32_t>(body.size())));
    ASSERT_TRUE(transaction.ReceiveResponse());
    EXPECT_EQ(transaction.GetStatusCode(), 201u);
    const std::wstring raw = RawHeaders(transaction);
    EXPECT_EQ(raw.rfind(L"HTTP/1.1 201", 0), 0u) << raw;
    EXPECT_NE(raw.find(L"X-Reply: yes\r\n"), std::wstring::npos);
    // The raw block ends with an empty line after the last header, so its final four characters
    // are two line breaks.
    EXPECT_EQ(raw.substr(raw.size() - 4), L"\r\n\r\n");
    wchar_t value[64] = {};
    // The size passed in is the buffer's capacity in bytes. The index goes in as 0 for the first
    // match and comes back as 1, ready to ask for the next one. The lower-case name shows that the
    // lookup ignores case.
    std::uint32_t bytes = sizeof value;
    std::uint32_t index = 0;
    ASSERT_TRUE(transaction.QueryHeader(L"x-reply", value, &bytes, &index));
    EXPECT_STREQ(value, L"yes");
    EXPECT_EQ(index, 1u);
    std::uint32_t length = 0;
    ASSERT_TRUE(transaction.GetContentLength(&length));
    // "reply body" is ten bytes long.
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(Body(transaction), "reply body");

    const auto requests = collector_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/collect?x=1");
    EXPECT_EQ(std::string(requests[0].body.begin(), requests[0].body.end()), body);
    EXPECT_EQ(requests[0].Header("X-One"), "a, c");
    EXPECT_EQ(requests[0].Header("X-Two"), "d");
    EXPECT_EQ(requests[0].HeaderCount("X-Two"), 1);
    EXPECT_EQ(requests[0].Header("User-Agent"), "analytics-test/1");
    EXPECT_EQ(requests[0].Header("Authorization"), "Basic dXNlcjpzZWNyZXQ=");
    // The collector answers "<missing>" for a header it did not get, so this shows that the
    // transaction adds no content type of its own.
    EXPECT_EQ(requests[0].Header("Content-Type"), "<missing>");
}

TEST_F(HttpExchange, ConnectionIsReusedUntilClosed) {
    HttpTransaction transaction;
    for (int i = 0; i < 2; ++i) {
        Prepare(transaction, collector_, L"GET", L"/again");
        ASSERT_TRUE(transaction.SendRequest(nullptr, 0));
        ASSERT_TRUE(transaction.ReceiveResponse());
        // Frees the request slot for the next round while the connection stays open. Without it
        // the second OpenRequest would be refused.
        transaction.CloseRequest();
    }
    EXPECT_EQ(collector_.Connections(), 1);
    transaction.CloseConnection();
    Prepare(transaction, collector_, HttpTransaction::VerbName(8), L"/patched");
    ASSERT_TRUE(transaction.SendRequest("x", 1));
    ASSERT_TRUE(transaction.ReceiveResponse());
    // The collector counts connections in total: one for the first two requests, and a second
    // because CloseConnection dropped the first.
    EXPECT_EQ(collector_.Connections(), 2);
    const auto requests = collector_.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].method, "PATCH");
}

TEST_F(HttpExchange, LongBodyIsCutAtTheCapAndTheStatusStays) {
    // The body is 100 bytes over the cap. Exceeding it is not a failed exchange: the receive
    // succeeds, the status stays 200, the body is cut to exactly the cap, and both the flag and
    // the log report it.
    collector_.SetControl("{\"status\": 200, \"body\": \"" + std::string(HttpTransaction::kMaximumBodySize + 100, 'z') +
                          "\"}");
    HttpTransaction transaction;
    Prepare(transaction, collector_, L"GET", L"/big");
    ASSERT_TRUE(transaction.SendRequest(nullptr, 0));
    ASSERT_TRUE(transaction.ReceiveResponse());
    EXPECT_EQ(transaction.GetStatusCode(), 200u);
    EXPECT_TRUE(transaction.BodyWasCut());
    const std::string body = Body(transaction);
    EXPECT_EQ(body.size(), HttpTransaction::kMaximumBodySize);
    EXPECT_TRUE(log_.Has("longer than 1048576 bytes")) << log_.Dump();
}

struct FailureCase {
    const char* name;
    const char* control;
    bool sendFails;  // else the receive fails
    std::uint32_t error;
};

class HttpFailure : public HttpExchange, public ::testing::WithParamInterface<FailureCase> {};

// The receive is tried just when the send passed, so a row fixes both the failing step and its
// error.
TEST_P(HttpFailure, FailsAtTheStepWhereItHappened) {
    collector_.SetControl(GetParam().control);
    HttpTransaction transaction;
    Prepare(transaction, collector_, L"POST", L"/fail");
    const bool sent = transaction.SendRequest("body", 4);
    EXPECT_EQ(sent, !GetParam().sendFails);
    if (sent) {
        EXPECT_FALSE(transaction.ReceiveResponse());
    }
    EXPECT_EQ(transaction.LastError(), GetParam().error);
    // The error is kept in two places, the transaction and the platform's last error, and they
    // must agree. Nothing may run in between that could overwrite the latter.
    EXPECT_EQ(platform::GetLastError(), GetParam().error);
}

// A connection dropped before the TLS handshake fails the send, since the send is what connects.
// Once the server has read the request the send counts as passed, so a dropped or truncated reply
// shows up in the receive. The error is 12030 in all three rows.
INSTANTIATE_TEST_SUITE_P(
    Modes, HttpFailure,
    ::testing::Values(FailureCase{"DropBeforeTls", R"({"mode": "drop_before_tls"})", true, 12030},
                      FailureCase{"DropAfterRead", R"({"mode": "drop_after_read"})", false, 12030},
                      FailureCase{"Truncated", R"({"mode": "truncate", "body": "abc"})", false, 12030}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpTransactionRefused, NothingListeningFailsTheSendWithCannotConnect) {
    HttpTransaction transaction;
    ASSERT_TRUE(transaction.Open(L"agent", 0));
    // Connect succeeds although nobody listens: it stores the host and port, and the network is
    // first touched by SendRequest.
    ASSERT_TRUE(transaction.Connect(L"127.0.0.1", 1, nullptr));
    ASSERT_TRUE(transaction.OpenRequest(L"GET", L"/", nullptr, nullptr, nullptr, winhttp::kFlagSecure));
    EXPECT_FALSE(transaction.SendRequest(nullptr, 0));
    EXPECT_EQ(transaction.LastError(), winhttp::kErrorCannotConnect);
}

}  // namespace
}  // namespace http_transaction_test

namespace http_transaction_test {
namespace {

TEST(CollectorCounting, RecordsOnlyMethodPathAndLength) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    // The second argument puts the collector in its counting mode. The request carries a header
    // and five body bytes, yet the record keeps neither and leaves the decoding fields empty,
    // while the method and path are still there.
    AnalyticsCore::testing::AnalyticsCollector collector(log.Root().Path() / "counting", true);
    collector.SetControl(R"({"status": 204})");
    HttpTransaction transaction;
    Prepare(transaction, collector, L"PUT", L"/count");
    ASSERT_TRUE(transaction.AddRequestHeaders(L"Schema-Version: 7", static_cast<std::uint32_t>(-1), 0));
    ASSERT_TRUE(transaction.SendRequest("12345", 5));
    ASSERT_TRUE(transaction.ReceiveResponse());
    EXPECT_EQ(transaction.GetStatusCode(), 204u);
    const auto requests = collector.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].path, "/count");
    EXPECT_TRUE(requests[0].headers.empty());
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_EQ(requests[0].decoded, "");
    EXPECT_EQ(requests[0].avroError, "");
}

}  // namespace
}  // namespace http_transaction_test

namespace http_transaction_test {
namespace {

struct OptionCase {
    const char* name;
    std::uint32_t option;
    std::uint32_t length;
    bool accepted;
    std::uint32_t error;
};

class TransactionOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(TransactionOption, OnlyTheFourTimeOutsAreTaken) {
    HttpTransaction transaction;
    ASSERT_TRUE(transaction.Open(L"agent", 0));
    // The value is 64 bits wide so that the row with a length of 8 still points at enough memory.
    // The rows of length 4 use its first four bytes.
    const std::uint64_t value = 5000;
    EXPECT_EQ(transaction.SetOption(GetParam().option, &value, GetParam().length), GetParam().accepted);
    if (!GetParam().accepted) {
        EXPECT_EQ(transaction.LastError(), GetParam().error);
    }
}

// The two refusals differ: option 31 is not known at all, while a known time-out with 8 bytes in
// place of 4 is an invalid parameter.
INSTANTIATE_TEST_SUITE_P(
    Options, TransactionOption,
    ::testing::Values(OptionCase{"Resolve", winhttp::kOptionResolveTimeout, 4, true, 0},
                      OptionCase{"Connect", winhttp::kOptionConnectTimeout, 4, true, 0},
                      OptionCase{"Send", winhttp::kOptionSendTimeout, 4, true, 0},
                      OptionCase{"Receive", winhttp::kOptionReceiveTimeout, 4, true, 0},
                      OptionCase{"Unknown", 31, 4, false, winhttp::kErrorInvalidOption},
                      OptionCase{"WrongLength", winhttp::kOptionConnectTimeout, 8, false,
                                 winhttp::kErrorInvalidParameter}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace http_transaction_test

namespace http_transaction_test {
namespace {

TEST_F(HttpExchange, RequestForAWholeUrlConnectsToItsHost) {
    HttpTransaction transaction;
    ASSERT_TRUE(transaction.Open(L"agent", 0));
    const std::wstring url = collector_.Url("/whole?x=%41");
    // No Connect call comes first: the host and port are taken from the address, and the
    // connection slot is filled on the way. Verb number 1 is POST. The escape %41 must reach the
    // server as written, not turned into a letter.
    ASSERT_TRUE(transaction.OpenRequestForUrl(1u, url.c_str()));
    EXPECT_TRUE(transaction.IsConnected());
    ASSERT_TRUE(transaction.SendRequest("b", 1));
    ASSERT_TRUE(transaction.ReceiveResponse());
    const auto requests = collector_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/whole?x=%41");

    // Needs a transaction with just a session, as the first one still has its connection and
    // request open. A well-formed address with another scheme and a text that is no address give
    // different errors.
    HttpTransaction other;
    ASSERT_TRUE(other.Open(L"agent", 0));
    EXPECT_FALSE(other.OpenRequestForUrl(L"GET", L"ftp://127.0.0.1/x"));
    EXPECT_EQ(other.LastError(), winhttp::kErrorUnrecognizedScheme);
    EXPECT_FALSE(other.OpenRequestForUrl(L"GET", L"not a url"));
    EXPECT_EQ(other.LastError(), winhttp::kErrorInvalidUrl);
}

}  // namespace
}  // namespace http_transaction_test

namespace http_transaction_test {
namespace {

TEST(HttpTransactionRefused, ReservedInvalidHostFailsTheSendAsUnresolvedWithoutReachingTheNetwork) {
    HttpTransaction transaction;
    ASSERT_TRUE(transaction.Open(L"agent", 0));
    // The top-level name "invalid" is reserved and never resolves. Connect still accepts it, so
    // the failure belongs to the send, and the receive after a failed send must fail too.
    ASSERT_TRUE(transaction.Connect(L"events.content.invalid", 443, nullptr));
    ASSERT_TRUE(transaction.OpenRequest(L"POST", L"/", nullptr, nullptr, nullptr, winhttp::kFlagSecure));
    const char body[] = "x";
    EXPECT_FALSE(transaction.SendRequest(body, 1));
    EXPECT_EQ(transaction.LastError(), 12007u);
    EXPECT_FALSE(transaction.ReceiveResponse());
}

}  // namespace
}  // namespace http_transaction_test

namespace http_transaction_test {
namespace {

using Orlix::Analytics::TransferAbort;

class HttpAbort : public HttpExchange {
protected:
    // The abort is static and outlives the test. TearDown also runs after a failed assertion, so a
    // raised abort cannot reach the tests that follow.
    void TearDown() override { TransferAbort::Lower(); }
};

TEST_F(HttpAbort, RaisedAbortEndsATransferWaitingForItsAnswer) {
    collector_.SetControl(R"({"delay_ms": 600000})");
    HttpTransaction transaction;
    Prepare(transaction, collector_, L"POST", L"/held");
    bool sent = true;
    std::uint32_t error = 0;
    // The send blocks while the answer is held, so it needs its own thread. The results are plain
    // variables, which is sound because the test reads them after join.
    std::thread sender([&] {
        const char body[] = "x";
        sent = transaction.SendRequest(body, 1);
        error = transaction.LastError();
    });
    // The collector holds its answer; the abort is raised once it has the request.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (collector_.Requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(collector_.Requests().size(), 1u);
    // The answer is held for 600000 ms, ten minutes, so it is the abort that ends the send.
    // Raising it before the request arrived would test the early refusal covered by the next test.
    TransferAbort::Raise();
    sender.join();
    EXPECT_FALSE(sent);
    EXPECT_EQ(error, 12017u);
}

TEST_F(HttpAbort, RaisedAbortFailsANewExchangeBeforeItConnects) {
    TransferAbort::Raise();
    HttpTransaction transaction;
    Prepare(transaction, collector_, L"GET", L"/");
    EXPECT_FALSE(transaction.SendRequest(nullptr, 0));
    EXPECT_EQ(transaction.LastError(), 12017u);
    // A raised abort stays in force for later exchanges, and the count of 0 shows that it is
    // checked before connecting.
    EXPECT_EQ(collector_.Connections(), 0);
}

}  // namespace
}  // namespace http_transaction_test
