/*
 * Drives UpdateCheck end to end against a separate service process over TLS on the loopback
 * address. The fixture trusts a test authority, starts the service with a certificate from it and
 * writes the service's base URL into the settings key, where UpdateCheck finds it. A test then
 * calls Init, sends a request and compares the result code with what the service logged and what
 * ended up in the registry. Switches change how the service behaves, while rewritten settings,
 * trust or machine facts change the client's side. The order matters: whatever replaces the
 * default setting or trust has to come after the fixture has put it there and before the request.
 */
#include "InstallCore/src/UpdateCheck/UpdateCheck.h"
#include "InstallCore/src/UpdateCheck/UpdateServiceLocation.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "InstallCore/tests/UpdateCheck/UpdateServiceProcess.h"
#include "XmlUpdater/Download/HttpsDownloadFile.h"
#include "XmlUpdater/Signature/SignatureCheck.h"
#include "XmlUpdater/tests/Support/HttpsTestServer.h"
#include "XmlUpdater/tests/Support/ScopedTransferBounds.h"
#include "XmlUpdater/tests/Support/TestCertificates.h"
#include "platform/machinefacts/MachineFacts.h"
#include "platform/registry/Registry.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using InstallCore::UpdateCheck;
using InstallCore::UpdateParameters;
using InstallCore::testing::UpdateServiceProcess;
using XMLUpdater::v3::testing::TestCertificateAuthority;

// Init is given this key, while the values are stored in the Update key beneath it.
constexpr const wchar_t* kProductKey = L"Software\\Corvane\\QDX";
constexpr const wchar_t* kSettingsKey = L"Software\\Corvane\\QDX\\Update";

// Creates the key when it is missing and otherwise opens it, so the helper also serves to
// overwrite a value. A failed ASSERT leaves only this helper; the calling test runs on, already
// marked as failed.
void WriteMachineText(const wchar_t* keyPath, const wchar_t* name, const std::wstring& text) {
    platform::testing::RegistryKey key;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0,
                                       platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY, nullptr, key.Out(),
                                       nullptr),
              platform::ERROR_SUCCESS);
    // RegSetValueEx counts in bytes, so the text is turned into its UTF-16 bytes first and the
    // size of that vector is passed.
    const std::vector<std::uint8_t> data = platform::testing::Utf16SzBytes(platform::WideToUtf16(text));
    ASSERT_EQ(platform::RegSetValueEx(key.Get(), name, 0, platform::REG_SZ, data.data(),
                                      static_cast<platform::DWORD>(data.size())),
              platform::ERROR_SUCCESS);
}

// A REG_SZ value of the settings key as stored, read in the 64-bit view; empty when it is missing.
std::optional<std::wstring> StoredText(const wchar_t* name) {
    platform::testing::RegistryKey key;
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kSettingsKey, 0,
                               platform::KEY_QUERY_VALUE | platform::KEY_WOW64_64KEY,
                               key.Out()) != platform::ERROR_SUCCESS) {
        return std::nullopt;
    }
    platform::DWORD type = 0;
    platform::DWORD size = 0;
    // The first query passes no buffer and only fetches type and size; the second one fills a
    // buffer of that size. A value of another type is reported like a missing one.
    if (platform::RegQueryValueEx(key.Get(), name, nullptr, &type, nullptr, &size) != platform::ERROR_SUCCESS ||
        type != platform::REG_SZ) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> data(size);
    if (platform::RegQueryValueEx(key.Get(), name, nullptr, &type, data.data(), &size) != platform::ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring text = platform::Utf16LeBytesToWide(data.data(), size);
    // The emptiness test has to come first, as back() on an empty string is undefined. For "qdx"
    // the 8 stored bytes give four characters, and dropping the last leaves three. A stored empty
    // text therefore comes back as an empty string, which callers can tell from nullopt.
    if (text.empty() || text.back() != L'\0') return std::nullopt;  // stored with its terminator
    text.pop_back();
    return text;
}

