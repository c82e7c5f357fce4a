// The online road end to end: the update check asks the loopback update service which scripts install the
// product, and the install engine fetches and runs each of them, refusing ones whose signature does not hold.
#include "InstallCore/include/InstallEngine/InstallEngine.h"
#include "InstallCore/src/UpdateCheck/UpdateCheck.h"
#include "InstallCore/src/UpdateCheck/UpdateServiceLocation.h"
#include "InstallCore/tests/InstallEngine/InstallEngineTestSupport.h"
#include "InstallCore/tests/UpdateCheck/UpdateServiceProcess.h"
#include "XmlUpdater/tests/Support/HttpsTestServer.h"
#include "XmlUpdater/tests/Support/TestCertificates.h"
#include "platform/registry/Registry.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace InstallCore::testing {
namespace {

constexpr const wchar_t* kProductKey = L"Software\\Corvane\\QDX";
constexpr const wchar_t* kSettingsKey = L"Software\\Corvane\\QDX\\Update";

class UpdateServiceInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        authority_.WriteCertificate(machine_.Path() / "ca.pem");
        XMLUpdater::v3::testing::TrustCertificateAuthority(machine_.Path() / "ca.pem");
    }

    // The scripts the service offers for a fresh German installation of the demo product.
    std::vector<std::wstring> OfferedScripts(const std::vector<std::string>& switches) {
        service_ = std::make_unique<UpdateServiceProcess>(machine_.Path() / "service", authority_, switches);
        platform::testing::RegistryKey key;
        EXPECT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0,
                                           platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY, nullptr, key.Out(),
                                           nullptr),
                  platform::ERROR_SUCCESS);
        const std::vector<std::uint8_t> url =
            platform::testing::Utf16SzBytes(platform::WideToUtf16(service_->BaseUrl()));
        EXPECT_EQ(platform::RegSetValueEx(key.Get(), kUpdateServiceUrlValue, 0, platform::REG_SZ, url.data(),
                                          static_cast<platform::DWORD>(url.size())),
                  platform::ERROR_SUCCESS);
        UpdateCheck check;
        EXPECT_TRUE(check.Init(kProductKey, true));
        EXPECT_EQ(check.SendFreshInstallRequest(
                      {{L"installer", L"7.2"}, {L"apps", L"qdx"}, {L"langid", L"de-DE"}, {L"affid", L"4711"}}),
                  kUpdateOffered);
        return check.GetInstructionUrls();
    }

    std::wstring Variable(InstallEngine& engine, const std::wstring& name) {
        std::wstring value;
        return engine.GetVariable(name, value) ? value : L"<unset>";
    }

    platform::testing::TestMachineRoot machine_;
    XMLUpdater::v3::testing::TestCertificateAuthority authority_{"Online installation test authority"};
    std::unique_ptr<UpdateServiceProcess> service_;
};

TEST_F(UpdateServiceInstallTest, EveryOfferedScriptRunsFromTheService) {
    const std::vector<std::wstring> scripts = OfferedScripts({});
    ASSERT_EQ(scripts.size(), 3u);
    InstallEngine engine(std::make_shared<RecordingNotify>(), nullptr);
    for (const std::wstring& url : scripts) {
        EXPECT_TRUE(engine.InstallFromUrl(url, {})) << platform::WideToUtf8(url);
    }
    EXPECT_EQ(Variable(engine, L"PRODUCT_VERSION"), L"25.1.0.1");
    EXPECT_EQ(Variable(engine, L"PRODUCT_LANGUAGE"), L"de-DE");
    EXPECT_EQ(Variable(engine, L"PARTNER_VERSION"), L"3.0.2");
}

TEST_F(UpdateServiceInstallTest, TamperedScriptsAreRefusedBeforeTheyRun) {
    const std::vector<std::wstring> scripts = OfferedScripts({"--tamper-scripts"});
    ASSERT_FALSE(scripts.empty());
    InstallEngine engine(std::make_shared<RecordingNotify>(), nullptr);
    for (const std::wstring& url : scripts) {
        EXPECT_FALSE(engine.InstallFromUrl(url, {})) << platform::WideToUtf8(url);
    }
    EXPECT_EQ(Variable(engine, L"PRODUCT_VERSION"), L"<unset>");
    EXPECT_EQ(Variable(engine, L"PRODUCT_LANGUAGE"), L"<unset>");
    EXPECT_EQ(Variable(engine, L"PARTNER_VERSION"), L"<unset>");
}

}  // namespace
}  // namespace InstallCore::testing
