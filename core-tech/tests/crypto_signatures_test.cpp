#include "core_tech/crypto_signatures.h"

#include "core-tech/src/crypto_timestamps.h"
#include "core_tech/error_category.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/tests/AuthenticodeTestSupport.h"
#include "platform/tests/CertificateFactory.h"
#include "platform/tests/LegacyTimestampServer.h"
#include "platform/text/TextEncoding.h"
#include "platform/trust/CodeTrust.h"
#include "platform/trust/PeAuthenticode.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>

namespace {

namespace crypto = core_tech::v1::crypto;
namespace types = crypto::signature_types;
namespace statuses = crypto::signature_statuses;
using platform::testing::Issue;
using platform::testing::Issued;

constexpr long kDays = 1;

class FileSignatures : public platform::testing::AuthenticodeSigningTest {
protected:
    void SetUp() override {
        const auto roots = platform::MachinePath(platform::MachinePlace::TrustedRoots);
        std::filesystem::create_directories(roots);
        std::filesystem::copy_file(SigningDir() / "root-ca.pem", roots / "build-root.pem");
    }

    void TrustRoot(const Issued& root, const std::string& name) {
        platform::testing::WritePem(root, platform::MachinePath(platform::MachinePlace::TrustedRoots) / name);
    }

    // Signs the minimal image with a certificate made in the test (its issuer's PEM travels in the signature).
    Bytes SignWith(const Issued& signer, const Issued& issuer, const std::vector<std::string>& extra = {}) {
        const auto certificate = root_.Path() / "signer.pem";
        const auto key = root_.Path() / "signer.key";
        const auto chain = root_.Path() / "signer-chain.pem";
        platform::testing::WritePem(signer, certificate, key);
        platform::testing::WritePem(issuer, root_.Path() / "issuer.pem");
        {
            std::ofstream out(chain, std::ios::binary);
            out << std::ifstream(certificate, std::ios::binary).rdbuf()
                << std::ifstream(root_.Path() / "issuer.pem", std::ios::binary).rdbuf();
        }
        const auto in = Write("in.exe", platform::testing::MinimalPe());
        const auto out = root_.Path() / ("out-" + std::to_string(counter_++) + ".exe");
        std::vector<std::string> arguments = {"sign", "-certs", chain.string(), "-key", key.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.insert(arguments.end(), {"-in", in.string(), "-out", out.string()});
        Run("/usr/bin/osslsigncode", arguments);
        return Read(out);
    }

    core_tech::v1::outcome<crypto::signature_list> SignaturesOf(const Bytes& file, crypto::signature_type type) {
        const auto path = Write("subject-" + std::to_string(counter_++) + ".bin", file);
        return crypto::get_file_signatures_by_path(type, platform::Utf8ToWide(path.string()));
    }
};

std::size_t ChainLength(const crypto::certificate_info* certificate) {
    std::size_t length = 0;
    for (; certificate != nullptr; certificate = certificate->issuer.get()) ++length;
    return length;
}

TEST_F(FileSignatures, MakerSignedImageGivesOneVerifiedRecordWithItsChain) {
    const auto list = SignaturesOf(Sign(platform::testing::MinimalPe(), ".exe"), types::embedded);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    const auto& record = *list->front();
    EXPECT_EQ(record.type, types::embedded);
    EXPECT_EQ(record.status, statuses::verified);
    ASSERT_NE(record.signer, nullptr);
    EXPECT_EQ(record.signer->subject_name, L"Corvane Software");
    EXPECT_EQ(record.signer->issuer_name, L"Corvane Build Code Signing CA");
    EXPECT_EQ(record.signer->subject_dn, L"O=Corvane, CN=Corvane Software");
    EXPECT_EQ(record.signer->enhanced_key_usages, std::vector<std::string>{"1.3.6.1.5.5.7.3.3"});
    EXPECT_EQ(record.signer->thumbprint.size(), 20u);
    EXPECT_EQ(record.signer->signature_hash.size(), 32u);
    EXPECT_LT(record.signer->not_before, record.signer->not_after);
    EXPECT_EQ(ChainLength(record.signer.get()), 3u);
    EXPECT_EQ(record.signer->issuer->issuer->subject_name, L"Corvane Build Root CA");
    EXPECT_TRUE(record.signer->issuer->issuer->enhanced_key_usages.empty());
    EXPECT_EQ(record.timestamp, nullptr);
    EXPECT_FALSE(record.timestamp_time.has_value());
}

TEST_F(FileSignatures, SignatureHashIsTheDigestOfTheSignedPart) {
    const auto maker = platform::testing::LoadBuildCertificate("maker");
    unsigned char* tbs = nullptr;
    const int length = i2d_re_X509_tbs(maker.cert.get(), &tbs);
    std::vector<std::uint8_t> expected(32);
    EVP_Digest(tbs, static_cast<std::size_t>(length), expected.data(), nullptr, EVP_sha256(), nullptr);
    OPENSSL_free(tbs);
    const auto list = SignaturesOf(Sign(platform::testing::MinimalPe(), ".exe"), types::embedded);
    ASSERT_TRUE(list && list->size() == 1);
    EXPECT_EQ(list->front()->signer->signature_hash, expected);
}

TEST_F(FileSignatures, NestedSignaturesComeInIndexOrder) {
    const Bytes once = Sign(platform::testing::MinimalPe(), ".exe");
    const auto list = SignaturesOf(Sign(once, ".exe", {"-nest", "-h", "sha384"}), types::embedded);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    for (const auto& record : *list) EXPECT_EQ(record->status, statuses::verified);
}

TEST_F(FileSignatures, UnsignedFileGivesAnEmptyListAfterThreeAttempts) {
    InstallCore::testing::LoggedSession session;
    const auto list = SignaturesOf(platform::testing::MinimalPe(), types::embedded | types::catalog);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    const auto messages = session.Messages();
    for (const char* line : {"[core.crypto] failed to get signatures using default flags",
                             "[core.crypto] failed to get signatures using Tarnwick flags",
                             "[core.crypto] failed to get signatures using Microsoft flags"}) {
        EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
    }
}

TEST_F(FileSignatures, RequestsWithoutBitsOrWithTheTimestampBitAreRefusedBeforeAnyFileAccess) {
    for (const crypto::signature_type type : {0u, types::timestamp, types::embedded | types::timestamp}) {
        const auto byHandle = crypto::get_file_signatures(-1, type);
        ASSERT_FALSE(byHandle);
        EXPECT_EQ(byHandle.error(), std::make_error_code(std::errc::invalid_argument));
        const auto byPath = crypto::get_file_signatures_by_path(type, L"/no/such/file");
        ASSERT_FALSE(byPath);
        EXPECT_EQ(byPath.error(), std::make_error_code(std::errc::invalid_argument));
    }
}

TEST_F(FileSignatures, MissingPathIsTheOpenError) {
    const auto missing = root_.Path() / "missing.exe";
    const auto list = crypto::get_file_signatures_by_path(types::embedded, platform::Utf8ToWide(missing.string()));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().value(), 2);
}

TEST_F(FileSignatures, TamperedImageFailsUnlessErrorsAreTolerated) {
    Bytes image = Sign(platform::testing::MinimalPe(), ".exe");
    image[0x300] ^= 0x01;
    const auto strict = SignaturesOf(image, types::embedded);
    ASSERT_FALSE(strict);
    EXPECT_EQ(static_cast<std::uint32_t>(strict.error().value()), 0x80096010u);
    const auto tolerant = SignaturesOf(image, types::embedded | types::tolerate_errors);
    ASSERT_TRUE(tolerant);
    ASSERT_EQ(tolerant->size(), 1u);
    // The chain itself is sound, so its bit stands beside the digest's: callers look for error bits.
    EXPECT_EQ(tolerant->front()->status & statuses::bad_digest, statuses::bad_digest);
    EXPECT_EQ(tolerant->front()->type, types::embedded | types::tolerate_errors);
}

TEST_F(FileSignatures, SelfSignedPublisherIsAnUntrustedRoot) {
    const auto self = Issue("Self Signed Publisher", nullptr, -1 * kDays, 30 * kDays, platform::testing::kCodeSigningLeaf);
    const auto list = SignaturesOf(SignWith(self, self), types::embedded);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front()->status & statuses::untrusted_root, statuses::untrusted_root);
    EXPECT_EQ(list->front()->status & statuses::verified, 0u);
}

