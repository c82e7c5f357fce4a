#pragma once

#include "XmlUpdater/WebCache/Cached_object.h"
#include "XmlUpdater/tests/Engine/EngineTestSupport.h"
#include "XmlUpdater/tests/Support/CacheTestServer.h"
#include "XmlUpdater/tests/Support/TestCertificates.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace XMLUpdater::v3::testing {

// A body of `size` bytes that differs for every `seed`.
std::string PatternBody(std::size_t size, unsigned seed);
std::string Sha256Hex(const std::string& bytes);
std::string ReadWholeFile(const std::filesystem::path& path);
// Points the web cache of this machine root at `port` (the test-only port setting).
void SetWebCachePort(std::uint16_t port);

struct ProgressCall {
    std::int64_t total = 0;
    std::uint64_t offset = 0;
    std::uint32_t chunk = 0;
};

// One cache test server (and its authority) for the suite; each test gets a machine root that trusts the
// authority and sends the web cache to the server's port, a recording engine logger, and recorded pauses
// between fetch tries (nothing really waits).
class WebCacheTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    void SetUp() override;
    void TearDown() override;

    FetchProgress Recorder() {
        return [this](std::int64_t total, std::uint64_t offset, std::uint32_t chunk) {
            progress_.push_back({total, offset, chunk});
        };
    }
    std::wstring CacheFolderText() const;
    std::wstring LogText() const;
    bool Logged(const std::wstring& fragment) const;

    static std::filesystem::path suiteFolder_;
    static std::unique_ptr<TestCertificateAuthority> authority_;
    static std::unique_ptr<CacheTestServer> server_;

    std::unique_ptr<platform::testing::TestMachineRoot> root_;
    std::shared_ptr<RecordingLogger> logger_;
    std::filesystem::path cacheFolder_;
    std::vector<std::chrono::milliseconds> pauses_;
    std::vector<ProgressCall> progress_;
};

}  // namespace XMLUpdater::v3::testing
