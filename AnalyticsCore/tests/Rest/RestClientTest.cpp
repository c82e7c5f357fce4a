#include "AnalyticsCore/Http/HttpTransaction.h"
#include "AnalyticsCore/Rest/CRESTfulClient.h"
#include "AnalyticsCore/tests/Support/AnalyticsCollector.h"
#include "AnalyticsCore/tests/Support/AnalyticsTestLog.h"
#include "XmlUpdater/tests/Support/HttpsTestServer.h"
#include "XmlUpdater/tests/Support/TestCertificates.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <stdexcept>

namespace rest_client_test {
namespace {

using AnalyticsCore::testing::AnalyticsCollector;
using Orlix::Analytics::CRESTfulClient;
using XMLUpdater::v3::testing::HttpsTestServer;
using XMLUpdater::v3::testing::RouteWithBody;
using XMLUpdater::v3::testing::TestCertificateAuthority;

// The real transaction, counting the steps the retry rule is about.
class CountingTransaction : public Orlix::HttpTransaction {
public:
    bool SendRequest(const void* data, std::uint32_t length) override {
        ++sends;
        return HttpTransaction::SendRequest(data, length);
    }
    void CloseConnection() override {
        ++closedConnections;
        HttpTransaction::CloseConnection();
    }
    int sends = 0;
    int closedConnections = 0;
};

struct Result {
    std::string result;
    std::string statusCode;
    std::string header;
    std::string body;
};

Result ParseResult(const std::wstring& json) {
    rapidjson::Document document;
    const std::string text = platform::WideToUtf8(json);
    document.Parse(text.c_str());
    EXPECT_TRUE(document.IsObject()) << text;
    Result result;
    if (!document.IsObject()) return result;
    result.result = document["result"].GetString();
    result.statusCode = document["statusCode"].GetString();
    result.header = document["header"].GetString();
    result.body = document["body"].GetString();
    return result;
}

class RestClient : public ::testing::Test {
protected:
    // A client with an agent name and a counting transaction.
    CountingTransaction& Prepare() {
        client_.SetAgentName(L"analytics-test");
        auto transaction = std::make_unique<CountingTransaction>();
        CountingTransaction& counting = *transaction;
        std::unique_ptr<Orlix::HttpTransaction> owned = std::move(transaction);
        EXPECT_TRUE(client_.Sender().SetTransaction(owned));
        return counting;
    }