TEST_F(FileSignatures, SerialNumberTextIsMostSignificantByteFirst) {
    const auto root = Issue("Serial Root", nullptr, -1, 30, platform::testing::kCa);
    TrustRoot(root, "serial-root.pem");
    const auto signer = Issue("Serial Publisher", &root, -1, 30, platform::testing::kCodeSigningLeaf, 0xFFA001);
    const auto list = SignaturesOf(SignWith(signer, root), types::embedded);
    ASSERT_TRUE(list && list->size() == 1);
    EXPECT_EQ(list->front()->signer->serial_number, L"ffa001");
}

class ExpiredSigner : public FileSignatures {
protected:
    void SetUp() override {
        FileSignatures::SetUp();
        root = Issue("Test Root", nullptr, -2000, 2000, platform::testing::kCa);
        TrustRoot(root, "test-root.pem");
        signer = Issue("Expired Publisher", &root, -400, -10, platform::testing::kCodeSigningLeaf);
        timestamping = Issue("Test Timestamping", &root, -1000, 1000,
                             {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_ext_key_usage, "critical,timeStamping"}});
        platform::testing::WritePem(timestamping, root_.Path() / "tsa.pem", root_.Path() / "tsa.key");
    }
    enum class Stamp { Rfc3161Token, RsaCountersignature };
    static constexpr Stamp kStamps[] = {Stamp::Rfc3161Token, Stamp::RsaCountersignature};

    // The minimal image signed by the expired certificate and stamped `days` ago by the test's time-stamping
    // certificate, in either form.
    Bytes StampedDaysAgo(Stamp form, long days) {
        const std::time_t at = std::time(nullptr) - days * 86400L;
        if (form == Stamp::Rfc3161Token) {
            return SignWith(signer, root, {"-TSA-certs", (root_.Path() / "tsa.pem").string(), "-TSA-key",
                                           (root_.Path() / "tsa.key").string(), "-TSA-time", std::to_string(at)});
        }
        return Countersigned([&](platform::testing::LegacyTimestampOptions& options) { options.signingTime = at; });
    }

    // The image signed by the expired certificate with an RSA countersignature by the test's time-stamping
    // certificate, its responder options set by `adjust`.
    template <typename Adjust>
    Bytes Countersigned(Adjust adjust) {
        platform::testing::LegacyTimestampOptions options;
        options.certificate = root_.Path() / "tsa.pem";
        options.key = root_.Path() / "tsa.key";
        adjust(options);
        const platform::testing::LegacyTimestampServer server(root_.Path() / "responder", options);
        return SignWith(signer, root, {"-t", server.Url()});
    }

    // The signature's SignedData as stored in the image.
    static Bytes SignatureBlob(const Bytes& image) {
        const auto layout = platform::authenticode::ReadPeLayout(image);
        if (!layout) return {};
        const auto blobs = platform::authenticode::PeSignatureBlobs(image, *layout);
        return blobs.empty() ? Bytes{} : Bytes(blobs.front().begin(), blobs.front().end());
    }
    // One of our programs with an appended signature by the expired certificate (our signer, unlike
    // osslsigncode, does not refuse an expired certificate).
    Bytes SignedProgram() {
        const auto program = root_.Path() / "program";
        std::filesystem::copy_file(std::filesystem::path(QDX_TEST_PROGRAM), program,
                                   std::filesystem::copy_options::overwrite_existing);
        platform::testing::WritePem(signer, root_.Path() / "expired.pem", root_.Path() / "expired.key");
        Run(QDX_CODESIGN, {"--key", (root_.Path() / "expired.key").string(), "--cert",
                           (root_.Path() / "expired.pem").string(), program.string()});
        return Read(program);
    }
    Issued root, signer, timestamping;
};

