#pragma once

#include "XmlUpdater/Engine/ProgressManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/tests/Engine/EngineTestSupport.h"
#include "XmlUpdater/tests/Support/HttpsTestServer.h"
#include "XmlUpdater/tests/Support/TestCertificates.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace XMLUpdater::v3::testing {

// A progress sink that keeps every call; it can raise a stop flag at the first progress report.
class RecordingProgress : public progress_manager {
public:
    struct Call {
        std::string kind;  // "start", "progress", "end"
        std::wstring id;
        std::wstring extra;
        std::uint64_t total = 0, soFar = 0, chunk = 0;
        int code = -1;
        std::uint32_t error = 0;
    };
    void start(const std::wstring& id, const std::wstring& extra) override {
        Call call{"start", id, {}};
        call.extra = extra;
        calls.push_back(call);
    }
    void progress(const std::wstring& id, const std::wstring& extra, std::uint64_t total, std::uint64_t soFar,
                  std::uint64_t chunk) override {
        Call call{"progress", id, {}};
        call.extra = extra;
        call.total = total;
        call.soFar = soFar;
        call.chunk = chunk;
        calls.push_back(call);
        if (stopOnProgress != nullptr) stopOnProgress->store(true);
    }
    void end(const std::wstring& id, int code, std::uint32_t error) override {
        Call call{"end", id, {}};
        call.code = code;
        call.error = error;
        calls.push_back(call);
    }
    std::vector<Call> Of(const std::string& kind) const {
        std::vector<Call> selected;
        for (const Call& call : calls) {
            if (call.kind == kind) selected.push_back(call);
        }
        return selected;
    }
    std::vector<Call> calls;
    std::atomic<bool>* stopOnProgress = nullptr;
};

// One loopback server (and its authority) for the whole suite; each test has its own machine root that trusts
// the authority and a recording engine logger.
class DownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    void SetUp() override;
    void TearDown() override;

    bool Logged(const std::wstring& fragment) const;
    std::wstring LogText() const;

    static std::filesystem::path suiteFolder_;
    static std::unique_ptr<TestCertificateAuthority> authority_;
    static std::unique_ptr<HttpsTestServer> server_;

    std::unique_ptr<platform::testing::TestMachineRoot> root_;
    std::shared_ptr<RecordingLogger> logger_;
};

}  // namespace XMLUpdater::v3::testing
