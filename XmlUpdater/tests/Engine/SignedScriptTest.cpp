#include "XmlUpdater/Engine/Updater.h"

#include "XmlUpdater/Signature/ScriptSigningKey.h"
#include "XmlUpdater/tests/Download/DownloadTestSupport.h"
#include "XmlUpdater/tests/Engine/EngineTestSupport.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "platform/Registry.h"
#include "platform/TextEncoding.h"
#include "tools/scriptsign/ScriptSigner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace XMLUpdater::v3 {
namespace {

namespace fs = std::filesystem;
using testing::HttpsTestRoute;
using testing::Script;

HttpsTestRoute Reply(std::string body) {
    HttpsTestRoute route;
    route.body = std::move(body);
    return route;
}

// Scripts signed in the test with a fresh key that the machine setting names; downloads come from the suite's
// loopback server.
class SignedScriptTest : public testing::DownloadTest {
public:
    void SetUp() override {
        DownloadTest::SetUp();
        std::string error;
        ASSERT_TRUE(signer.Generate(error)) << error;
        const std::array<std::uint8_t, 64> point = signer.PublicPoint();
        platform::HKEY key = nullptr;
        ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, NSignatureCheck::kScriptKeySettingKey, 0,
                                           nullptr, 0, platform::KEY_SET_VALUE, nullptr, &key, nullptr),
                  platform::ERROR_SUCCESS);
        ASSERT_EQ(platform::RegSetValueEx(key, NSignatureCheck::kScriptKeySettingValue, 0, platform::REG_BINARY,
                                          point.data(), static_cast<platform::DWORD>(point.size())),
                  platform::ERROR_SUCCESS);
        platform::RegCloseKey(key);
        ASSERT_TRUE(engine.Initialize(sender, true, logger_, nullptr, nullptr));
    }

    std::string Signed(const std::string& content) {
        std::string error;
        std::string signedText = signer.Sign(content, error);
        EXPECT_FALSE(signedText.empty()) << error;
        return signedText;
    }
    int RunBytes(const std::string& bytes) {
        return engine.ExecuteUpdateCode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                        exitCode);
    }
    std::wstring Variable(const std::wstring& name) {
        std::wstring value;
        return engine.GetVariable(name, value) ? value : L"<unset>";
    }

    scriptsign::ScriptSigner signer;
    std::shared_ptr<testing::RecordingEventSender> sender = std::make_shared<testing::RecordingEventSender>();
    CUpdater engine;
    std::int32_t exitCode = 0;
};

TEST_F(SignedScriptTest, SignedScriptRuns) {
    EXPECT_EQ(RunBytes(Signed(Script("<SETVAR Key=\"ran\" Value=\"yes\"/><EXIT ReturnCode=\"6\"/>"))),
              kUpdateSucceeded);
    EXPECT_EQ(Variable(L"ran"), L"yes");
    EXPECT_EQ(exitCode, 6);
}

struct RefusedCase {
    const char* name;
    std::string (*make)(SignedScriptTest& test);
};

class RefusedScript : public SignedScriptTest, public ::testing::WithParamInterface<RefusedCase> {};

// Every refused script would set "ran" and is also malformed XML, so a result of 3 (not 4) and an unset variable
// show that nothing was parsed.
TEST_P(RefusedScript, IsRefusedBeforeParsing) {
    EXPECT_EQ(RunBytes(GetParam().make(*this)), kUpdateSignatureFailed);
    EXPECT_EQ(Variable(L"ran"), L"<unset>");
    EXPECT_TRUE(Logged(L"Signature check failed for xml string."));
}

