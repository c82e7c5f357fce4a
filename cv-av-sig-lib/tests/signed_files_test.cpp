/*
 * Signs real files on disk, runs validate_file on them and compares the exact flags that come
 * back. The fixture puts the build root certificate into the machine's TrustedRoots folder, makes
 * small signer tables from build certificates, and wraps the system reader so that signature reads
 * can be counted. Each test passes its file and a table through Validate, which uses the fixture's
 * own cache. The cases cover a match on the signer, a match on its issuer, signers that are not in
 * the table, an unsigned file and a missing one.
 */
#include "cv-av-sig-lib/trust/signature_evaluation.h"

#include "platform/filesystem/MachineLayout.h"
#include "platform/tests/AuthenticodeTestSupport.h"
#include "platform/tests/CertificateFactory.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ctp::trust {
namespace signed_files_test {
namespace {

// The certificate's signature hash: its signed part under its own signature digest.
std::vector<std::uint8_t> SignatureHashOf(const platform::testing::Issued& issued) {
    int digest_nid = NID_undef;
    // EXPECT only records a failure and goes on, so the lines below still run when the certificate
    // gives no digest.
    EXPECT_EQ(X509_get_signature_info(issued.cert.get(), &digest_nid, nullptr, nullptr, nullptr), 1);
    const EVP_MD* digest = EVP_get_digestbynid(digest_nid);
    EXPECT_NE(digest, nullptr);
    unsigned char* tbs = nullptr;
    // With tbs null, OpenSSL allocates the buffer itself and re-encodes the signed part, so it has
    // to be released with OPENSSL_free.
    const int length = i2d_re_X509_tbs(issued.cert.get(), &tbs);
    // Sized by the digest in use: SHA-256 gives 32 bytes, SHA-384 gives 48.
    std::vector<std::uint8_t> hash(static_cast<std::size_t>(EVP_MD_get_size(digest)));
    EVP_Digest(tbs, static_cast<std::size_t>(length), hash.data(), nullptr, digest, nullptr);
    OPENSSL_free(tbs);
    return hash;
}

// GoogleTest builds a new fixture for each test, so the cache starts empty and the read count at
// zero.
class SignedFiles : public platform::testing::AuthenticodeSigningTest {
protected:
    void SetUp() override {
        // This has to happen before the first check, because the chained flag is expected only for
        // signers that lead up to this root. copy_file throws if build-root.pem is already there,
        // so the folder must be fresh for each test.
        const auto roots = platform::MachinePath(platform::MachinePlace::TrustedRoots);
        std::filesystem::create_directories(roots);
        std::filesystem::copy_file(SigningDir() / "root-ca.pem", roots / "build-root.pem");
    }

    // Makes a table of one row whose digest is computed from the named build certificate, so the
    // tests hold no fixed hashes. The kind decides which flag a match gives: 0 is expected to give
    // is_corvane, 1 is_microsoft.
    std::shared_ptr<const content> TableOf(const std::string& certificate, std::int32_t kind) {
        auto table = std::make_shared<content>();
        table->version = 7;
        table->entries.push_back({certificate, kind, SignatureHashOf(platform::testing::LoadBuildCertificate(certificate))});
        return table;
    }

    core_tech::v1::outcome<trust_flags> Validate(const std::filesystem::path& file,
                                                 const std::shared_ptr<const content>& table,
                                                 std::uint64_t flags = 0x83) {
        // Held in a member so that the text outlives the call and a test can compare it with the
        // path kept in the cache.
        path_ = platform::Utf8ToWide(file.string());
        validate_request request;
        request.path = path_;
        request.flags = flags;
        const auto system = system_signature_reader();
        // Counts before handing on to the system reader. An answer taken from the cache leaves
        // reads_ as it was.
        return validate_file(request, table, cache_, [&](int handle, auto type, std::wstring_view path) {
            ++reads_;
            return system(handle, type, path);
        });
    }

    result_cache cache_;
    std::wstring path_;
    int reads_ = 0;
};

TEST_F(SignedFiles, MakerSignedImageIsTheMakersAndCachedByIdentity) {
    const auto file = Write("signed.exe", Sign(platform::testing::MinimalPe(), ".exe"));
    const auto table = TableOf("maker", 0);
    const auto first = Validate(file, table);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, flags::embedded_signed | flags::chained | flags::is_corvane);

    // The same file and table again: the flags must be equal while reads_ stays at 1, which shows
    // that the second answer came from the cache.
    const auto second = Validate(file, table);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(reads_, 1);
    ASSERT_EQ(cache_.entries().size(), 1u);
    EXPECT_EQ(cache_.entries()[0].path, path_);
}

TEST_F(SignedFiles, IssuingCertificateInTheTableGivesItsKind) {
    const auto file = Write("signed.exe", Sign(platform::testing::MinimalPe(), ".exe"));
    // The table holds only the issuing certificate, not the signer, so the match has to come from
    // further up the chain.
    const auto result = Validate(file, TableOf("code-ca", 1), 0x1);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, flags::embedded_signed | flags::chained | flags::is_microsoft);
}