// A complete set for a fresh install. Tests change single entries of their own copy, for example
// by erasing the installer to get a refusal.
UpdateParameters FreshInstallParameters() {
    return {{L"installer", L"7.2"}, {L"apps", L"qdx"}, {L"langid", L"de-DE"}, {L"affid", L"4711"}};
}

class UpdateCheckServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        authority_.WriteCertificate(machine_.Path() / "ca.pem");
        // Trust is set before a test can start the service, because connections are checked
        // against this certificate file.
        XMLUpdater::v3::testing::TrustCertificateAuthority(machine_.Path() / "ca.pem");
    }

    // Starts the service and points the settings key at it. The URL comes from the service object,
    // so the setting can only be written once that exists. The returned reference is valid until
    // the fixture replaces or destroys service_. A test that wants another location has to write
    // it after this call, or it is overwritten here.
    UpdateServiceProcess& StartService(const std::vector<std::string>& switches = {}) {
        service_ = std::make_unique<UpdateServiceProcess>(machine_.Path() / "service", authority_, switches);
        WriteMachineText(kSettingsKey, InstallCore::kUpdateServiceUrlValue, service_->BaseUrl());
        return *service_;
    }

    // Members are destroyed in reverse order, so the service object goes before the authority and
    // the machine root whose folder it was given.
    platform::testing::TestMachineRoot machine_;
    TestCertificateAuthority authority_{"Update check test authority"};
    std::unique_ptr<UpdateServiceProcess> service_;
};

// The client's side of a case: what the machine or the caller does differently. The service's own
// behaviour is chosen by the switches of the row.
enum class Road {
    Service,             // the service at its base URL
    PlainHttpBaseUrl,    // the setting names the service without TLS
    NotAUrl,             // the setting holds no usable location
    UntrustedAuthority,  // the machine trusts another authority than the one of the service's certificate
    WithoutInstaller,    // the caller leaves out a required parameter
};

struct ResultCase {
    const char* name;
    std::vector<std::string> switches;
    Road road;
    // Kept as a plain number, so the table also pins the numeric values and a renumbered constant
    // makes rows fail.
    int expected;
    // Tells failures before a request was served from those after it. A dropped connection and a
    // reset before the handshake both end with 3, but the first has 1 request and the second 0.
    std::size_t requestsServed;  // requests the service logged
};

void PrintTo(const ResultCase& row, std::ostream* out) { *out << row.name; }

class UpdateCheckResultCodes : public UpdateCheckServiceTest, public ::testing::WithParamInterface<ResultCase> {};

// Starts the service normally, then bends the one thing the row's road names, and sends the same
// fresh install request in each case. The changes come after StartService because it writes the
// correct URL itself.
TEST_P(UpdateCheckResultCodes, FreshInstallRequestEndsWithTheCodeOfItsCase) {
    const ResultCase& row = GetParam();
    UpdateServiceProcess& service = StartService(row.switches);
    UpdateParameters parameters = FreshInstallParameters();
    switch (row.road) {
        case Road::Service:
            break;
        case Road::PlainHttpBaseUrl:
            // Keeps the right host and port, so the scheme is the only thing that can cause the
            // refusal.
            WriteMachineText(kSettingsKey, InstallCore::kUpdateServiceUrlValue,
                             L"http://127.0.0.1:" + std::to_wstring(service.Port()) + L"/");
            break;
        case Road::NotAUrl:
            WriteMachineText(kSettingsKey, InstallCore::kUpdateServiceUrlValue, L"https://");
            break;
        // The service keeps its certificate from authority_, while the machine now trusts only the
        // other one's file. The local authority object may go at the end of this block, since its
        // certificate has been written to the machine's folder.
        case Road::UntrustedAuthority: {
            const TestCertificateAuthority other("Another authority");
            other.WriteCertificate(machine_.Path() / "other-ca.pem");
            XMLUpdater::v3::testing::TrustCertificateAuthority(machine_.Path() / "other-ca.pem");
            break;
        }
        case Road::WithoutInstaller:
            // The request must be refused on the client's side, which the row checks with 0 served
            // requests.
            parameters.erase(L"installer");
            break;
    }

    UpdateCheck check;
    ASSERT_TRUE(check.Init(kProductKey, true));
    EXPECT_EQ(check.SendFreshInstallRequest(parameters), row.expected);
    EXPECT_EQ(service.Requests().size(), row.requestsServed);
    // Without an offer there must be no script left to run, whichever step failed.
    if (row.expected != InstallCore::kUpdateOffered) {
        EXPECT_TRUE(check.GetInstructionUrls().empty());
    }
}

