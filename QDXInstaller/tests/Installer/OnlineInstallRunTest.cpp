/*
 * Runs the built `install` program as a child process in silent mode and checks its exit code, its
 * last output line and the query it sent. The fixture starts a log session and trusts a test
 * certificate authority. Each test then starts an update service with that authority, writes the
 * service's address to the machine registry and launches the program on the same machine root. The
 * parameter rows pair the service's fault switches with the expected ending.
 */
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "InstallCore/tests/UpdateCheck/UpdateServiceProcess.h"
#include "QDXInstaller/tests/Installer/InstallProgramSupport.h"
#include "XmlUpdater/tests/Support/HttpsTestServer.h"
#include "XmlUpdater/tests/Support/TestCertificates.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace online_install_run_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using install_program_support::kInstallerLogSession;

constexpr wchar_t kUpdateSettingsKey[] = L"Software\\Corvane\\QDX\\Update";

// Creates the key if needed and stores one string value in the 64-bit registry view. A failed
// ASSERT leaves only this helper, so the calling test is marked failed but goes on.
void WriteMachineText(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
    platform::HKEY opened = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, key, 0, nullptr, 0,
                                       platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY, nullptr, &opened, nullptr),
              platform::ERROR_SUCCESS);
    std::vector<std::uint8_t> bytes = platform::WideToUtf16LeBytes(value);
    // REG_SZ data carries its UTF-16 terminator and is sized in bytes: ten ASCII characters take
    // 20 bytes, so 22 are written.
    bytes.insert(bytes.end(), {0, 0});
    ASSERT_EQ(platform::RegSetValueEx(opened, name, 0, platform::REG_SZ, bytes.data(),
                                      static_cast<platform::DWORD>(bytes.size())),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(opened);
}

// One row of the table; `name` becomes the test's suffix, so it must be unique and hold only
// letters, digits or underscores.
struct OnlineCase {
    const char* name;
    std::vector<std::string> switches;  // the service's fault switches
    int expectedCode;
    // Compared as a whole line, without its line break.
    const char* lastOutLine;
};

// `install /silent=1` against the loopback update service, which answers as its switches say.
class OnlineInstallRun : public ::testing::TestWithParam<OnlineCase> {
protected:
    // The certificate has to be on disk before it is trusted, since trust is given by path.
    void SetUp() override {
        ASSERT_EQ(log_.StartResult(), platform::ERROR_SUCCESS);
        authority_.WriteCertificate(log_.Root().Path() / "ca.pem");
        XMLUpdater::v3::testing::TrustCertificateAuthority(log_.Root().Path() / "ca.pem");
    }
    // GoogleTest calls this even after a failed SetUp or test body, so the session does not stay
    // open for the next row.
    void TearDown() override { platform::trace::StopTraceSession(kInstallerLogSession); }

    // Declared first and so destroyed last: its root folder holds the certificate and the
    // service's folder.
    InstallCore::testing::LoggedSession log_;
    XMLUpdater::v3::testing::TestCertificateAuthority authority_{"Installer online test authority"};
};

TEST_P(OnlineInstallRun, EndsWithTheCodeOfTheAnswer) {
    const OnlineCase& c = GetParam();
    // Must come before the registry write, which needs the running service's address.
    InstallCore::testing::UpdateServiceProcess service(log_.Root().Path() / "service", authority_, c.switches);
    WriteMachineText(kUpdateSettingsKey, L"ServiceUrl", service.BaseUrl());

    // With an empty folder the path below would be plain `install`, looked up from the current
    // directory.
    ASSERT_FALSE(install_program_support::BuildBin().empty()) << "QDX_BIN_DIR is not set";
    const install_program_support::ProgramOutput run =
        install_program_support::RunProgram(install_program_support::BuildBin() / "install", {"/silent=1"},
                                            {{"QDX_MACHINE_ROOT", log_.Root().Path().string()}}, 120s);
    const platform::ProcessWaitResult& result = run.result;
    const std::string& out = run.out;
    // Checked before the exit code, which means something only for a process that ended within the
    // 120 seconds.
    ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, c.expectedCode) << out;

    std::vector<std::string> lines;
    std::istringstream stream(out);
    // A final line break adds no empty entry: "a\nb\n" gives two lines, and the last is "b".
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.lastOutLine);

    // The query carried the product of the configuration.
    bool queried = false;
    for (const auto& request : service.Requests()) {
        // Requests of other types may arrive as well and are not checked.
        if (request.reqtype != "web_install") continue;
        queried = true;
        EXPECT_EQ(request.parameters.at("apps"), "qdx");
        EXPECT_EQ(request.parameters.at("installer"), "qdx16.3.1");
        EXPECT_EQ(request.parameters.at("langid"), "en-us");
    }
    // Only the `--drop` row may pass without a recorded query; with `--malformed`, for example,
    // one must have been seen.
    EXPECT_TRUE(queried || c.switches == std::vector<std::string>{"--drop"});
}

// Only the row without switches ends with 0. Five faults in the service's answer share 602 and the
// same last line, while altered scripts give 600 after the progress output has begun.
INSTANTIATE_TEST_SUITE_P(Answers, OnlineInstallRun, ::testing::Values(
    OnlineCase{"Product", {}, 0, "Installation was successful."},
    OnlineCase{"UnknownStatus", {"--status", "1"}, 602, "No incompatible Antivirus software found."},
    OnlineCase{"HttpError", {"--http-status", "503"}, 602, "No incompatible Antivirus software found."},
    OnlineCase{"Malformed", {"--malformed"}, 602, "No incompatible Antivirus software found."},
    OnlineCase{"Dropped", {"--drop"}, 602, "No incompatible Antivirus software found."},
    // A reply that names no script installs nothing: it is a failed query, not a success.
    OnlineCase{"NoScripts", {"--no-scripts"}, 602, "No incompatible Antivirus software found."},
    OnlineCase{"TamperedScripts", {"--tamper-scripts"}, 600, "Installation is in progress: 0% (Installing files)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace online_install_run_test
