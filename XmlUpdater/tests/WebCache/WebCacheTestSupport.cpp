#include "XmlUpdater/tests/WebCache/WebCacheTestSupport.h"

#include "XmlUpdater/Download/DownloadTrust.h"
#include "XmlUpdater/Download/HttpRoboFetch.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/WebCache/WebCache.h"
#include "XmlUpdater/tests/Support/HttpsTestServer.h"
#include "platform/registry/Registry.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/text/TextEncoding.h"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace XMLUpdater::v3::testing {

namespace fs = std::filesystem;

fs::path WebCacheTest::suiteFolder_;
std::unique_ptr<TestCertificateAuthority> WebCacheTest::authority_;
std::unique_ptr<CacheTestServer> WebCacheTest::server_;

std::string PatternBody(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string body(size, '\0');
    for (char& c : body) c = static_cast<char>(generator() & 0xFF);
    return body;
}

std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0xF]);
    }
    return text;
}

std::string ReadWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void SetWebCachePort(std::uint16_t port) {
    platform::testing::RegistryKey key;
    if (platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, kDownloadSettingsKey, 0, nullptr, 0,
                                 platform::KEY_SET_VALUE, nullptr, key.Out(), nullptr) != platform::ERROR_SUCCESS) {
        throw std::runtime_error("cannot create the download settings key");
    }
    const platform::DWORD value = port;
    if (platform::RegSetValueEx(key.Get(), kWebCachePortValue, 0, platform::REG_DWORD,
                                reinterpret_cast<const std::uint8_t*>(&value), sizeof(value)) != platform::ERROR_SUCCESS) {
        throw std::runtime_error("cannot set the web cache port");
    }
}

void WebCacheTest::SetUpTestSuite() {
    std::random_device random;
    suiteFolder_ = fs::temp_directory_path() / ("qdx-web-cache-test-" + std::to_string(random()));
    fs::create_directories(suiteFolder_);
    authority_ = std::make_unique<TestCertificateAuthority>("QDX Web Cache Test CA");
    authority_->WriteCertificate(suiteFolder_ / "ca.pem");
    server_ = std::make_unique<CacheTestServer>(suiteFolder_ / "server", *authority_);
}

void WebCacheTest::TearDownTestSuite() {
    server_.reset();
    authority_.reset();
    std::error_code ignored;
    fs::remove_all(suiteFolder_, ignored);
}

void WebCacheTest::SetUp() {
    root_ = std::make_unique<platform::testing::TestMachineRoot>();
    TrustCertificateAuthority(suiteFolder_ / "ca.pem");
    SetWebCachePort(server_->Port());
    logger_ = std::make_shared<RecordingLogger>();
    InstallLogger(logger_);
    cacheFolder_ = root_->Path() / "cache";
    SetRoboFetchPauseForTesting([this](std::chrono::milliseconds delay) { pauses_.push_back(delay); });
}

void WebCacheTest::TearDown() {
    SetRoboFetchPauseForTesting({});
    InstallLogger(nullptr);
    root_.reset();
}

std::wstring WebCacheTest::CacheFolderText() const { return platform::Utf8ToWide(cacheFolder_.string()); }

std::wstring WebCacheTest::LogText() const {
    std::wstring text;
    for (const LoggedLine& line : logger_->lines) text += std::to_wstring(line.level) + L" " + line.message + L"\n";
    return text;
}

bool WebCacheTest::Logged(const std::wstring& fragment) const {
    for (const LoggedLine& line : logger_->lines) {
        if (line.message.find(fragment) != std::wstring::npos) return true;
    }
    return false;
}

}  // namespace XMLUpdater::v3::testing