// Some rows share a code on purpose: a status of 1 and a reply without scripts both mean that
// nothing is offered (1), and 404 and 500 both end as 4. An unlisted status and a missing
// parameter both give 7, so only the request count, 1 against 0, keeps them apart. A byte order
// mark in front of the reply must not spoil it, hence 0.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateCheckResultCodes,
    ::testing::Values(ResultCase{"ReleaseOffered", {}, Road::Service, 0, 1},
                      ResultCase{"StatusOne", {"--status", "1"}, Road::Service, 1, 1},
                      ResultCase{"NoScripts", {"--no-scripts"}, Road::Service, 1, 1},
                      ResultCase{"PlainHttpBaseUrl", {}, Road::PlainHttpBaseUrl, 2, 0},
                      ResultCase{"BaseUrlWithoutHost", {}, Road::NotAUrl, 2, 0},
                      ResultCase{"DroppedConnection", {"--drop"}, Road::Service, 3, 1},
                      ResultCase{"ResetBeforeTlsHandshake", {"--reset-before-tls"}, Road::Service, 3, 0},
                      ResultCase{"ClosedBeforeTlsHandshake", {"--close-before-tls"}, Road::Service, 3, 0},
                      ResultCase{"ReplyWithByteOrderMark", {"--bom"}, Road::Service, 0, 1},
                      ResultCase{"NotFound", {"--http-status", "404"}, Road::Service, 4, 1},
                      ResultCase{"ServerError", {"--http-status", "500"}, Road::Service, 4, 1},
                      ResultCase{"MalformedReply", {"--malformed"}, Road::Service, 5, 1},
                      ResultCase{"StatusMinusOne", {"--status", "-1"}, Road::Service, 6, 1},
                      ResultCase{"OtherStatus", {"--status", "3"}, Road::Service, 7, 1},
                      ResultCase{"MissingInstaller", {}, Road::WithoutInstaller, 7, 0},
                      ResultCase{"UntrustedCertificate", {}, Road::UntrustedAuthority, 8, 0}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

// A reply that trickles in is ended by the overall bound of replies: a connection failure, not a hung installer.
TEST_F(UpdateCheckServiceTest, ATrickledReplyEndsAsAConnectionFailure) {
    // Has to live until the end of the test, so that the changed bounds are in force while the
    // reply is being received.
    const XMLUpdater::v3::testing::ScopedTransferBounds bounds;
    UpdateServiceProcess& service = StartService({"--trickle-ms", "20"});
    UpdateCheck check;
    ASSERT_TRUE(check.Init(kProductKey, true));

    EXPECT_EQ(check.SendFreshInstallRequest(FreshInstallParameters()), InstallCore::kSendReceiveFailed);

    // The request itself arrived and was logged, so the failure belongs to the reply and not to
    // the connection's setup.
    EXPECT_EQ(service.Requests().size(), 1u);
    EXPECT_TRUE(check.GetInstructionUrls().empty());
}

// Follows one install from the offer through the saved settings to the next update request, so the
// names and versions have to agree at all three stages.
TEST_F(UpdateCheckServiceTest, OfferedReleaseGivesScriptsVersionsAndIsSavedInTheStore) {
    UpdateServiceProcess& service = StartService();
    UpdateCheck check;
    ASSERT_TRUE(check.Init(kProductKey, true));
    ASSERT_EQ(check.SendFreshInstallRequest(FreshInstallParameters()), InstallCore::kUpdateOffered);

    // The version of a component matches the folder its script lies in. The strings script lies in
    // no version folder, and its version is expected as an empty text rather than left out.
    const std::wstring root = service.BaseUrl() + L"scripts/qdx/";
    EXPECT_EQ(check.GetInstructionUrls(),
              (std::vector<std::wstring>{root + L"25.1.0.1/qdx-core.xml", root + L"qdx-strings-de-DE.xml",
                                         root + L"3.0.2/qdx-partner.xml"}));
    EXPECT_EQ(check.GetComponentVersions(),
              (UpdateParameters{{L"qdx-core", L"25.1.0.1"}, {L"qdx-strings-de-DE", L""}, {L"qdx-partner", L"3.0.2"}}));
    std::wstring releaseName, partnerName;
    check.GetReleaseNames(releaseName, partnerName);
    EXPECT_EQ(releaseName, L"QDX Home 2025");
    EXPECT_EQ(partnerName, L"QDX Partner Tools");

    ASSERT_TRUE(check.SaveInstallSettings());
    EXPECT_EQ(StoredText(L"relname"), L"QDX Home 2025");
    EXPECT_EQ(StoredText(L"relver"), L"25.1.0.1");
    EXPECT_EQ(StoredText(L"pt_relname"), L"QDX Partner Tools");
    EXPECT_EQ(StoredText(L"pt_relver"), L"3.0.2");
    EXPECT_EQ(StoredText(L"apps"), L"qdx");
    EXPECT_EQ(StoredText(L"langid"), L"de-DE");
    EXPECT_EQ(StoredText(L"affid"), L"4711");

    // A later update check asks with what was saved; the service finds the product current.
    UpdateCheck later;
    // A second object knows nothing of the first one's reply, so whatever it sends about the
    // release must have come from the registry.
    ASSERT_TRUE(later.Init(kProductKey, false));
    EXPECT_EQ(later.SendUpdateRequest(false, L"2"), InstallCore::kNoUpdateOffered);
    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].contentType, "text/xml");
    EXPECT_EQ(requests[1].reqtype, "web_update");
    // The whole map is compared, so an extra parameter fails too. The installer version of the
    // first request is not stored and must not turn up here; priority comes from the call, and os
    // and ost describe the machine.
    EXPECT_EQ(requests[1].parameters,
              (std::map<std::string, std::string>{{"apps", "qdx"},
                                                  {"langid", "de-DE"},
                                                  {"affid", "4711"},
                                                  {"relname", "QDX Home 2025"},
                                                  {"relver", "25.1.0.1"},
                                                  {"pt_relname", "QDX Partner Tools"},
                                                  {"pt_relver", "3.0.2"},
                                                  {"priority", "2"},
                                                  {"os", "10.0.26100"},
                                                  {"ost", "64"}}));
}

