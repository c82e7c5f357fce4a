/*
 * Exercises the public entry points, validate and validate_lib, which take no table, cache or
 * reader from the caller. The fixture makes signed PE images, signed native programs and a PE
 * signed by an unrelated publisher, and Save writes the bytes to disk and returns the wide path
 * the entry points take. The tests expect true for the maker's files, false or an error for
 * others, and error 2 for a missing file.
 */
#include "cv-av-sig-lib/trust/trust_validate.h"

#include "platform/tests/AuthenticodeTestSupport.h"
#include "platform/tests/CertificateFactory.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// The process-wide answer: the maker's signature anywhere in a file's signer chains, from the built-in table.
class TrustValidate : public platform::testing::AuthenticodeSigningTest {
protected:
    std::wstring Save(const std::string& name, const Bytes& bytes) { return platform::Utf8ToWide(Write(name, bytes).string()); }

    // Copies the test program, signs the copy in place and returns its bytes, so that a test can
    // alter them before saving.
    Bytes SignedProgram() {
        // The counter gives each copy its own name, because copy_file throws if the target already
        // exists.
        const auto program = root_.Path() / ("program-" + std::to_string(counter_++));
        std::filesystem::copy_file(std::filesystem::path(QDX_TEST_PROGRAM), program);
        Run(QDX_CODESIGN, {"--key", (SigningDir() / "maker.key").string(), "--cert",
                           (SigningDir() / "maker.pem").string(), "--chain", (SigningDir() / "code-ca.pem").string(),
                           program.string()});
        return Read(program);
    }

    // A PE signed by a publisher of its own, whose signature also carries copies of the maker's certificates.
    Bytes ForeignSignedWithMakerCopies() {
        // Neither this root nor its signer appears in the maker's chain, so the copied
        // certificates are the only link to the maker.
        const auto root = platform::testing::Issue("Foreign Root", nullptr, -1, 30, platform::testing::kCa);
        const auto signer =
            platform::testing::Issue("Foreign Publisher", &root, -1, 30, platform::testing::kCodeSigningLeaf);
        platform::testing::WritePem(signer, root_.Path() / "foreign.pem", root_.Path() / "foreign.key");
        const auto chain = root_.Path() / "foreign-chain.pem";
        {
            // The signer comes first, followed by the maker's certificate and its issuer. Closing
            // the stream at the end of the scope flushes the file before the signing tool opens
            // it.
            std::ofstream out(chain, std::ios::binary);
            for (const std::filesystem::path& part :
                 {root_.Path() / "foreign.pem", SigningDir() / "maker.pem", SigningDir() / "code-ca.pem"}) {
                out << std::ifstream(part, std::ios::binary).rdbuf();
            }
        }
        const auto in = Write("foreign-in.exe", platform::testing::MinimalPe());
        const auto out = root_.Path() / "foreign-out.exe";
        Run("/usr/bin/osslsigncode", {"sign", "-certs", chain.string(), "-key", (root_.Path() / "foreign.key").string(),
                                      "-in", in.string(), "-out", out.string()});
        return Read(out);
    }
};

TEST_F(TrustValidate, MakerSignedFilesAreTrusted) {
    const auto image = ctp::trust::validate(Save("maker.exe", Sign(platform::testing::MinimalPe(), ".exe")));
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_TRUE(*image);
    // A native program goes through the same call as the PE image, so both file formats are
    // covered.
    const auto program = ctp::trust::validate(Save("maker-program", SignedProgram()));
    ASSERT_TRUE(program) << program.error().message();
    EXPECT_TRUE(*program);
}

TEST_F(TrustValidate, UnsignedTamperedAndForeignFilesAreNot) {
    // value() is used because these files must give a real false, not an error.
    EXPECT_EQ(ctp::trust::validate(Save("unsigned.exe", platform::testing::MinimalPe())).value(), false);
    EXPECT_EQ(ctp::trust::validate(Save("foreign.exe", ForeignSignedWithMakerCopies())).value(), false);
    Bytes tampered = SignedProgram();
    // Flips the lowest bit of one byte a third of the way in: for 30000 bytes that is index 10000.
    // The size stays the same.
    tampered[tampered.size() / 3] ^= 0x01;
    const auto verdict = ctp::trust::validate(Save("tampered-program", tampered));
    // A changed program is either refused outright or answered false; it is never trusted.
    EXPECT_FALSE(verdict && *verdict);
}

TEST_F(TrustValidate, MissingFileIsAnErrorWithCode2) {
    const auto verdict = ctp::trust::validate(platform::Utf8ToWide((root_.Path() / "missing.exe").string()));
    ASSERT_FALSE(verdict);
    // The system's ENOENT, passed through as the error's value.
    EXPECT_EQ(verdict.error().value(), 2);
}

TEST_F(TrustValidate, APathViewIsReadByItsLengthAlone) {
    const std::wstring path = Save("maker.exe", Sign(platform::testing::MinimalPe(), ".exe"));
    const std::wstring longer = path + L"-and-more";
    // The view ends before "-and-more" and has no terminator there. Code that used data() as a C
    // string would look for maker.exe-and-more and fail with a missing file.
    const auto verdict = ctp::trust::validate(std::wstring_view(longer.data(), path.size()));
    ASSERT_TRUE(verdict) << verdict.error().message();
    EXPECT_TRUE(*verdict);
}

TEST_F(TrustValidate, TheBuiltInCheckAlsoServesTheLibraryEntry) {
    const std::wstring path = Save("maker.exe", Sign(platform::testing::MinimalPe(), ".exe"));
    ctp::trust::validate_request request;
    request.path = path;
    // validate_lib returns the flag bits themselves, where validate gives only a yes or no, so the
    // test can also see that the signature was an embedded one.
    request.flags = ctp::trust::request_flags::embedded | ctp::trust::request_flags::current_content_only;
    const auto flags = ctp::trust::validate_lib(request);
    ASSERT_TRUE(flags) << flags.error().message();
    EXPECT_NE(*flags & ctp::trust::flags::is_corvane, 0u);
    EXPECT_NE(*flags & ctp::trust::flags::embedded_signed, 0u);
}

}  // namespace
