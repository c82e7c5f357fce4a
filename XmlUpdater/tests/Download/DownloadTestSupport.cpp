#include "XmlUpdater/tests/Download/DownloadTestSupport.h"

#include <random>

namespace XMLUpdater::v3::testing {

namespace fs = std::filesystem;

fs::path DownloadTest::suiteFolder_;
std::unique_ptr<TestCertificateAuthority> DownloadTest::authority_;
std::unique_ptr<HttpsTestServer> DownloadTest::server_;

void DownloadTest::SetUpTestSuite() {
    std::random_device random;
    suiteFolder_ = fs::temp_directory_path() / ("qdx-download-test-" + std::to_string(random()));
    fs::create_directories(suiteFolder_);
    authority_ = std::make_unique<TestCertificateAuthority>("QDX Download Test CA");
    authority_->WriteCertificate(suiteFolder_ / "ca.pem");
    server_ = std::make_unique<HttpsTestServer>(suiteFolder_ / "server", *authority_);
}

void DownloadTest::TearDownTestSuite() {
    server_.reset();
    authority_.reset();
    std::error_code ignored;
    fs::remove_all(suiteFolder_, ignored);
}

void DownloadTest::SetUp() {
    root_ = std::make_unique<platform::testing::TestMachineRoot>();
    TrustCertificateAuthority(suiteFolder_ / "ca.pem");
    logger_ = std::make_shared<RecordingLogger>();
    InstallLogger(logger_);
}

void DownloadTest::TearDown() {
    InstallLogger(nullptr);
    root_.reset();
}

bool DownloadTest::Logged(const std::wstring& fragment) const {
    for (const LoggedLine& line : logger_->lines) {
        if (line.message.find(fragment) != std::wstring::npos) return true;
    }
    return false;
}

std::wstring DownloadTest::LogText() const {
    std::wstring text;
    for (const LoggedLine& line : logger_->lines) text += std::to_wstring(line.level) + L" " + line.message + L"\n";
    return text;
}

}  // namespace XMLUpdater::v3::testing