// The counterpart with false given to Init: the caller's apps, langid and affid stay out of the
// registry, while the release from the reply is still written.
TEST_F(UpdateCheckServiceTest, WithoutTheStoreFlagOnlyTheReleaseIsSaved) {
    StartService();
    UpdateCheck check;
    ASSERT_TRUE(check.Init(kProductKey, false));
    ASSERT_EQ(check.SendFreshInstallRequest(FreshInstallParameters()), InstallCore::kUpdateOffered);
    ASSERT_TRUE(check.SaveInstallSettings());
    EXPECT_EQ(StoredText(L"relname"), L"QDX Home 2025");
    EXPECT_EQ(StoredText(L"relver"), L"25.1.0.1");
    // Compared with nullopt and not with an empty text, as the values must not have been created
    // at all.
    EXPECT_EQ(StoredText(L"apps"), std::nullopt);
    EXPECT_EQ(StoredText(L"langid"), std::nullopt);
    EXPECT_EQ(StoredText(L"affid"), std::nullopt);
}

TEST_F(UpdateCheckServiceTest, CommandLineTextsReachTheServiceAsOneValueEach) {
    UpdateServiceProcess& service = StartService();
    UpdateParameters parameters = FreshInstallParameters();
    // Each character here would mean something in a query if sent bare: & and = would add a second
    // langid and apps, + may be read as a space, and % starts an escape. The ü checks the encoding
    // of text beyond ASCII.
    parameters[L"affid"] = L"12&langid=xx-XX&apps=other ü+%/";
    // An unescaped # would start a fragment and cut off the rest of the query.
    parameters[L"langid"] = L"en-US#frag";
    UpdateCheck check;
    ASSERT_TRUE(check.Init(kProductKey, true));
    // Nothing is offered for the culture's catalogs, but the product's own scripts are.
    EXPECT_EQ(check.SendFreshInstallRequest(parameters), InstallCore::kUpdateOffered);

    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].reqtype, "web_install");
    // Six parameters and no more show that nothing was split off. The ü arrives as its two UTF-8
    // bytes, C3 BC.
    EXPECT_EQ(requests[0].parameters,
              (std::map<std::string, std::string>{{"installer", "7.2"},
                                                  {"apps", "qdx"},
                                                  {"langid", "en-US#frag"},
                                                  {"affid", "12&langid=xx-XX&apps=other \xC3\xBC+%/"},
                                                  {"os", "10.0.26100"},
                                                  {"ost", "64"}}));
}