    AnalyticsCore::testing::AnalyticsTestLog log_;
    AnalyticsCollector collector_{log_.Root().Path() / "collector"};
    CRESTfulClient client_;
};

TEST_F(RestClient, ConnectWithoutAgentNameIsAScriptError) {
    EXPECT_THROW(
        {
            try {
                client_.Connect(collector_.Url("/x"));
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Failed to connect to url");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_TRUE(log_.Has("User agent name was not set. Will not connect")) << log_.Dump();
}

struct VerbCase {
    const char* name;
    std::vector<std::wstring> modes;
    const char* method;
};

class RestVerb : public RestClient, public ::testing::WithParamInterface<VerbCase> {};

TEST_P(RestVerb, IsUpperCasedAndAnEmptyOneKeepsThePrevious) {
    Prepare();
    for (const auto& mode : GetParam().modes) client_.SetHttpMode(mode);
    client_.Connect(collector_.Url("/verb"));
    EXPECT_EQ(ParseResult(client_.SendRequest(L"")).result, "1");
    const auto requests = collector_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, GetParam().method);
}

INSTANTIATE_TEST_SUITE_P(Verbs, RestVerb,
                         ::testing::Values(VerbCase{"Default", {}, "GET"}, VerbCase{"LowerPost", {L"post"}, "POST"},
                                           VerbCase{"EmptyKeeps", {L"put", L""}, "PUT"},
                                           VerbCase{"Delete", {L"Delete"}, "DELETE"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestClient, JsonRequestAndItsResult) {
    collector_.SetControl(R"({"status": 202, "headers": {"X-Reply": "r"}, "body": "accepted \u00e9"})");
    Prepare();
    client_.SetHttpMode(L"post");
    client_.SetRequestHeaders(L"X-A: 1\r\nContent-Type: application/json");
    client_.SetCredentials(L"user", L"pw");
    client_.Connect(collector_.Url("/json?k=v"));
    const Result result = ParseResult(client_.SendRequest(L"{\"v\":\"\u00e9\"}"));
    EXPECT_EQ(result.result, "1");
    EXPECT_EQ(result.statusCode, "202");
    EXPECT_EQ(result.header.rfind("HTTP/1.1 202", 0), 0u) << result.header;
    EXPECT_NE(result.header.find("X-Reply: r\r\n"), std::string::npos);
    EXPECT_EQ(result.body, "accepted \xc3\xa9");
    const auto requests = collector_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/json?k=v");
    EXPECT_EQ(std::string(requests[0].body.begin(), requests[0].body.end()), "{\"v\":\"\xc3\xa9\"}");
    EXPECT_EQ(requests[0].Header("X-A"), "1");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].Header("Authorization"), "Basic dXNlcjpwdw==");
    EXPECT_EQ(requests[0].Header("Schema-Version"), "<missing>");

    // An empty block removes the headers; one empty credential keeps the earlier ones.
    client_.SetRequestHeaders(L"");
    client_.SetCredentials(L"other", L"");
    client_.SendRequest(L"");
    const auto later = collector_.Requests();
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[1].Header("X-A"), "<missing>");
    EXPECT_EQ(later[1].Header("Authorization"), "Basic dXNlcjpwdw==");
    EXPECT_EQ(collector_.Connections(), 1);
    EXPECT_TRUE(log_.Has("Invalid (empty) credentials; both username and password must be provided"));
}

TEST_F(RestClient, EscapesInThePathAndQueryReachTheServerAsWritten) {
    Prepare();
    client_.Connect(collector_.Url("/enc%2Fpath a?q=a%26b&r=%C3%A9"));
    EXPECT_EQ(ParseResult(client_.SendRequest(L"")).result, "1");
    const auto requests = collector_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/enc%2Fpath%20a?q=a%26b&r=%C3%A9");
}

TEST_F(RestClient, AvroModeSendsTheSchemaVersionAndAnEncodedRecord) {
    Prepare();
    client_.SetHttpMode(L"POST");
    client_.SetContentFormat(L"AVRO", L"prod", L"12");
    EXPECT_TRUE(client_.Sender().AvroMode());
    EXPECT_EQ(client_.Sender().ContentSchemaId(), 12);
    client_.SetRequestHeaders(L"Schema-Version: 3\r\nX-K: v");
    client_.Connect(collector_.Url("/avro"));
    const Result result =
        ParseResult(client_.SendRequest(L"{\"event_id\":\"e-1\",\"additional_attributes\":{\"k\":\"v\"}}"));
    EXPECT_EQ(result.result, "1");
    const auto requests = collector_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Schema-Version"), "7");
    EXPECT_EQ(requests[0].HeaderCount("Schema-Version"), 1);
    EXPECT_EQ(requests[0].Header("X-K"), "v");
    EXPECT_EQ(requests[0].avroError, "");
    rapidjson::Document decoded;
    decoded.Parse(requests[0].decoded.c_str());
    ASSERT_TRUE(decoded.IsObject()) << requests[0].decoded;
    EXPECT_EQ(decoded["schema_id"].GetInt(), 100810);
    EXPECT_STREQ(decoded["records"][0]["event_id"].GetString(), "e-1");
    EXPECT_STREQ(decoded["records"][0]["environment"].GetString(), "prod");
    EXPECT_STREQ(decoded["records"][0]["additional_attributes"]["k"].GetString(), "v");
    EXPECT_TRUE(log_.Has("Avro mode ENABLED (environment=prod, content_schemaId=12")) << log_.Dump();
}

TEST_F(RestClient, AvroBodyThatIsNoObjectFailsTheSendWithoutTraffic) {
    Prepare();
    client_.SetContentFormat(L"avro", L"", L"");
    client_.Connect(collector_.Url("/avro"));
    EXPECT_EQ(ParseResult(client_.SendRequest(L"[1, 2]")).result, "0");
    EXPECT_TRUE(collector_.Requests().empty());
    EXPECT_TRUE(log_.Has("Failed to Avro-serialize request body")) << log_.Dump();
}

TEST_F(RestClient, JsonFormatTurnsAvroOffAndDefaultsTheEnvironment) {
    client_.SetContentFormat(L"avro", L"stg", L"1");
    client_.SetContentFormat(L"json", L"", L"x");
    EXPECT_FALSE(client_.Sender().AvroMode());
    EXPECT_EQ(client_.Sender().Environment(), L"qa");
    EXPECT_EQ(client_.Sender().ContentSchemaId(), 0);
}

TEST(RestSchemaId, ReadsLikeADecimalConversion) {
    EXPECT_EQ(CRESTfulClient::ParseSchemaId(L"  -42abc"), -42);
    EXPECT_EQ(CRESTfulClient::ParseSchemaId(L"+7"), 7);
    EXPECT_EQ(CRESTfulClient::ParseSchemaId(L"x"), 0);
    EXPECT_EQ(CRESTfulClient::ParseSchemaId(L""), 0);
    EXPECT_EQ(CRESTfulClient::ParseSchemaId(L"99999999999"), 0);
    EXPECT_EQ(CRESTfulClient::ParseSchemaId(L"2147483647"), 2147483647);
}

TEST_F(RestClient, SendWithoutConnectionIsAFailedResultWithoutTraffic) {
    EXPECT_EQ(ParseResult(client_.SendRequest(L"{}")).result, "0");
    Prepare();
    client_.Connect(collector_.Url("/x"));
    client_.Disconnect();
    const Result result = ParseResult(client_.SendRequest(L"{}"));
    EXPECT_EQ(result.result, "0");
    EXPECT_EQ(result.statusCode, "0");
    EXPECT_EQ(collector_.Connections(), 0);
}

TEST_F(RestClient, RefusedConnectionIsReconnectedAndTriedOnceMore) {
    CountingTransaction& transaction = Prepare();
    client_.Connect(L"https://127.0.0.1:1/nothing");
    EXPECT_EQ(ParseResult(client_.SendRequest(L"{}")).result, "0");
    EXPECT_EQ(transaction.sends, 2);
    EXPECT_EQ(transaction.closedConnections, 1);
    EXPECT_EQ(log_.Count("Error: 12029"), 2) << log_.Dump();
}

// A handshake the peer cut is a cut connection, tried anew on a fresh one, as a refused connection is.
TEST_F(RestClient, AHandshakeThePeerCutIsReconnectedAndTriedOnceMore) {
    collector_.SetControl(R"({"mode": "drop_before_tls"})");
    CountingTransaction& transaction = Prepare();
    client_.Connect(collector_.Url("/tls"));
    EXPECT_EQ(ParseResult(client_.SendRequest(L"{}")).result, "0");
    EXPECT_EQ(transaction.sends, 2);
    EXPECT_EQ(transaction.closedConnections, 1);
    EXPECT_EQ(collector_.Connections(), 2);
    EXPECT_EQ(log_.Count("Error: 12030"), 2) << log_.Dump();
}

TEST_F(RestClient, OtherSendFailureIsTriedOnceMoreWithoutReconnecting) {
    TestCertificateAuthority stranger("Stranger CA");
    HttpsTestServer untrusted(log_.Root().Path() / "untrusted", stranger);
    untrusted.SetRoute("/tls", RouteWithBody("ok"));
    CountingTransaction& transaction = Prepare();
    client_.Connect(L"https://127.0.0.1:" + std::to_wstring(untrusted.Port()) + L"/tls");
    EXPECT_EQ(ParseResult(client_.SendRequest(L"{}")).result, "0");
    EXPECT_EQ(transaction.sends, 2);
    EXPECT_EQ(transaction.closedConnections, 0);
    EXPECT_EQ(log_.Count("Error: 12175"), 2) << log_.Dump();
    EXPECT_EQ(untrusted.RequestCount("/tls"), 0);
}

TEST_F(RestClient, FailureAfterTheRequestWasReadIsNotSentAgain) {
    collector_.SetControl(R"({"mode": "drop_after_read"})");
    CountingTransaction& transaction = Prepare();
    client_.SetHttpMode(L"POST");
    client_.Connect(collector_.Url("/once"));
    const Result result = ParseResult(client_.SendRequest(L"{\"n\":1}"));
    EXPECT_EQ(result.result, "0");
    EXPECT_EQ(result.statusCode, "0");
    EXPECT_EQ(transaction.sends, 1);
    EXPECT_EQ(collector_.Requests().size(), 1u);
    EXPECT_TRUE(log_.Has("Failed to receive response from POST request to /once")) << log_.Dump();
}

TEST_F(RestClient, CredentialsOverPlainHttpSendNothing) {
    CountingTransaction& transaction = Prepare();
    client_.SetCredentials(L"user", L"secret");
    client_.Connect(L"http://127.0.0.1:" + std::to_wstring(collector_.Port()) + L"/plain");
    EXPECT_EQ(ParseResult(client_.SendRequest(L"{}")).result, "0");
    EXPECT_EQ(transaction.sends, 0);
    EXPECT_EQ(collector_.Connections(), 0);
    EXPECT_EQ(log_.Count("Failed to set credentials for /plain"), 2) << log_.Dump();
}

TEST_F(RestClient, UserInformationIsRedactedInLogLines) {
    Prepare();
    client_.Connect(L"https://name:pass@127.0.0.1:" + std::to_wstring(collector_.Port()) + L"/r");
    EXPECT_TRUE(log_.Has("Trying to connect the URL: https://[REDACTED]@127.0.0.1:")) << log_.Dump();
    EXPECT_FALSE(log_.Has("pass@"));
}

}  // namespace
}  // namespace rest_client_test