TEST_F(SignedFiles, SignedProgramOfOurOwnIsTheMakers) {
    const auto program = root_.Path() / "program";
    std::filesystem::copy_file(std::filesystem::path(QDX_TEST_PROGRAM), program);
    // Signs the copy in place, since only one file is named. The test program itself stays
    // unsigned.
    Run(QDX_CODESIGN, {"--key", (SigningDir() / "maker.key").string(), "--cert", (SigningDir() / "maker.pem").string(),
                       "--chain", (SigningDir() / "code-ca.pem").string(), program.string()});
    const auto result = Validate(program, TableOf("maker", 0));
    ASSERT_TRUE(result) << result.error().message();
    // Tests single bits rather than the whole value, so other flags may be set as well.
    EXPECT_EQ(*result & flags::is_corvane, flags::is_corvane);
    EXPECT_EQ(*result & flags::chained, flags::chained);
}

TEST_F(SignedFiles, SignerOutsideTheTableAndTrustedRootsGivesOnlyTheType) {
    using platform::testing::Issue;
    // A null issuer makes this root stand on its own. It is never copied into TrustedRoots, so a
    // good signature under it must not gain the chained flag.
    const auto root = Issue("Stranger Root", nullptr, -1, 30, {{NID_basic_constraints, "critical,CA:TRUE"}});
    const auto signer = Issue("Stranger", &root, -1, 30, {{NID_ext_key_usage, "codeSigning"}});
    platform::testing::WritePem(signer, root_.Path() / "stranger.pem", root_.Path() / "stranger.key");
    const auto in = Write("plain.exe", platform::testing::MinimalPe());
    const auto out = root_.Path() / "stranger.exe";
    Run("/usr/bin/osslsigncode", {"sign", "-certs", (root_.Path() / "stranger.pem").string(), "-key",
                                  (root_.Path() / "stranger.key").string(), "-in", in.string(), "-out", out.string()});
    const auto result = Validate(out, TableOf("maker", 0));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, flags::embedded_signed);
}

TEST_F(SignedFiles, CopiedMakerCertificateInAForeignSignatureDoesNotCount) {
    using platform::testing::Issue;
    const auto root = Issue("Stranger Root", nullptr, -1, 30, {{NID_basic_constraints, "critical,CA:TRUE"}});
    const auto signer = Issue("Stranger", &root, -1, 30, {{NID_ext_key_usage, "codeSigning"}});
    platform::testing::WritePem(signer, root_.Path() / "stranger.pem", root_.Path() / "stranger.key");
    const auto bag = root_.Path() / "bag.pem";
    {
        // The inner scope closes the stream, which flushes bag.pem before the signing tool reads
        // it.
        std::ofstream out(bag, std::ios::binary);
        for (const auto& part : {root_.Path() / "stranger.pem", SigningDir() / "maker.pem", SigningDir() / "code-ca.pem"}) {
            out << std::ifstream(part, std::ios::binary).rdbuf();
        }
    }
    const auto in = Write("plain.exe", platform::testing::MinimalPe());
    const auto out = root_.Path() / "stranger.exe";
    Run("/usr/bin/osslsigncode", {"sign", "-certs", bag.string(), "-key", (root_.Path() / "stranger.key").string(),
                                  "-in", in.string(), "-out", out.string()});
    // TableOf returns a pointer to const, so the content is copied before a second row is added.
    // With both the maker and its issuer listed, a check that matched every certificate carried in
    // the signature would set is_corvane. Only certificates on the signer's own chain may count.
    auto table = std::make_shared<content>(*TableOf("maker", 0));
    table->entries.push_back({"code-ca", 0, SignatureHashOf(platform::testing::LoadBuildCertificate("code-ca"))});
    const auto result = Validate(out, table);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, flags::embedded_signed);
}

TEST_F(SignedFiles, UnsignedFileIsZeroWithoutError) {
    const auto result = Validate(Write("plain.exe", platform::testing::MinimalPe()), TableOf("maker", 0));
    ASSERT_TRUE(result) << result.error().message();
    // Having no signature is an answer, not a failure: the outcome holds a value and that value is
    // 0.
    EXPECT_EQ(*result, 0u);
}

TEST_F(SignedFiles, MissingFileFailsWithFileNotFound) {
    const auto result = Validate(root_.Path() / "absent.exe", TableOf("maker", 0));
    ASSERT_FALSE(result);
    // 2 is ENOENT. The failure must also leave no cache entry, or a file created later at that
    // path could meet a stale answer.
    EXPECT_EQ(result.error().value(), 2);
    EXPECT_TRUE(cache_.entries().empty());
}

}  // namespace
}  // namespace signed_files_test
}  // namespace ctp::trust