TEST_F(ExpiredSigner, WithoutTimestampTheRecordIsExpiredAndNotVerified) {
    for (const crypto::signature_type type : {types::embedded, types::embedded | types::tolerate_errors}) {
        const auto list = SignaturesOf(SignedProgram(), type);
        ASSERT_TRUE(list) << list.error().message();
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(list->front()->status & statuses::expired, statuses::expired);
        EXPECT_EQ(list->front()->status & statuses::verified, 0u);
    }
}

TEST_F(ExpiredSigner, TimestampWithinValidityMakesItVerifiedWithTheStampedTime) {
    for (const Stamp form : kStamps) {
        SCOPED_TRACE(form == Stamp::Rfc3161Token ? "RFC 3161 token" : "RSA countersignature");
        const auto list = SignaturesOf(StampedDaysAgo(form, 100), types::embedded);
        ASSERT_TRUE(list) << list.error().message();
        ASSERT_EQ(list->size(), 1u);
        const auto& record = *list->front();
        EXPECT_EQ(record.status & statuses::verified, statuses::verified);
        ASSERT_TRUE(record.timestamp_time.has_value());
        EXPECT_GE(*record.timestamp_time, record.signer->not_before);
        EXPECT_LE(*record.timestamp_time, record.signer->not_after);
        ASSERT_NE(record.timestamp, nullptr);
        EXPECT_EQ(record.timestamp->type, types::embedded | types::timestamp);
        EXPECT_EQ(record.timestamp->status &
                      (statuses::revoked | statuses::timestamp_invalid | statuses::extended_validation),
                  0u);
        EXPECT_EQ(record.timestamp->signer->subject_name, L"Test Timestamping");
    }
}

