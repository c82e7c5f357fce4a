#include "InstallCore/src/UIProxy/UIHostLauncher.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/tests/ProcessTestPrograms.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace host_start_refusal_test {
namespace {

namespace fs = std::filesystem;
using InstallCore::UIHostLauncher;

constexpr std::uint32_t kNobody = 65534;

struct RefusalCase {
    const char* name;
    unsigned folderMode;
    unsigned programMode;
    bool asksToMove;  // the refusal asks to run the installer from another folder
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

// A host whose program its user may not run: the child fails before the program starts, so the host can say nothing
// itself. The refusal names the cause, and asks to move the installer only when a folder on its way is closed.
class HostStartRefusal : public ::testing::TestWithParam<RefusalCase> {
protected:
    void SetUp() override {
        if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to start a program as another user";
        ASSERT_EQ(::chmod(log_.Root().Path().c_str(), 0755), 0);
        folder_ = log_.Root().Path() / "opt/host";
        fs::create_directories(folder_);
        ASSERT_EQ(::chmod((log_.Root().Path() / "opt").c_str(), 0755), 0);
        const fs::path host = folder_ / "cv-inst-uihost";
        fs::copy_file(platform::testing::TestProgram("uihost_probe"), host);
        const fs::path keys = QDX_SIGNING_DIR;
        platform::ProcessOptions options;
        options.arguments = {"--key", (keys / "maker.key").string(), "--cert", (keys / "maker.pem").string(), "--chain",
                             (keys / "code-ca.pem").string(), host.string()};
        std::error_code error;
        platform::Process signer = platform::Process::Start(QDX_CODESIGN, options, error);
        ASSERT_TRUE(signer.IsValid()) << error.message();
        ASSERT_EQ(signer.Wait(std::chrono::seconds(60)).exitCode, 0);
    }

    InstallCore::testing::LoggedSession log_;
    fs::path folder_;
};

TEST_P(HostStartRefusal, TheCauseIsSaidAndMovingIsAskedOnlyForAClosedFolder) {
    const RefusalCase& c = GetParam();
    ASSERT_EQ(::chmod((folder_ / "cv-inst-uihost").c_str(), c.programMode), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), c.folderMode), 0);
    platform::DesktopUser user;
    user.credentials = platform::ProcessCredentials{kNobody, kNobody, {}};
    user.name = "nobody";
    user.home = "/nonexistent";
    UIHostLauncher launcher(user);
    std::int32_t exitCode = 0;
    const bool launched = launcher.Launch(folder_, UIHostLauncher::BuildArguments({}), {}, exitCode);
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    EXPECT_FALSE(launched);
    const std::string refusal = launcher.Refusal();
    if (c.asksToMove) {
        EXPECT_EQ(refusal, "The UI host was not started: its user (uid 65534) cannot reach the installer's folder " +
                               folder_.string() +
                               ": run the installer from a folder that other users may enter (it and every folder "
                               "above it open to them, as /opt or /usr/local are)");
    } else {
        EXPECT_EQ(refusal, "The UI host was not started: its program " + (folder_ / "cv-inst-uihost").string() +
                               " could not be started as its user (uid 65534): Permission denied");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostStartRefusal,
                         ::testing::Values(RefusalCase{"ProgramClosedInAnOpenFolder", 0755, 0700, false},
                                           RefusalCase{"ClosedFolder", 0700, 0755, true}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace host_start_refusal_test
