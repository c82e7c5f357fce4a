/*
 * Signs small executables, a cabinet and a native program, then checks the result code,
 * verification time and countersigner that trust::VerifyFileSignature reports for them. The
 * fixture first installs the build's root certificate among the machine's trusted roots, because
 * the chain check fails without it. Its helpers return finished files as bytes, which the tests
 * verify with a signature index, flags and a point in time. Moving that time past the signer's
 * expiry shows whether a timestamp carries the signature. The last test checks the file time
 * conversions on their own.
 */
#include "AuthenticodeTestSupport.h"
#include "LegacyTimestampServer.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/trust/CertificateChain.h"
#include "platform/trust/CodeTrust.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace trust = platform::trust;
namespace certificates = platform::certificates;

constexpr long kDay = 86400;

class CodeTrust : public platform::testing::AuthenticodeSigningTest {
protected:
    void SetUp() override { TrustBuildRoot(); }

    void TrustBuildRoot() {
        const auto folder = platform::MachinePath(platform::MachinePlace::TrustedRoots);
        std::filesystem::create_directories(folder);
        // Overwriting lets the setup run again over a folder that already holds the root; a plain
        // copy would fail on the existing file.
        std::filesystem::copy_file(SigningDir() / "root-ca.pem", folder / "build-root.pem",
                                   std::filesystem::copy_options::overwrite_existing);
    }

    Bytes SignedPe(const std::vector<std::string>& extra = {}) {
        return Sign(platform::testing::MinimalPe(), ".exe", extra);
    }

    // osslsigncode arguments that stamp the signature at `at` with the build's time-stamping certificate.
    static std::vector<std::string> TimestampedAt(std::time_t at) {
        // The time goes over as whole Unix seconds, so a test can compare the reported
        // verification time exactly.
        return {"-TSA-certs", (SigningDir() / "timestamping.pem").string(), "-TSA-key",
                (SigningDir() / "timestamping.key").string(), "-TSA-time", std::to_string(at)};
    }

    // The build's time-stamping certificate as an RSA countersigner; `adjust` changes what the responder does.
    platform::testing::LegacyTimestampOptions Countersigner(std::time_t at) {
        platform::testing::LegacyTimestampOptions options;
        options.certificate = SigningDir() / "timestamping.pem";
        options.key = SigningDir() / "timestamping.key";
        options.signingTime = at;
        return options;
    }

    Bytes CountersignedPe(const platform::testing::LegacyTimestampOptions& options) {
        // The responder must be up while the signing tool runs. As a local it outlives the return
        // expression, so it goes away after SignedPe has its result.
        const platform::testing::LegacyTimestampServer server(root_.Path() / "responder", options);
        return SignedPe({"-t", server.Url()});
    }

    Bytes SignedProgram() {
        const auto program = root_.Path() / "program";
        // Signing happens in place, so it works on a copy and the test program itself stays
        // unsigned, as UnsignedFilesHaveNoSignature needs. The copy has no overwrite option and
        // fails if the target exists, so call this once per root_.
        std::filesystem::copy_file(std::filesystem::path(QDX_TEST_PROGRAM), program);
        Run(QDX_CODESIGN, {"--key", (SigningDir() / "maker.key").string(), "--cert",
                           (SigningDir() / "maker.pem").string(), "--chain", (SigningDir() / "code-ca.pem").string(),
                           program.string()});
        return Read(program);
    }

    // Read once per test object, so stamping, verifying and the expected values share the same
    // second even when signing takes longer.
    const std::time_t now_ = std::time(nullptr);
};

TEST_F(CodeTrust, SignedImageOfTheMakerIsTrusted) {
    const auto answer = trust::VerifyFileSignature(SignedPe(), 0, 0, now_);
    EXPECT_EQ(answer.result, 0);
    EXPECT_EQ(answer.secondarySignatures, 0u);
    ASSERT_TRUE(answer.signature.has_value());
    EXPECT_EQ(answer.signature->verifyAsOf, trust::FileTimeFromUnix(now_));
    EXPECT_FALSE(answer.signature->counterSigner.has_value());
}

TEST_F(CodeTrust, SignedCabinetAndSignedProgramAreTrusted) {
    const auto folder = root_.Path() / "content";
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // gcab reads it.
    std::ofstream(folder / "a.txt") << "content\n";
    Run("/usr/bin/gcab", {"-c", (root_.Path() / "c.cab").string(), "a.txt"}, folder);
    EXPECT_EQ(trust::VerifyFileSignature(Sign(Read(root_.Path() / "c.cab"), ".cab"), 0, 0, now_).result, 0);
    EXPECT_EQ(trust::VerifyFileSignature(SignedProgram(), 0, 0, now_).result, 0);
}

