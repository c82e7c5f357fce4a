#include "InstallCore/src/UIProxy/AppControllerProxy.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "InstallCore/tests/UIProxy/UIProxyTestSupport.h"
#include "platform/process/EnvironmentVariables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace app_controller_proxy_test {
namespace {

using InstallCore::AppControllerProxy;
using ::testing::Contains;
using ::testing::HasSubstr;

// The folder of the built programs and their archives.
std::filesystem::path BinFolder() {
    const auto folder = platform::ReadEnvironmentVariable("QDX_BIN_DIR");
    return folder ? std::filesystem::path(*folder) : std::filesystem::path();
}

class AppControllerProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (BinFolder().empty() || !std::filesystem::exists(BinFolder() / "default.zeb")) {
            GTEST_SKIP() << "needs the built default.zeb (QDX_BIN_DIR)";
        }
    }
    // The server that is expected is nobody's: these tests never reach a pipe.
    std::unique_ptr<AppControllerProxy> Make(const std::wstring& arguments) {
        return std::make_unique<AppControllerProxy>(L"\"/opt/qdx/cv-inst-uihost\" " + arguments, BinFolder(),
                                                    InstallCore::PeerIdentity{0, 0, -1});
    }
    InstallCore::testing::LoggedSession log_;
};

TEST_F(AppControllerProxyTest, OptionsAreReadAsWrittenAndFlagsByPresenceAlone) {
    auto controller = Make(L"/p=ABC /ress=default.zeb||default.zeb| /langs=en-us /rtl=false /cwd=\"/var/lib/work dir\" "
                           L"/RESKIN /DevTools /wv2");
    ASSERT_TRUE(controller->Initialize());
    EXPECT_TRUE(controller->IsRightToLeft());
    EXPECT_TRUE(controller->IsNewerBrowserEnabled());
    EXPECT_FALSE(controller->IsDevToolsEnabled());
    EXPECT_FALSE(controller->IsReskinEnabled());
    EXPECT_FALSE(controller->IsSilentMode());
    EXPECT_EQ(std::wstring(controller->GetWorkingDirectory()), L"/var/lib/work dir");
    std::int32_t width = 0, height = 0;
    controller->GetWindowSize(width, height);
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 523);
}

TEST_F(AppControllerProxyTest, WithoutAPipeIdOrWithAnArchiveThatDoesNotLoadInitialisationFails) {
    EXPECT_FALSE(Make(L"/P=ABC /ress=default.zeb")->Initialize());
    EXPECT_FALSE(Make(L"/p=ABC /ress=default.zeb|missing.zeb")->Initialize());
    const auto messages = log_.Messages();
    EXPECT_THAT(messages, Contains("Failed to retrieve pipe ID from command line"));
    EXPECT_THAT(messages, Contains("Failed to load " + (BinFolder() / "missing.zeb").string()));
}

TEST_F(AppControllerProxyTest, AppErrorsStayHereTheLastOneAnswers) {
    auto controller = Make(L"/p=ABC /ress=default.zeb");
    ASSERT_TRUE(controller->Initialize());
    EXPECT_EQ(controller->GetAppError(), 0);
    controller->SetAppError(3);
    controller->SetAppError(5);
    EXPECT_EQ(controller->GetAppError(), 5);
}

TEST_F(AppControllerProxyTest, ASecondPresenterGetsTheSameFlowWithoutReconnecting) {
    auto controller = Make(L"/p=ABC /ress=default.zeb");
    ASSERT_TRUE(controller->Initialize());
    InstallCore::testing::RecordingPresenter first, second;
    InstallCore::IWebViewFlow* flow = controller->GetFlow(&first);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(controller->GetFlow(&second), flow);
    controller.reset();
    EXPECT_THAT(log_.Messages(), Contains("Change presenter for existing flow proxy"));
}

}  // namespace
}  // namespace app_controller_proxy_test