const std::string kRefusedContent = Script("<SETVAR Key=\"ran\" Value=\"yes\"/>") + "<unclosed>";

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedScript,
    ::testing::Values(RefusedCase{"Unsigned", [](SignedScriptTest&) { return kRefusedContent; }},
                      RefusedCase{"Tampered",
                                  [](SignedScriptTest& test) {
                                      std::string text = test.Signed(kRefusedContent);
                                      text[text.find("yes")] = 'Y';
                                      return text;
                                  }},
                      RefusedCase{"OtherKey",
                                  [](SignedScriptTest&) {
                                      scriptsign::ScriptSigner other;
                                      std::string error;
                                      other.Generate(error);
                                      return other.Sign(kRefusedContent, error);
                                  }},
                      RefusedCase{"Empty", [](SignedScriptTest&) { return std::string(); }}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(SignedScriptTest, RedirectRunsTheServedScriptAndKeepsItsExitCode) {
    server_->SetRoute("/redirect/exit5.xml", Reply(Signed(Script("<EXIT ReturnCode=\"5\"/>"))));
    const std::string top =
        Signed(Script("<REDIRECT Location=\"[base]exit5.xml\"/><SETVAR Key=\"after\" Value=\"[?]\"/>"));
    engine.SetVariable(L"base", server_->Url("/redirect/"));
    std::int32_t code = -1;
    EXPECT_TRUE(engine.ExecuteUpdate(reinterpret_cast<const std::uint8_t*>(top.data()), top.size(), code));
    EXPECT_EQ(Variable(L"?"), L"5");
    EXPECT_EQ(Variable(L"after"), L"5");  // the redirecting script went on
    EXPECT_EQ(code, -1);                   // a plain EXIT in the target does not reach the caller's code
}

TEST_F(SignedScriptTest, ExitUpdateInRedirectTargetEndsEveryScript) {
    server_->SetRoute("/redirect/exitupdate.xml", Reply(Signed(Script("<EXIT_UPDATE ReturnCode=\"5\"/>"))));
    const std::string top = Signed(Script("<REDIRECT Location=\"" + platform::WideToUtf8(server_->Url(
                                              "/redirect/exitupdate.xml")) +
                                          "\"/><SETVAR Key=\"after\" Value=\"ran\"/>"));
    std::int32_t code = 0;
    EXPECT_TRUE(engine.ExecuteUpdate(reinterpret_cast<const std::uint8_t*>(top.data()), top.size(), code));
    EXPECT_EQ(code, 5);
    EXPECT_EQ(Variable(L"after"), L"<unset>");
}

TEST_F(SignedScriptTest, TamperedRedirectTargetFailsTheRedirect) {
    std::string target = Signed(Script("<EXIT ReturnCode=\"5\"/>"));
    target[target.find('5')] = '4';
    server_->SetRoute("/redirect/tampered.xml", Reply(target));
    const std::wstring url = server_->Url("/redirect/tampered.xml");
    const std::string top = Signed(Script("<REDIRECT Location=\"" + platform::WideToUtf8(url) + "\"/>"));
    EXPECT_EQ(RunBytes(top), kUpdateScriptFailed);
    EXPECT_TRUE(Logged(L"Signature check failed for " + url));
    EXPECT_TRUE(Logged(L"XML command (REDIRECT) failed"));
    EXPECT_EQ(Variable(L"?"), L"0");
}

TEST_F(SignedScriptTest, FailedDownloadFailsUpdate) {
    HttpsTestRoute truncated = Reply(Signed(Script("<EXIT ReturnCode=\"5\"/>")));
    truncated.mode = "truncate";
    server_->SetRoute("/update/short.xml", truncated);
    std::int32_t code = 7;
    EXPECT_FALSE(engine.Update(server_->Url("/update/short.xml"), code));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(engine.Update(server_->Url("/update/missing.xml"), code));
}

TEST_F(SignedScriptTest, StoreXmlOnDiskKeepsTheFetchedBytes) {
    const std::string body = Signed(Script("<EXIT ReturnCode=\"2\"/>"));
    server_->SetRoute("/store/qdx-engine-stored.xml", Reply(body));
    const fs::path stored = ToFileSystemPath(GetModuleDirectory() + L"Download/qdx-engine-stored.xml");
    std::error_code ignored;
    fs::remove(stored, ignored);

    engine.SetVariable(L"STORE_XML_ON_DISK", L"true");
    std::int32_t code = 0;
    ASSERT_TRUE(engine.Update(server_->Url("/store/qdx-engine-stored.xml"), code));
    EXPECT_FALSE(fs::exists(stored));

    engine.SetVariable(L"STORE_XML_ON_DISK", L"TRUE");
    ASSERT_TRUE(engine.Update(server_->Url("/store/qdx-engine-stored.xml"), code));
    EXPECT_EQ(code, 2);
    std::ifstream file(stored, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, body);
    fs::remove(stored, ignored);
}

TEST_F(SignedScriptTest, StoreXmlOnDiskRefusesNamesThatAreNotPlain) {
    const std::string body = Signed(Script("<EXIT ReturnCode=\"2\"/>"));
    server_->SetRoute("/store/", Reply(body));
    engine.SetVariable(L"STORE_XML_ON_DISK", L"TRUE");
    std::int32_t code = 0;
    const std::wstring url = server_->Url("/store/");
    EXPECT_TRUE(engine.Update(url, code));  // storing is no condition of the update
    EXPECT_TRUE(Logged(L"Failed to store " + url + L" in "));
}

}  // namespace
}  // namespace XMLUpdater::v3