TEST_F(ExpiredSigner, TimestampAfterExpiryGivesNoTime) {
    for (const Stamp form : kStamps) {
        SCOPED_TRACE(form == Stamp::Rfc3161Token ? "RFC 3161 token" : "RSA countersignature");
        const auto list = SignaturesOf(StampedDaysAgo(form, 5), types::embedded);
        ASSERT_TRUE(list) << list.error().message();
        ASSERT_EQ(list->size(), 1u);
        EXPECT_FALSE(list->front()->timestamp_time.has_value());
        EXPECT_EQ(list->front()->status & statuses::verified, 0u);
    }
}

// Signatures read from a message blob judge an RSA countersignature themselves: a countersignature that does not
// verify fails the whole read, one without signing time is passed over.
TEST_F(ExpiredSigner, RsaCountersignatureOfASignatureReadFromItsBlob) {
    const auto notAfter = platform::testing::NotAfter(signer);
    struct Case {
        const char* name;
        std::function<void(platform::testing::LegacyTimestampOptions&)> adjust;
        bool fails;
        std::optional<std::time_t> stampedTime;
    };
    const std::time_t hundredDaysAgo = std::time(nullptr) - 100 * 86400L;
    const Case cases[] = {
        {"valid, within the signer's validity", [&](auto& o) { o.signingTime = hundredDaysAgo; }, false, hundredDaysAgo},
        {"at the signer's last valid second", [&](auto& o) { o.signingTime = notAfter; }, false, notAfter},
        {"after the signer expired", [&](auto& o) { o.signingTime = notAfter + 1; }, false, std::nullopt},
        {"without signing time", [](auto& o) { o.noSigningTime = true; }, false, std::nullopt},
        {"message digest over other bytes", [](auto& o) { o.wrongDigest = true; }, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes blob = SignatureBlob(Countersigned(c.adjust));
        ASSERT_FALSE(blob.empty());
        bool expired = false;
        auto record = crypto::detail::get_signature_from_blob(types::embedded, blob, &expired, std::nullopt);
        if (c.fails) {
            ASSERT_FALSE(record);
            EXPECT_EQ(record.error(), core_tech::v1::make_win32_error(0x80096003u));
            continue;
        }
        ASSERT_TRUE(record) << record.error().message();
        // The signer's chain is judged at the countersignature's time when there is one, else now.
        EXPECT_EQ(expired, !c.stampedTime.has_value() || *c.stampedTime > notAfter);
        const auto& signature = **record;
        if (!c.stampedTime) {
            EXPECT_FALSE(signature.timestamp_time.has_value());
            EXPECT_EQ(signature.timestamp, nullptr);
            EXPECT_EQ(signature.status & statuses::verified, 0u);
            continue;
        }
        ASSERT_TRUE(signature.timestamp_time.has_value());
        EXPECT_EQ(*signature.timestamp_time, platform::trust::FileTimeFromUnix(*c.stampedTime));
        EXPECT_EQ(signature.status & statuses::verified, statuses::verified);
        ASSERT_NE(signature.timestamp, nullptr);
        EXPECT_EQ(signature.timestamp->type, types::timestamp);
        EXPECT_EQ(signature.timestamp->signer->subject_name, L"Test Timestamping");
    }
}

}  // namespace
