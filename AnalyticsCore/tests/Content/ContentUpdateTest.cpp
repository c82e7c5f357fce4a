/*
 * Runs the content updater against the real update engine, first without a server and then with
 * scripts fetched from a local HTTPS server. Initialize stores the URL and settings as engine
 * variables, Update fetches and runs the script, and Get reads back what its commands set, which
 * shows whether they ran. The installed logger and the engine stop are shared by the whole
 * process, so tests that change them must put them back.
 */
#include "AnalyticsCore/Content/CContentUpdate.h"
#include "AnalyticsCore/Content/CUpdateWrapper.h"
#include "AnalyticsCore/Http/TransferAbort.h"
#include "AnalyticsCore/tests/Support/AnalyticsTestLog.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/tests/Support/HttpsTestServer.h"
#include "XmlUpdater/tests/Support/TestCertificates.h"
#include "platform/text/TextEncoding.h"
#include "tools/scriptsign/ScriptSigner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace content_update_test {
namespace {

namespace fs = std::filesystem;
using Orlix::Analytics::CContentUpdate;
using RealWrapper = Orlix::Analytics::internal::CUpdateWrapper<XMLUpdater::v3::CUpdater>;

std::wstring Wide(const fs::path& path) { return platform::Utf8ToWide(path.string()); }

// The real engine, except that the proxy lookup fails.
class ProxyLookupFails : public Orlix::Analytics::internal::IUpdateWrapper {
public:
    bool Initialize(std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender> sender, bool verify,
                    std::shared_ptr<XMLUpdater::v3::IXmlUpdaterLogger> logger) override {
        // Counted before the call is forwarded, so a failed attempt would count too.
        ++initializations;
        return real.Initialize(std::move(sender), verify, std::move(logger));
    }
    bool ExecuteUpdate(const std::uint8_t* bytes, std::size_t count, std::int32_t& exitCode) override {
        return real.ExecuteUpdate(bytes, count, exitCode);
    }
    bool Update(const std::wstring& url, std::int32_t& result) override { return real.Update(url, result); }
    bool RegisterSubstitution(const wchar_t* name, XMLUpdater::v3::SubstitutionFactory factory) override {
        return real.RegisterSubstitution(name, factory);
    }
    bool RegisterCommand(const wchar_t* name, XMLUpdater::v3::CommandFactory factory) override {
        return real.RegisterCommand(name, factory);
    }
    bool SetVariable(const std::wstring& name, const std::wstring& value) override {
        return real.SetVariable(name, value);
    }
    bool GetVariable(const std::wstring& name, std::wstring& value) override { return real.GetVariable(name, value); }
    bool SetProxySettings(const XMLUpdater::v3::CurrentUserProxyConfig& config) override {
        return real.SetProxySettings(config);
    }
    // Leaves the configuration untouched and reports failure, which sends Initialize down its path
    // without a proxy.
    bool FillProxyDataForUrl(const std::wstring&, XMLUpdater::v3::CurrentUserProxyConfig&) override { return false; }

    RealWrapper real;
    int initializations = 0;
};

// A logger that keeps nothing: only its identity matters.
class MarkerLogger : public XMLUpdater::v3::IXmlUpdaterLogger {
public:
    void Log(int, const std::wstring&, int, const std::wstring&) override {}
};

// Nothing calls Initialize here. Get on an unset name gives an empty text instead of failing, and
// Update stops because no URL was stored.
TEST(ContentUpdate, GetAndUpdateOnAFreshEngineInitialiseItFirst) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    CContentUpdate update;
    EXPECT_EQ(update.Get(L"never-set"), L"");
    EXPECT_FALSE(update.Update());
    EXPECT_TRUE(log.Has("MAIN_XML URL is not set")) << log.Dump();
}

// A failing proxy lookup must not make Initialize fail. The second call overwrites the variables
// and looks up the proxy again, hence the log counts of 2, but the engine itself is initialised
// once.
TEST(ContentUpdate, InitializeSetsTheThreeVariablesAndInitialisesOnce) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    // The test keeps its own reference to the wrapper so that it can read the counter while the
    // updater uses the same object.
    auto wrapper = std::make_shared<ProxyLookupFails>();
    CContentUpdate update(wrapper);
    EXPECT_TRUE(update.Initialize(L"", L"https://example.test/main.xml", true));
    EXPECT_EQ(update.Get(L"."), L"");
    EXPECT_EQ(update.Get(L"MAIN_XML"), L"https://example.test/main.xml");
    EXPECT_EQ(update.Get(L"SELF_UPDATE_ALLOWED"), L"TRUE");
    EXPECT_TRUE(update.Initialize(L"/x", L"https://example.test/other.xml", false));
    EXPECT_EQ(update.Get(L"SELF_UPDATE_ALLOWED"), L"FALSE");
    EXPECT_EQ(update.Get(L"."), L"/x");
    EXPECT_EQ(wrapper->initializations, 1);
    EXPECT_EQ(log.Count("Failed to get data for specific url."), 2) << log.Dump();
    EXPECT_EQ(log.Count("Failed to check and setup proxy, trying to continue without proxy setup."), 2);
}

TEST(ContentUpdate, SetThrowsOnlyWhenTheEngineCannotStart) {
    CContentUpdate update;
    update.Set(L"name", L"value");
    EXPECT_EQ(update.Get(L"name"), L"value");
    // A null wrapper by itself must not make Set throw.
    CContentUpdate without(nullptr);
    EXPECT_NO_THROW(without.Set(L"a", L"b"));
}