TEST_F(CodeTrust, UnsignedFilesHaveNoSignature) {
    EXPECT_EQ(trust::VerifyFileSignature(platform::testing::MinimalPe(), 0, 0, now_).result, trust::kTrustNoSignature);
    EXPECT_EQ(trust::VerifyFileSignature(Read(QDX_TEST_PROGRAM), 0, 0, now_).result, trust::kTrustNoSignature);
    // 300 equal bytes match no known file format, which is a different answer from a recognised
    // file that carries no signature.
    EXPECT_EQ(trust::VerifyFileSignature(Bytes(300, 0x41), 0, 0, now_).result, trust::kTrustSubjectFormUnknown);
}

TEST_F(CodeTrust, TamperedFilesAreABadDigest) {
    Bytes image = SignedPe();
    // Flipping one bit keeps the size and layout, so the file is still recognised and its
    // signature still found; the digest is what no longer matches.
    image[0x300] ^= 0x01;
    EXPECT_EQ(trust::VerifyFileSignature(image, 0, 0, now_).result, trust::kTrustBadDigest);
    Bytes program = SignedProgram();
    program[program.size() / 4] ^= 0x01;
    EXPECT_EQ(trust::VerifyFileSignature(program, 0, 0, now_).result, trust::kTrustBadDigest);
    // Hash-only verification still sees the changed bytes.
    EXPECT_EQ(trust::VerifyFileSignature(image, 0, trust::kProviderHashOnly, now_).result, trust::kTrustBadDigest);
}

TEST_F(CodeTrust, NestedSignaturesAreIndexed) {
    // Signing the signed image again with -nest keeps the first signature as index 0 and adds the
    // sha384 one as index 1. Index 2 is then past the end and answers like an unsigned file.
    const Bytes twice = Sign(SignedPe(), ".exe", {"-nest", "-h", "sha384"});
    const auto primary = trust::VerifyFileSignature(twice, 0, 0, now_);
    EXPECT_EQ(primary.result, 0);
    EXPECT_EQ(primary.secondarySignatures, 1u);
    EXPECT_EQ(trust::VerifyFileSignature(twice, 1, 0, now_).result, 0);
    EXPECT_EQ(trust::VerifyFileSignature(twice, 2, 0, now_).result, trust::kTrustNoSignature);
}

TEST_F(CodeTrust, WithoutTheTrustedRootTheChainFailsUnlessOnlyTheHashIsAsked) {
    // Undoes what SetUp installed. Signing does not need the trusted root, so the image still
    // comes out intact and the chain is the one thing that fails.
    std::filesystem::remove_all(platform::MachinePath(platform::MachinePlace::TrustedRoots));
    const Bytes image = SignedPe();
    EXPECT_EQ(trust::VerifyFileSignature(image, 0, 0, now_).result, certificates::kCertChaining);
    EXPECT_EQ(trust::VerifyFileSignature(image, 0, trust::kProviderHashOnly, now_).result, 0);
}

TEST_F(CodeTrust, AnExpiredSignerNeedsAValidTimestamp) {
    const std::time_t later = now_ + 4000 * kDay;  // beyond the maker certificate's ten years
    EXPECT_EQ(trust::VerifyFileSignature(SignedPe(), 0, 0, later).result, certificates::kCertExpired);

    const auto stamped = trust::VerifyFileSignature(SignedPe(TimestampedAt(now_)), 0, 0, later);
    EXPECT_EQ(stamped.result, 0);
    ASSERT_TRUE(stamped.signature && stamped.signature->counterSigner);
    // The signer is judged at the stamped time instead of the time passed in, which is why a
    // certificate expired at `later` still passes.
    EXPECT_EQ(stamped.signature->verifyAsOf, trust::FileTimeFromUnix(now_));
    EXPECT_EQ(stamped.signature->counterSigner->verifyAsOf, trust::FileTimeFromUnix(now_));
}

TEST_F(CodeTrust, ATimestampFromBeforeTheSignerWasValidDoesNotHelp) {
    // Stamped before the build's certificates existed: the time-stamping chain does not hold at that time.
    const auto answer = trust::VerifyFileSignature(SignedPe(TimestampedAt(now_ - 30 * kDay)), 0, 0, now_);
    // The signer's certificate is still valid at now_, yet the result is a failure: a timestamp
    // that does not hold is an error and is not ignored.
    EXPECT_EQ(answer.result, trust::kTrustTimeStamp);
}

