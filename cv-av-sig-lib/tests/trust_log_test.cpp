/*
 * Checks the log lines that validate_file writes, word for word, for a fresh check, a cached one
 * and a file whose identity can't be read. A made-up reader returns a fixed verified signature, so
 * no real signing is needed and the files' contents don't matter. The session collects the
 * messages, and the tests search them for the expected text.
 */
#include "cv-av-sig-lib/trust/signature_evaluation.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace ctp::trust {
namespace trust_log_test {
namespace {

namespace crypto = core_tech::v1::crypto;

// Passes if the text occurs within some line. Neither the order of lines nor how often they occur
// is tested.
bool HasLineContaining(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

class TrustLog : public ::testing::Test {
protected:
    // Members are constructed before SetUp runs, so the threshold guard and the session are in
    // place when verbose logging is turned on.
    void SetUp() override { log_enable_verbose(); }

    // The returned reader captures this to count its calls, so it must not outlive the fixture. It
    // ignores its arguments and therefore answers even for a path that doesn't exist.
    signature_reader MakerSigned() {
        return [this](int, crypto::signature_type, std::wstring_view) -> core_tech::v1::outcome<crypto::signature_list> {
            ++reads_;
            auto signature = std::make_unique<crypto::signature_info>();
            signature->type = crypto::signature_types::embedded;
            signature->status = crypto::signature_statuses::verified;
            signature->signer = std::make_unique<crypto::certificate_info>();
            signature->signer->subject_name = L"Corvane Software";
            // Must equal the digest in the test's table row, 32 bytes of 0xAB, for the signer to
            // match.
            signature->signer->signature_hash = std::vector<std::uint8_t>(32, 0xAB);
            crypto::signature_list list;
            list.push_back(std::move(signature));
            return list;
        };
    }

    InstallCore::testing::ThresholdGuard thresholds_;
    InstallCore::testing::LoggedSession session_;
    result_cache cache_;
    int reads_ = 0;
};

TEST_F(TrustLog, SecondCheckOfTheSameFileLogsTheCachedLine) {
    const auto file = session_.Root().Path() / "lib.so";
    std::ofstream(file) << "x";
    const std::wstring path = platform::Utf8ToWide(file.string());
    auto table = std::make_shared<content>();
    table->version = 7;
    table->entries.push_back({"maker", 0, std::vector<std::uint8_t>(32, 0xAB)});
    validate_request request;
    request.path = path;
    request.flags = 0x83;
    ASSERT_EQ(*validate_file(request, table, cache_, MakerSigned()), 0xDu);
    // 0xD is the sum of the three flags spelled out in the log text below. The second call must
    // give it without another read.
    ASSERT_EQ(*validate_file(request, table, cache_, MakerSigned()), 0xDu);
    EXPECT_EQ(reads_, 1);

    const auto lines = session_.Messages();
    EXPECT_TRUE(HasLineContaining(lines, "[trust] '" + file.string() +
                                             "' cert 1/1: 'Corvane Software', type: 0x2, flags: 0xd "
                                             "[embedded_signed][chained][is_corvane]"));
    EXPECT_TRUE(HasLineContaining(lines, "[trust] (cached valued) '" + file.string() +
                                             "' 0xd [embedded_signed][chained][is_corvane]"));
    EXPECT_TRUE(HasLineContaining(lines, "[trust] (+ 0) validate_file"));
    EXPECT_TRUE(HasLineContaining(lines, "target: '" + file.string() +
                                             "', content version: 7, final_result: 0xd "
                                             "[embedded_signed][chained][is_corvane]"));
}

TEST_F(TrustLog, FileWithoutIdentityIsCheckedEveryTimeAndSaysWhy) {
    validate_request request;
    request.path = L"/nonexistent/trust-log/lib.so";
    request.flags = 0x83;
    // A null table is accepted: the check still succeeds.
    ASSERT_TRUE(validate_file(request, nullptr, cache_, MakerSigned()));
    ASSERT_TRUE(validate_file(request, nullptr, cache_, MakerSigned()));
    // With no identity there is no key to store a result under, so both calls reach the reader.
    EXPECT_EQ(reads_, 2);
    EXPECT_TRUE(HasLineContaining(session_.Messages(), "failed to get journal info for '/nonexistent/trust-log/lib.so'"));
}

}  // namespace
}  // namespace trust_log_test
}  // namespace ctp::trust
