/*
 * Signs a copy of a program with the build's signer and checks the verdict on it, whole and
 * damaged. SetUp leaves the signed file in file_; a test changes bytes of it in memory, and Check
 * splits it into content and signature and verifies one against the other. The split parts point
 * into the buffer they came from, so it must not be resized or replaced while they are in use.
 */
#include "platform/process/Process.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/trust/AppendedSignatureFormat.h"
#include "platform/trust/AuthenticodeSignature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

namespace authenticode = platform::authenticode;
using Bytes = std::vector<std::uint8_t>;

// A copy of a test program signed by the build's code signer.
class AppendedSignature : public ::testing::Test {
protected:
    // The signer works in place: the path it gets last is the one read back afterwards. A failed
    // ASSERT here keeps the test body from running on a file that was not signed.
    void SetUp() override {
        const std::filesystem::path signingDir = QDX_SIGNING_DIR;
        const auto program = root_.Path() / "program";
        std::filesystem::copy_file(std::filesystem::path(QDX_TEST_PROGRAM), program);
        platform::ProcessOptions options;
        options.arguments = {"--key", (signingDir / "maker.key").string(), "--cert", (signingDir / "maker.pem").string(),
                             "--chain", (signingDir / "code-ca.pem").string(), program.string()};
        std::error_code error;
        auto signer = platform::Process::Start(QDX_CODESIGN, options, error);
        ASSERT_FALSE(error) << error.message();
        // The limit turns a signer that hangs into a failed test.
        const auto result = signer.Wait(std::chrono::seconds(60));
        ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
        ASSERT_EQ(result.exitCode, 0);
        std::ifstream in(program, std::ios::binary);
        file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    authenticode::SignerCheck Check(const Bytes& file) {
        const auto parts = platform::appended_signature::split(file);
        // A file that cannot be split gets Malformed, so the tests that expect BadDigest or
        // BadSignature also show that the split still worked.
        if (!parts) return authenticode::SignerCheck::Malformed;
        return authenticode::CheckDetachedSigner(parts->signature, parts->content);
    }

    platform::testing::TestMachineRoot root_;
    Bytes file_;
};

// The baseline for the tests below: the undamaged file passes, so their refusals come from the
// damage.
TEST_F(AppendedSignature, SignedProgramVerifies) { EXPECT_EQ(Check(file_), authenticode::SignerCheck::Valid); }

TEST_F(AppendedSignature, FlippedContentByteIsABadDigest) {
    // The signature follows the content, so a third of the way in lies in the content as long as
    // that makes up more than a third of the file. The signature itself stays whole, hence a wrong
    // digest and not a bad signature.
    file_[file_.size() / 3] ^= 0x01;
    EXPECT_EQ(Check(file_), authenticode::SignerCheck::BadDigest);
}

TEST_F(AppendedSignature, FlippedSignatureByteIsRefused) {
    const auto parts = platform::appended_signature::split(file_);
    ASSERT_TRUE(parts.has_value());
    // The signature value is at the end of the SignedData.
    const std::size_t at = static_cast<std::size_t>(parts->signature.data() - file_.data()) + parts->signature.size() - 20;
    // With a signature of 1500 bytes that starts at 9000, `at` is 9000 + 1500 - 20 = 10480.
    // Flipping a bit with XOR is sure to change the byte, whatever its value.
    file_[at] ^= 0x01;
    EXPECT_EQ(Check(file_), authenticode::SignerCheck::BadSignature);
}

// The verifier would lose its copy of the content on such a signature (a leak the sanitizer builds report).
TEST_F(AppendedSignature, UnknownDigestAlgorithmIsRefused) {
    const auto parts = platform::appended_signature::split(file_);
    ASSERT_TRUE(parts.has_value());
    // The first SHA-256 identifier of a SignedData is its digestAlgorithms entry: make it name no known digest.
    const Bytes sha256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    // The search starts at the signature, because the program's own content may hold the same
    // bytes, and a change there would test the digest instead.
    const auto found = std::search(file_.begin() + (parts->signature.data() - file_.data()), file_.end(),
                                   sha256.begin(), sha256.end());
    ASSERT_NE(found, file_.end());
    *(found + static_cast<std::ptrdiff_t>(sha256.size()) - 1) = 0x7F;
    // Replacing one byte by another keeps the lengths in the encoding right, so the identifier is
    // still well formed but unknown.
    EXPECT_EQ(Check(file_), authenticode::SignerCheck::BadSignature);
}

// The check over content read in chunks passes over the content once, before the signature is decoded, and not
// at all for a signature that names a digest it does not know.
TEST_F(AppendedSignature, ContentFedInChunksIsReadOnce) {
    struct Case {
        const char* name;
        bool damageDigestList;
        authenticode::SignerCheck expected;
        // How many times the check may call the feed.
        std::size_t passes;
    };
    const Case cases[] = {
        {"signed program", false, authenticode::SignerCheck::Valid, 1},
        {"unknown digest listed", true, authenticode::SignerCheck::BadSignature, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy for each case, so the damage does not carry over. The split is made from this
        // copy, since the offset below is counted from its start.
        Bytes file = file_;
        const auto parts = platform::appended_signature::split(file);
        ASSERT_TRUE(parts.has_value());
        if (c.damageDigestList) {
            const Bytes sha256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
            const auto found = std::search(file.begin() + (parts->signature.data() - file.data()), file.end(),
                                           sha256.begin(), sha256.end());
            ASSERT_NE(found, file.end());
            *(found + static_cast<std::ptrdiff_t>(sha256.size()) - 1) = 0x7F;
        }
        const auto content = parts->content;
        std::size_t passes = 0;
        std::size_t bytes = 0;
        const authenticode::ContentFeed feed = [&](const authenticode::ContentSink& sink) {
            ++passes;
            // Content of 10000 bytes goes out as pieces of 4096, 4096 and 1808; the std::min keeps
            // the last one inside the content.
            for (std::size_t at = 0; at < content.size(); at += 4096) {
                const auto piece = content.subspan(at, std::min<std::size_t>(4096, content.size() - at));
                bytes += piece.size();
                // A sink that returns false ends the pass, and the feed hands that on to the
                // check.
                if (!sink(piece)) return false;
            }
            return true;
        };
        EXPECT_EQ(authenticode::CheckDetachedSigner(parts->signature, feed), c.expected);
        EXPECT_EQ(passes, c.passes);
        // The pass count alone would miss a pass that was broken off. The byte count must be the
        // full content size for one pass and 0 for none.
        EXPECT_EQ(bytes, c.passes * content.size());
    }
}

TEST_F(AppendedSignature, TruncatedFileHasNoSignature) {
    // One byte is the smallest cut there is. split is asked directly, because Check would report
    // the missing signature as Malformed.
    file_.resize(file_.size() - 1);
    EXPECT_FALSE(platform::appended_signature::split(file_).has_value());
}

}  // namespace