TEST_F(CodeTrust, AnRsaCountersignatureVouchesForAnExpiredSignerAtItsSigningTime) {
    const std::time_t later = now_ + 4000 * kDay;
    const auto answer = trust::VerifyFileSignature(CountersignedPe(Countersigner(now_)), 0, 0, later);
    EXPECT_EQ(answer.result, 0);
    ASSERT_TRUE(answer.signature && answer.signature->counterSigner);
    EXPECT_EQ(answer.signature->verifyAsOf, trust::FileTimeFromUnix(now_));
    const auto& counter = *answer.signature->counterSigner;
    EXPECT_EQ(counter.verifyAsOf, trust::FileTimeFromUnix(now_));
    // These two fields tell the kinds of timestamp apart: an RSA countersignature brings a signer
    // info and no signed data of its own, while the -TSA form in the last timestamp test fills
    // signedData.
    EXPECT_TRUE(counter.signedData.empty());
    EXPECT_FALSE(counter.signerInfo.empty());
}

TEST_F(CodeTrust, AFlawedRsaCountersignatureIsNoTimestamp) {
    struct Case {
        const char* name;
        // A plain function pointer accepts lambdas without captures, so the current time comes in
        // as an argument instead of being read from now_.
        void (*adjust)(platform::testing::LegacyTimestampOptions&, std::time_t now);
    };
    const Case cases[] = {
        {"digest over other bytes", [](auto& o, std::time_t) { o.wrongDigest = true; }},
        {"no signing time", [](auto& o, std::time_t) { o.noSigningTime = true; }},
        {"signed before the countersigner was valid", [](auto& o, std::time_t now) { o.signingTime = now - 30 * kDay; }},
        {"countersigner without the time-stamping usage", [](auto& o, std::time_t) {
             o.certificate = SigningDir() / "maker.pem";
             o.key = SigningDir() / "maker.key";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = Countersigner(now_);
        c.adjust(options, now_);
        const Bytes image = CountersignedPe(options);
        // Verified while the signer is still valid, so expiry cannot cause the failure. The
        // signature is still reported, but without a countersigner and with the passed time as its
        // verification time.
        const auto answer = trust::VerifyFileSignature(image, 0, 0, now_);
        EXPECT_EQ(answer.result, trust::kTrustTimeStamp);
        ASSERT_TRUE(answer.signature);
        EXPECT_FALSE(answer.signature->counterSigner);
        EXPECT_EQ(answer.signature->verifyAsOf, trust::FileTimeFromUnix(now_));
    }
}

TEST_F(CodeTrust, OfTwoValidTimestampsTheLastOneCounts) {
    // Two different times, both well before the verification time, show by the reported value
    // which timestamp was used.
    const std::time_t first = now_ + 60;
    const std::time_t second = now_ + 120;
    const Bytes countersigned = CountersignedPe(Countersigner(first));
    const auto in = Write("countersigned.exe", countersigned);
    const auto out = root_.Path() / "stamped-twice.exe";
    auto arguments = TimestampedAt(second);
    // osslsigncode expects its command first, so "add" goes in front of the timestamp options and
    // the file names follow at the end.
    arguments.insert(arguments.begin(), "add");
    arguments.insert(arguments.end(), {"-in", in.string(), "-out", out.string()});
    Run("/usr/bin/osslsigncode", arguments);

    const auto answer = trust::VerifyFileSignature(Read(out), 0, 0, now_ + 4000 * kDay);
    EXPECT_EQ(answer.result, 0);
    ASSERT_TRUE(answer.signature && answer.signature->counterSigner);
    EXPECT_EQ(answer.signature->verifyAsOf, trust::FileTimeFromUnix(second));
    EXPECT_FALSE(answer.signature->counterSigner->signedData.empty());
}

TEST(FileTime, ConversionsRoundTrip) {
    // File times count 100-nanosecond steps from 1601, and Unix time starts 11644473600 seconds
    // later; times 10000000 that gives 116444736000000000.
    EXPECT_EQ(trust::FileTimeFromUnix(0), 116444736000000000ULL);
    EXPECT_EQ(trust::UnixFromFileTime(trust::FileTimeFromUnix(1700000000)), 1700000000);
}

}  // namespace
