#include "InstallCore/src/InstallEngine/Logger.h"
#include "InstallCore/tests/InstallEngine/InstallEngineTestSupport.h"
#include "XmlUpdater/tests/Support/HttpsTestServer.h"
#include "XmlUpdater/tests/Support/TestCertificates.h"
#include "platform/machinefacts/MachineFacts.h"

#include <gtest/gtest.h>

namespace InstallCore::testing {
namespace {

TEST_F(InstallEngineTest, ExitCodeOfTheScriptIsKept) {
    EXPECT_TRUE(RunCommands("<SETVAR Key=\"ran\" Value=\"yes\"/><EXIT ReturnCode=\"1\"/>"));
    EXPECT_EQ(engine_.GetExitCode(), 1);
    EXPECT_EQ(Variable(L"ran"), L"yes");
    EXPECT_TRUE(Logged("Update executed. Exit code: 1"));
}

TEST_F(InstallEngineTest, FailedScriptFallsBackToTheLatestProcessCode) {
    EXPECT_FALSE(RunCommands("<SETVAR Key=\"?\" Value=\"3010\"/><NO_SUCH_COMMAND/>"));
    EXPECT_EQ(engine_.GetExitCode(), 3010);
    EXPECT_TRUE(Logged("Failed to execute update. Exit code: 3010"));
}

TEST_F(InstallEngineTest, UnreadableInstructionFilesFailAndKeepTheExitCode) {
    ASSERT_TRUE(RunCommands("<EXIT ReturnCode=\"5\"/>"));
    EXPECT_FALSE(engine_.InstallFromFile(L"", {}));
    EXPECT_TRUE(Logged("Path to XML instruction file is undefined"));
    for (const auto& path : {Root() / "missing.xml", WriteFile("empty.xml", ""), Root()}) {
        EXPECT_FALSE(engine_.InstallFromFile(Wide(path), {}));
        EXPECT_TRUE(Logged("Failed to load UTF-8 encoded file: " + path.string()));
    }
    EXPECT_EQ(engine_.GetExitCode(), 5);
}

TEST_F(InstallEngineTest, UnsignedScriptIsRefusedBeforeItRuns) {
    EXPECT_FALSE(engine_.InstallFromFile(Wide(WriteFile("plain.xml", Script("<SETVAR Key=\"ran\" Value=\"yes\"/>"))),
                                         {}));
    EXPECT_EQ(Variable(L"ran"), L"<unset>");
}

// A script naming a command that no one registered fails as an unknown command; names are matched exactly.
TEST_F(InstallEngineTest, UnknownCommandsFail) {
    for (const char* name : {"NO_SUCH_COMMAND", "INSTALL_APPXX", "DOWNLOAD_"}) {
        EXPECT_FALSE(RunCommands(std::string("<") + name + "/>")) << name;
        EXPECT_TRUE(Logged(std::string("command (") + name + ") doesn't exist or is invalid")) << name;
    }
}

TEST_F(InstallEngineTest, VariablesOfTheFirstCallStayAndOsVariablesWin) {
    EXPECT_TRUE(RunCommands("", {{L"PRODUCT_AFFID", L"first"}, {L"ARCH", L"caller"}, {L"plat", L"32"}}));
    EXPECT_TRUE(RunCommands("", {{L"PRODUCT_AFFID", L"second"}}));
    EXPECT_EQ(Variable(L"PRODUCT_AFFID"), L"first");
    EXPECT_EQ(Variable(L"ARCH"), L"x64");
    EXPECT_EQ(Variable(L"plat"), L"64");
}

TEST_F(InstallEngineTest, OnAThirtyTwoBitMachineOnlyArchIsSet) {
    platform::MachineFacts facts = platform::GetMachineFacts();
    facts.architecture = platform::ProcessorArchitecture::X86;
    ASSERT_EQ(platform::SetMachineFacts(facts), platform::ERROR_SUCCESS);
    EXPECT_TRUE(RunCommands("", {{L"plat", L"caller"}}));
    EXPECT_EQ(Variable(L"ARCH"), L"x86");
    EXPECT_EQ(Variable(L"plat"), L"caller");
    EXPECT_TRUE(Logged("Native CPU type is 0x014c"));
}

TEST_F(InstallEngineTest, AbortOnlySetsTheVariable) {
    ASSERT_TRUE(RunCommands(""));
    engine_.Abort();
    EXPECT_EQ(Variable(L"ABORT"), L"TRUE");
    EXPECT_TRUE(Logged("Aborting installation"));
}

TEST_F(InstallEngineTest, NotificationHandlersReadVariablesDuringTheRun) {
    // The sink reads PRODUCT_VERSION from inside a progress notification, on the script's thread.
    class ReadingNotify : public RecordingNotify {
    public:
        void OnProgress(std::int32_t stage, std::int32_t percent) override {
            RecordingNotify::OnProgress(stage, percent);
            if (engine != nullptr) engine->GetVariable(L"PRODUCT_VERSION", seen);
        }
        InstallEngine* engine = nullptr;
        std::wstring seen;
    };
    auto notify = std::make_shared<ReadingNotify>();
    InstallEngine engine(notify, nullptr);
    notify->engine = &engine;
    EXPECT_TRUE(engine.InstallFromFile(
        Wide(WriteFile("version.xml", Signed(Script("<SETVAR Key=\"PRODUCT_VERSION\" Value=\"2.5\"/>"
                                                    "<SETPROGRESS Type=\"install\" Percent=\"10\"/>")))),
        {}));
    EXPECT_EQ(notify->seen, L"2.5");
}

TEST_F(InstallEngineTest, EngineLogLinesLoseTheirPercentSigns) {
    Logger logger;
    logger.Log(0, L"C:\\src\\engine\\Updater.cpp", 12, L"50%d done");
    logger.Log(4, L"Updater.cpp", 13, L"detail below the threshold");
    EXPECT_TRUE(Logged("50d done"));
    EXPECT_FALSE(Logged("detail below the threshold"));
    EXPECT_EQ(Logger::LogLevelOf(0), 5u);
    EXPECT_EQ(Logger::LogLevelOf(1), 4u);
    EXPECT_EQ(Logger::LogLevelOf(2), 3u);
    EXPECT_EQ(Logger::LogLevelOf(3), 2u);
    EXPECT_EQ(Logger::LogLevelOf(7), 1u);
}

TEST_F(InstallEngineTest, InstallFromUrlRunsASignedScriptAndRefusesATamperedOne) {
    const auto folder = Root() / "server";
    std::filesystem::create_directories(folder);
    XMLUpdater::v3::testing::TestCertificateAuthority authority("QDX Install Engine Test CA");
    authority.WriteCertificate(folder / "ca.pem");
    XMLUpdater::v3::testing::TrustCertificateAuthority(folder / "ca.pem");
    XMLUpdater::v3::testing::HttpsTestServer server(folder / "run", authority);

    XMLUpdater::v3::testing::HttpsTestRoute good;
    good.body = Signed(Script("<SETVAR Key=\"ran\" Value=\"[PRODUCT_AFFID]\"/><EXIT ReturnCode=\"1\"/>"));
    server.SetRoute("/scripts/good.xml", good);
    XMLUpdater::v3::testing::HttpsTestRoute tampered;
    tampered.body = Signed(Script("<SETVAR Key=\"tampered\" Value=\"no\"/>"));
    tampered.body[tampered.body.find("no")] = 'N';
    server.SetRoute("/scripts/tampered.xml", tampered);

    EXPECT_TRUE(engine_.InstallFromUrl(server.Url("/scripts/good.xml"), {{L"PRODUCT_AFFID", L"affiliate"}}));
    EXPECT_EQ(Variable(L"ran"), L"affiliate");
    EXPECT_EQ(engine_.GetExitCode(), 1);

    EXPECT_FALSE(engine_.InstallFromUrl(server.Url("/scripts/tampered.xml"), {}));
    EXPECT_EQ(Variable(L"tampered"), L"<unset>");
    EXPECT_TRUE(LoggedStartingWith("Signature check failed for https://127.0.0.1:"));
    EXPECT_FALSE(engine_.InstallFromUrl(L"", {}));
    EXPECT_TRUE(Logged("Path to XML instruction file is undefined"));
}

}  // namespace
}  // namespace InstallCore::testing