struct CredentialCase {
    const char* name;
    // Put in front of the user information to build the URL, so it alone decides whether the
    // request goes out over TLS.
    const wchar_t* scheme;
    std::vector<std::string> switches;
    int expected;
};

void PrintTo(const CredentialCase& row, std::ostream* out) { *out << row.name; }

class UpdateCheckCredentials : public UpdateCheckServiceTest, public ::testing::WithParamInterface<CredentialCase> {};

// User information in the service's location is a secret: whether the request is refused, answered with an error
// or served, no line shows it, and the lines still name the service's host and port.
TEST_P(UpdateCheckCredentials, ReachNoLogLine) {
    const CredentialCase& row = GetParam();
    // Created before the levels are changed and, being declared first, destroyed after the
    // session.
    InstallCore::testing::ThresholdGuard thresholds;
    log_threshold.store(1);
    log_sink_threshold.store(1);
    InstallCore::testing::LoggedSession session;
    // The session has a root of its own, so the certificate is written and trusted again there,
    // before the service is started.
    authority_.WriteCertificate(session.Root().Path() / "ca.pem");
    XMLUpdater::v3::testing::TrustCertificateAuthority(session.Root().Path() / "ca.pem");
    // StartService stores the URL without user information; the write below replaces it with one
    // that carries a name and password for the same host and port.
    const std::wstring authority = L"127.0.0.1:" + std::to_wstring(StartService(row.switches).Port());
    WriteMachineText(kSettingsKey, InstallCore::kUpdateServiceUrlValue,
                     row.scheme + std::wstring(L"user:s3cr3t@") + authority + L"/");
    UpdateCheck check;
    ASSERT_TRUE(check.Init(kProductKey, true));

    EXPECT_EQ(check.SendFreshInstallRequest(FreshInstallParameters()), row.expected);

    bool named = false;
    for (const std::string& message : session.Messages()) {
        EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
        EXPECT_EQ(message.find("user:"), std::string::npos) << message;
        // One line with the redacted form is enough. Without this check the test would also pass
        // if nothing had been logged at all.
        named = named || message.find("://[REDACTED]@" + platform::WideToUtf8(authority)) != std::string::npos;
    }
    EXPECT_TRUE(named);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateCheckCredentials,
    ::testing::Values(CredentialCase{"Offered", L"https://", {}, InstallCore::kUpdateOffered},
                      CredentialCase{"Unavailable", L"https://", {"--http-status", "503"}, InstallCore::kHttpStatusNotOk},
                      CredentialCase{"PlainHttp", L"http://", {}, InstallCore::kConnectionSetupFailed}),
    [](const ::testing::TestParamInfo<CredentialCase>& info) { return std::string(info.param.name); });