TEST(ContentUpdate, TheLoggerInForceStays) {
    auto marker = std::make_shared<MarkerLogger>();
    // The installed logger is process-wide, so the former one is saved here and put back at the
    // end. The checks between are EXPECT, not ASSERT, so that a failure does not skip the
    // restoring.
    const auto previous = XMLUpdater::v3::InstalledLogger();
    XMLUpdater::v3::InstallLogger(marker);
    CContentUpdate update;
    EXPECT_TRUE(update.EnsureInitialized());
    EXPECT_EQ(XMLUpdater::v3::InstalledLogger(), marker);
    XMLUpdater::v3::InstallLogger(previous);
}

class SignedContentUpdate : public ::testing::Test {
protected:
    // Runs before each test. A failed key load ends the setup and skips the test body. The
    // authority must be registered before an update connects, or the engine would have no reason
    // to accept the local server's certificate.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(signer_.LoadPrivateKey(QDX_SCRIPT_SIGNING_KEY, error)) << error;
        authority_.WriteCertificate(root_.Path() / "authority.pem");
        XMLUpdater::v3::testing::TrustCertificateAuthority(root_.Path() / "authority.pem");
        fs::create_directories(root_.Path() / "content");
        // The temporary stream is destroyed at the end of the statement, so the file is complete
        // before a script reads it.
        std::ofstream(root_.Path() / "content" / "engine.js", std::ios::binary) << "// $FileVersion=1.3.238.0 \n";
    }

    std::string Script(const std::string& commands) {
        const std::string content =
            "<UPDATEARRAY><UPDATE><UPDATECOMMANDS>" + commands + "</UPDATECOMMANDS></UPDATE></UPDATEARRAY>";
        std::string error;
        std::string signedText = signer_.Sign(content, error);
        // EXPECT is used because ASSERT needs a function returning void. On failure the test goes
        // on with an empty script.
        EXPECT_FALSE(signedText.empty()) << error;
        return signedText;
    }

    // Declaration order matters: root_ refers into log_, and server_ is built from root_ and
    // authority_. Destruction runs in reverse, so the server goes first.
    AnalyticsCore::testing::AnalyticsTestLog log_;
    const platform::testing::TestMachineRoot& root_ = log_.Root();
    XMLUpdater::v3::testing::TestCertificateAuthority authority_{"Content Test Authority"};
    XMLUpdater::v3::testing::HttpsTestServer server_{root_.Path() / "server", authority_};
    scriptsign::ScriptSigner signer_;
};

// The bracketed expressions are expanded when the script runs, not here. The version comes from
// the line written in SetUp, without its trailing blank, and an MD5 of 16 bytes gives 32 hex
// digits.
TEST_F(SignedContentUpdate, RunsTheServedScriptWithTxtVerAndHash) {
    const std::string file = (root_.Path() / "content" / "engine.js").string();
    XMLUpdater::v3::testing::HttpsTestRoute route;
    route.body = Script("<SETVAR Key=\"ver\" Value=\"[TXTVER:" + file + "]\"/><SETVAR Key=\"md5\" Value=\"[HASH:MD5@" +
                        file + "]\"/>");
    server_.SetRoute("/content/main.xml", route);
    CContentUpdate update;
    ASSERT_TRUE(update.Initialize(Wide(root_.Path() / "content"), server_.Url("/content/main.xml"), false));
    EXPECT_TRUE(update.Update());
    EXPECT_EQ(update.Get(L"ver"), L"1.3.238.0");
    EXPECT_EQ(update.Get(L"md5").size(), 32u);
    EXPECT_NE(update.Get(L"md5"), L"!UNKNOWN");
}

// The server and the command form match the signed tests; only the signature is absent. The empty
// "ran" shows that the command had no effect, not merely that Update returned false.
TEST_F(SignedContentUpdate, AnUnsignedScriptDoesNotRun) {
    XMLUpdater::v3::testing::HttpsTestRoute route;
    route.body = "<UPDATEARRAY><UPDATE><UPDATECOMMANDS><SETVAR Key=\"ran\" Value=\"yes\"/></UPDATECOMMANDS></UPDATE>"
                 "</UPDATEARRAY>";
    server_.SetRoute("/content/unsigned.xml", route);
    CContentUpdate update;
    ASSERT_TRUE(update.Initialize(L"", server_.Url("/content/unsigned.xml"), false));
    EXPECT_FALSE(update.Update());
    EXPECT_EQ(update.Get(L"ran"), L"");
    EXPECT_TRUE(log_.Has("Failed to Update. Error code: 0")) << log_.Dump();
}

// A stop raised before Update keeps the script from running. After it is lowered, the same object
// runs without a new Initialize, so the refusal leaves its variables intact.
TEST_F(SignedContentUpdate, ARaisedEngineStopKeepsTheRunFromStartingAndLoweredItRunsAgain) {
    XMLUpdater::v3::testing::HttpsTestRoute route;
    route.body = Script("<SETVAR Key=\"ran\" Value=\"yes\"/>");
    server_.SetRoute("/content/stop.xml", route);
    CContentUpdate update;
    ASSERT_TRUE(update.Initialize(L"", server_.Url("/content/stop.xml"), false));
    Orlix::Analytics::TransferAbort::Raise();
    EXPECT_FALSE(update.Update());
    // Lowered before the remaining checks, since the stop is static state and would also hold back
    // updates in later tests.
    Orlix::Analytics::TransferAbort::Lower();
    EXPECT_EQ(update.Get(L"ran"), L"");
    EXPECT_TRUE(log_.Has("Content update not started: the engine is stopping")) << log_.Dump();
    EXPECT_TRUE(update.Update());
    EXPECT_EQ(update.Get(L"ran"), L"yes");
}

}  // namespace
}  // namespace content_update_test