// Replaces the machine's facts before the request: 6, 1 and 7601 must be joined to "6.1.7601", and
// an X86 processor must give "32" where the other tests expect "64".
TEST_F(UpdateCheckServiceTest, RequestNamesTheMachinesVersionAndWidth) {
    UpdateServiceProcess& service = StartService();
    platform::MachineFacts facts;
    facts.majorVersion = 6;
    facts.minorVersion = 1;
    facts.buildNumber = 7601;
    facts.architecture = platform::ProcessorArchitecture::X86;
    ASSERT_EQ(platform::SetMachineFacts(facts), platform::ERROR_SUCCESS);

    UpdateCheck check;
    ASSERT_TRUE(check.Init(kProductKey, true));
    EXPECT_EQ(check.SendFreshInstallRequest(FreshInstallParameters()), InstallCore::kUpdateOffered);
    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].parameters.at("os"), "6.1.7601");
    EXPECT_EQ(requests[0].parameters.at("ost"), "32");
}

// Covers the form that takes affiliate and culture from the caller: 99 and en-US can only come
// from the arguments, as the store holds neither. The store supplies relname and apps, and since
// no relver is stored, none may be sent.
TEST_F(UpdateCheckServiceTest, UpdateRequestWithAffiliateAndCultureCarriesTheStoredRelease) {
    UpdateServiceProcess& service = StartService();
    WriteMachineText(kSettingsKey, L"relname", L"QDX Home 2024");
    WriteMachineText(kSettingsKey, L"apps", L"qdx");
    UpdateCheck check;
    ASSERT_TRUE(check.Init(kProductKey, true));
    EXPECT_EQ(check.SendUpdateRequest(L"99", L"en-US", L"1"), InstallCore::kUpdateOffered);
    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].reqtype, "web_update");
    EXPECT_EQ(requests[0].parameters,
              (std::map<std::string, std::string>{{"relname", "QDX Home 2024"},
                                                  {"apps", "qdx"},
                                                  {"affid", "99"},
                                                  {"langid", "en-US"},
                                                  {"priority", "1"},
                                                  {"os", "10.0.26100"},
                                                  {"ost", "64"}}));
}

// The scripts the reply names are served signed with the build's key: the engine accepts them as they come and
// refuses them when they changed on the way.
struct ScriptCase {
    const char* name;
    std::vector<std::string> switches;
    // Whether the signature check must accept the script as downloaded.
    bool verifies;
};

void PrintTo(const ScriptCase& row, std::ostream* out) { *out << row.name; }

class UpdateServiceScripts : public UpdateCheckServiceTest, public ::testing::WithParamInterface<ScriptCase> {};

// Takes the script URLs from a real reply and downloads each one, so a name in the reply that the
// service cannot deliver fails here too.
TEST_P(UpdateServiceScripts, EveryNamedScriptIsServedWithTheBuildsSignature) {
    StartService(GetParam().switches);
    UpdateCheck check;
    ASSERT_TRUE(check.Init(kProductKey, true));
    ASSERT_EQ(check.SendFreshInstallRequest(FreshInstallParameters()), InstallCore::kUpdateOffered);
    ASSERT_EQ(check.GetInstructionUrls().size(), 3u);
    // Stays false, so no download is cancelled.
    const std::atomic<bool> stop{false};
    for (const std::wstring& url : check.GetInstructionUrls()) {
        const std::vector<std::uint8_t> script =
            XMLUpdater::v3::NHttp::NDownloadFile::From(url, nullptr, stop, XMLUpdater::v3::HttpTimeouts{});
        // Ends the test on an empty download, before its bytes go to the signature check.
        ASSERT_FALSE(script.empty()) << platform::WideToUtf8(url);
        std::size_t signedLength = 0;
        EXPECT_EQ(XMLUpdater::v3::NSignatureCheck::ForceVerifySignature(script.data(), script.size(), &signedLength),
                  GetParam().verifies)
            << platform::WideToUtf8(url);
        const std::string text(script.begin(), script.end());
        // Also holds for the tampered row, which shows that the refusal comes from a changed
        // script and not from some other page delivered in its place.
        EXPECT_NE(text.find("<UPDATEARRAY>"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateServiceScripts,
                         ::testing::Values(ScriptCase{"AsSigned", {}, true},
                                           ScriptCase{"Tampered", {"--tamper-scripts"}, false}),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

}  // namespace
