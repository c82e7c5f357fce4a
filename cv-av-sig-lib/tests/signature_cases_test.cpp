// One table of signature cases, each made as a real file and asked end to end: the built-in check's flags through
// ctp::trust::validate_lib and the process-wide verdict of ctp::trust::validate.

#include "cv-av-sig-lib/trust/trust_validate.h"

#include "platform/filesystem/MachineLayout.h"
#include "platform/tests/AuthenticodeTestSupport.h"
#include "platform/tests/CertificateFactory.h"
#include "platform/tests/LegacyTimestampServer.h"
#include "platform/text/TextEncoding.h"
#include "platform/trust/AppendedSignatureFormat.h"
#include "platform/trust/PeAuthenticode.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::testing::Issue;
using platform::testing::Issued;
using platform::testing::MinimalPe;
namespace flags = ctp::trust::flags;

struct Pkcs7Free { void operator()(PKCS7* p7) const { PKCS7_free(p7); } };

// Seconds from `time` to now.
long SecondsSince(const ASN1_TIME* time) {
    int days = 0;
    int seconds = 0;
    EXPECT_EQ(ASN1_TIME_diff(&days, &seconds, time, nullptr), 1);
    return days * 86400L + seconds;
}

// A publisher of its own: a root and a code-signing certificate under it.
struct Publisher {
    Issued root;
    Issued signer;
};

// The fixture files of the cases, each made fresh in the test's machine root, which trusts the build's root.
class SignatureCaseFiles : public platform::testing::AuthenticodeSigningTest {
protected:
    void SetUp() override {
        TrustRoot(SigningDir() / "root-ca.pem", "build-root.pem");
        std::filesystem::create_directories(CatalogFolder());
        // Results are cached per file identity for the whole process; no row may see another's.
        ctp::trust::get_state().cache().clear();
    }

    static void TrustRoot(const std::filesystem::path& pem, const std::string& name) {
        const auto roots = platform::MachinePath(platform::MachinePlace::TrustedRoots);
        std::filesystem::create_directories(roots);
        std::filesystem::copy_file(pem, roots / name, std::filesystem::copy_options::overwrite_existing);
    }

    static std::filesystem::path CatalogFolder() {
        return platform::MachinePath(platform::MachinePlace::System32) / "catroot";
    }

    static std::filesystem::path CatalogProgram() { return QDX_CATALOG; }

    // A new path in the test's folder: `name` with a number before its extension.
    std::filesystem::path Fresh(const std::string& name) {
        const std::filesystem::path given(name);
        return root_.Path() /
               (given.stem().string() + "-" + std::to_string(counter_++) + given.extension().string());
    }

    std::filesystem::path Save(const std::string& name, const Bytes& bytes) {
        return Write(Fresh(name).filename().string(), bytes);
    }

    // Writes a made certificate and its key; returns the certificate's path (the key sits beside it as .key).
    std::filesystem::path SaveIdentity(const Issued& issued, const std::string& stem) {
        const auto base = Fresh(stem);
        platform::testing::WritePem(issued, base.string() + ".pem", base.string() + ".key");
        return base.string() + ".pem";
    }

    static std::filesystem::path KeyOf(const std::filesystem::path& certificate) {
        return std::filesystem::path(certificate).replace_extension(".key");
    }

    Publisher NewPublisher(const std::string& name, bool trusted) {
        Publisher publisher{Issue(name + " Root", nullptr, -1, 30, platform::testing::kCa), {}};
        publisher.signer = Issue(name, &publisher.root, -1, 30, platform::testing::kCodeSigningLeaf);
        if (trusted) {
            const auto root = SaveIdentity(publisher.root, "trusted-root");
            TrustRoot(root, root.filename().string());
        }
        return publisher;
    }

    // `bytes` signed by osslsigncode as `signer`; the signature's certificate bag holds the signer's certificate
    // followed by `bag`.
    Bytes SignAs(const Issued& signer, const std::vector<std::filesystem::path>& bag, const Bytes& bytes,
                 const std::string& extension, const std::vector<std::string>& extra = {}) {
        const auto certificate = SaveIdentity(signer, "signer");
        const auto certificates = Fresh("bag.pem").string();
        {
            std::ofstream out(certificates, std::ios::binary);
            out << std::ifstream(certificate, std::ios::binary).rdbuf();
            for (const auto& part : bag) out << std::ifstream(part, std::ios::binary).rdbuf();
        }
        const auto in = Save("unsigned" + extension, bytes);
        const auto out = Fresh("signed" + extension).string();
        std::vector<std::string> arguments = {"sign", "-certs", certificates, "-key", KeyOf(certificate).string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.insert(arguments.end(), {"-in", in.string(), "-out", out});
        Run("/usr/bin/osslsigncode", arguments);
        return Read(out);
    }

    Bytes SignAs(const Publisher& publisher, const Bytes& bytes, const std::string& extension,
                 const std::vector<std::string>& extra = {}) {
        return SignAs(publisher.signer, {SaveIdentity(publisher.root, "root")}, bytes, extension, extra);
    }

    // One of our programs with the maker's appended signature.
    Bytes MakersProgram() {
        const auto program = Fresh("program");
        std::filesystem::copy_file(std::filesystem::path(QDX_TEST_PROGRAM), program);
        Run(QDX_CODESIGN, {"--key", (SigningDir() / "maker.key").string(), "--cert",
                           (SigningDir() / "maker.pem").string(), "--chain", (SigningDir() / "code-ca.pem").string(),
                           program.string()});
        return Read(program);
    }

    Bytes MakersImage() { return Sign(MinimalPe(), ".exe"); }

    Bytes Cabinet() {
        const auto folder = Fresh("cabinet-content");
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "payload.txt") << kCabinetPayload;
        const auto cabinet = Fresh("cabinet.cab").string();
        Run("/usr/bin/gcab", {"-c", cabinet, "payload.txt"}, folder);
        return Read(cabinet);
    }

    // A certificate of the maker's code-signing CA that expired two seconds ago. Its life starts when the youngest
    // certificate of the build's chain (the time-stamping one included) starts, so a time inside it is inside the
    // life of every certificate a timestamp needs. `middle` receives a time in the middle of its life.
    void ExpiredMakerCertificate(Issued& expired, std::time_t& middle) {
        const Issued codeCa = platform::testing::LoadBuildCertificate("code-ca");
        long youngest = SecondsSince(X509_get0_notBefore(codeCa.cert.get()));
        for (const char* name : {"root-ca", "timestamping"}) {
            const Issued other = platform::testing::LoadBuildCertificate(name);
            youngest = std::min(youngest, SecondsSince(X509_get0_notBefore(other.cert.get())));
        }
        ASSERT_GE(youngest, 6) << "the build's signing chain was made moments ago; its certificates have no past yet";
        const std::time_t now = std::time(nullptr);
        const std::time_t born = now - youngest;
        const std::time_t died = now - 2;
        expired = Issue("Corvane Software (expired)", &codeCa, -1, 1, platform::testing::kCodeSigningLeaf);
        ASN1_TIME_set(X509_getm_notBefore(expired.cert.get()), born);
        ASN1_TIME_set(X509_getm_notAfter(expired.cert.get()), died);
        ASSERT_GT(X509_sign(expired.cert.get(), codeCa.key.get(), EVP_sha256()), 0);
        middle = born + (died - born) / 2;
    }

    // osslsigncode arguments for an RFC 3161 timestamp at `at` by the build's time-stamping certificate.
    static std::vector<std::string> TimestampedAt(std::time_t at) {
        return {"-TSA-certs", (SigningDir() / "timestamping.pem").string(), "-TSA-key",
                (SigningDir() / "timestamping.key").string(), "-TSA-time", std::to_string(at)};
    }

    // The build's time-stamping certificate as the legacy responder's countersigner at `at`.
    static platform::testing::LegacyTimestampOptions CountersignerAt(std::time_t at) {
        platform::testing::LegacyTimestampOptions options;
        options.certificate = SigningDir() / "timestamping.pem";
        options.key = SigningDir() / "timestamping.key";
        options.signingTime = at;
        return options;
    }

    // Flips one bit in the signature value of the image's primary signature.
    static void FlipSignatureValue(Bytes& image) {
        const auto layout = platform::authenticode::ReadPeLayout(image);
        ASSERT_TRUE(layout.has_value());
        const auto blobs = platform::authenticode::PeSignatureBlobs(image, *layout);
        ASSERT_FALSE(blobs.empty());
        const unsigned char* cursor = blobs.front().data();
        std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(blobs.front().size())));
        ASSERT_NE(p7, nullptr);
        const PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
        ASSERT_NE(signer, nullptr);
        const ASN1_OCTET_STRING* value = signer->enc_digest;
        const auto at = std::search(image.begin(), image.end(), value->data, value->data + value->length);
        ASSERT_NE(at, image.end());
        at[value->length / 2] ^= 0x01;
    }

    static void FlipPayload(Bytes& cabinet) {
        const std::string payload = kCabinetPayload;
        const auto at = std::search(cabinet.begin(), cabinet.end(), payload.begin(), payload.end());
        ASSERT_NE(at, cabinet.end());
        at[payload.size() / 2] ^= 0x01;
    }

    static constexpr const char* kCabinetPayload = "the cabinet's one entry, stored uncompressed\n";

public:
    // Makers of the rows: each writes its file and returns its path.
    std::filesystem::path Unsigned() { return Save("unsigned.exe", MinimalPe()); }

    std::filesystem::path MakerImage() { return Save("maker.exe", MakersImage()); }

    std::filesystem::path MakerProgram() { return Save("maker-program", MakersProgram()); }

    std::filesystem::path PublisherWithTrustedRoot() {
        return Save("publisher.exe", SignAs(NewPublisher("Trusted Publisher", true), MinimalPe(), ".exe"));
    }

    std::filesystem::path PublisherWithUntrustedRoot() {
        return Save("stranger.exe", SignAs(NewPublisher("Stranger", false), MinimalPe(), ".exe"));
    }

    std::filesystem::path SelfSigned() {
        const Issued self = Issue("Self Signed Publisher", nullptr, -1, 30, platform::testing::kCodeSigningLeaf);
        return Save("self-signed.exe", SignAs(self, {}, MinimalPe(), ".exe"));
    }

    std::filesystem::path ExpiredMakerWithoutTimestamp() {
        Issued expired;
        std::time_t middle = 0;
        ExpiredMakerCertificate(expired, middle);
        if (HasFatalFailure()) return {};
        return Save("expired.exe", SignAs(expired, {SigningDir() / "code-ca.pem"}, MinimalPe(), ".exe"));
    }

    std::filesystem::path ExpiredMakerWithTimestampInItsLife() {
        Issued expired;
        std::time_t middle = 0;
        ExpiredMakerCertificate(expired, middle);
        if (HasFatalFailure()) return {};
        return Save("expired-stamped.exe",
                    SignAs(expired, {SigningDir() / "code-ca.pem"}, MinimalPe(), ".exe", TimestampedAt(middle)));
    }

    std::filesystem::path ExpiredMakerWithRsaCountersignatureInItsLife() {
        Issued expired;
        std::time_t middle = 0;
        ExpiredMakerCertificate(expired, middle);
        if (HasFatalFailure()) return {};
        const platform::testing::LegacyTimestampServer responder(Fresh("responder"), CountersignerAt(middle));
        return Save("expired-countersigned.exe",
                    SignAs(expired, {SigningDir() / "code-ca.pem"}, MinimalPe(), ".exe", {"-t", responder.Url()}));
    }

    std::filesystem::path MakerImageWithBrokenRsaCountersignature() {
        auto options = CountersignerAt(std::time(nullptr));
        options.wrongDigest = true;
        const platform::testing::LegacyTimestampServer responder(Fresh("responder"), options);
        return Save("broken-countersignature.exe", Sign(MinimalPe(), ".exe", {"-t", responder.Url()}));
    }

    std::filesystem::path MakerCertificatesCopiedIntoAForeignBag() {
        const Publisher foreign = NewPublisher("Foreign Publisher", true);
        const std::vector<std::filesystem::path> bag = {SaveIdentity(foreign.root, "root"), SigningDir() / "maker.pem",
                                                        SigningDir() / "code-ca.pem"};
        return Save("foreign-bag.exe", SignAs(foreign.signer, bag, MinimalPe(), ".exe"));
    }

    std::filesystem::path FlippedContentOfImage() {
        Bytes image = MakersImage();
        image[0x300] ^= 0x01;  // inside the code section
        return Save("flipped-content.exe", image);
    }

    std::filesystem::path FlippedContentOfProgram() {
        Bytes program = MakersProgram();
        program[program.size() / 3] ^= 0x01;
        return Save("flipped-content-program", program);
    }

    std::filesystem::path FlippedSignature() {
        Bytes image = MakersImage();
        FlipSignatureValue(image);
        return Save("flipped-signature.exe", image);
    }

    std::filesystem::path FlippedTrailer() {
        Bytes program = MakersProgram();
        // The low byte of the signature's length in the record before the marker.
        program[program.size() - platform::appended_signature::marker.size() - 1] ^= 0x01;
        return Save("flipped-trailer-program", program);
    }

    std::filesystem::path TruncatedImage() {
        Bytes image = MakersImage();
        image.resize(image.size() - 64);  // the end of the signature is cut off
        return Save("truncated.exe", image);
    }

    std::filesystem::path MakerNestedInForeign() {
        const Bytes foreign = SignAs(NewPublisher("Outer Publisher", true), MinimalPe(), ".exe");
        return Save("maker-nested.exe", Sign(foreign, ".exe", {"-nest"}));
    }

    std::filesystem::path ForeignNestedInMaker() {
        return Save("foreign-nested.exe",
                    SignAs(NewPublisher("Inner Publisher", true), MakersImage(), ".exe", {"-nest"}));
    }

    std::filesystem::path CoveredOnlyByCatalog() {
        const auto file = Save("catalogued.exe", MinimalPe());
        Run(CatalogProgram(), {"--key", (SigningDir() / "maker.key").string(), "--cert",
                               (SigningDir() / "maker.pem").string(), "--chain",
                               (SigningDir() / "code-ca.pem").string(), "--out",
                               (CatalogFolder() / "payload.cat").string(), file.string()});
        return file;
    }

    std::filesystem::path SignedCabinet() { return Save("signed.cab", Sign(Cabinet(), ".cab")); }

    std::filesystem::path TamperedCabinet() {
        Bytes cabinet = Sign(Cabinet(), ".cab");
        FlipPayload(cabinet);
        return Save("tampered.cab", cabinet);
    }
};

struct SignatureCase {
    const char* name;
    std::filesystem::path (SignatureCaseFiles::*make)();
    ctp::trust::trust_flags flags;  // the built-in check's answer
    bool trusted;                   // the verdict
};

constexpr ctp::trust::trust_flags kEmbedded = flags::embedded_signed;
constexpr ctp::trust::trust_flags kCatalog = flags::catalog_signed;
constexpr ctp::trust::trust_flags kChained = flags::chained;
constexpr ctp::trust::trust_flags kMaker = flags::is_corvane;

using Files = SignatureCaseFiles;

const SignatureCase kCases[] = {
    {"Unsigned", &Files::Unsigned, 0, false},
    {"MakerImage", &Files::MakerImage, kEmbedded | kChained | kMaker, true},
    {"MakerProgram", &Files::MakerProgram, kEmbedded | kChained | kMaker, true},
    {"PublisherWithTrustedRoot", &Files::PublisherWithTrustedRoot, kEmbedded | kChained, false},
    {"PublisherWithUntrustedRoot", &Files::PublisherWithUntrustedRoot, kEmbedded, false},
    {"SelfSigned", &Files::SelfSigned, kEmbedded, false},
    // The maker's certificates are in the chain; an unverified chain does not take the maker's bit away.
    {"ExpiredMakerWithoutTimestamp", &Files::ExpiredMakerWithoutTimestamp, kEmbedded | kMaker, true},
    {"ExpiredMakerWithTimestampInItsLife", &Files::ExpiredMakerWithTimestampInItsLife, kEmbedded | kChained | kMaker,
     true},
    {"ExpiredMakerWithRsaCountersignatureInItsLife", &Files::ExpiredMakerWithRsaCountersignatureInItsLife,
     kEmbedded | kChained | kMaker, true},
    // A countersignature that does not verify fails the whole signature rather than being passed over.
    {"MakerImageWithBrokenRsaCountersignature", &Files::MakerImageWithBrokenRsaCountersignature, 0, false},
    {"MakerCertificatesCopiedIntoAForeignBag", &Files::MakerCertificatesCopiedIntoAForeignBag, kEmbedded | kChained,
     false},
    // A signature that does not hold is no signature; the catalog lookup answers, so the file is merely unsigned.
    {"FlippedContentOfImage", &Files::FlippedContentOfImage, 0, false},
    {"FlippedContentOfProgram", &Files::FlippedContentOfProgram, 0, false},
    {"FlippedSignature", &Files::FlippedSignature, 0, false},
    {"FlippedTrailer", &Files::FlippedTrailer, 0, false},
    {"TruncatedImage", &Files::TruncatedImage, 0, false},
    // Every signature of a file counts, whichever is the primary one.
    {"MakerNestedInForeign", &Files::MakerNestedInForeign, kEmbedded | kChained | kMaker, true},
    {"ForeignNestedInMaker", &Files::ForeignNestedInMaker, kEmbedded | kChained | kMaker, true},
    {"CoveredOnlyByCatalog", &Files::CoveredOnlyByCatalog, kCatalog | kChained | kMaker, true},
    {"SignedCabinet", &Files::SignedCabinet, kEmbedded | kChained | kMaker, true},
    {"TamperedCabinet", &Files::TamperedCabinet, 0, false},
};

void PrintTo(const SignatureCase& row, std::ostream* out) { *out << row.name; }

class SignatureCases : public SignatureCaseFiles, public ::testing::WithParamInterface<SignatureCase> {};

INSTANTIATE_TEST_SUITE_P(Table, SignatureCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(SignatureCases, FlagsAndVerdict) {
    const SignatureCase& row = GetParam();
    const std::filesystem::path file = (this->*row.make)();
    ASSERT_FALSE(HasFatalFailure()) << "the file of the case could not be made";
    const std::wstring path = platform::Utf8ToWide(file.string());

    // The trust check's own request without the cache, so the verdict below is worked out afresh.
    ctp::trust::validate_request request;
    request.path = path;
    request.flags = ctp::trust::request_flags::embedded | ctp::trust::request_flags::catalog;
    const auto answer = ctp::trust::validate_lib(request);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, row.flags) << "got " << ctp::trust::flags_to_string(*answer) << " (0x" << std::hex << *answer
                                  << ")";

    const auto verdict = ctp::trust::validate(path);
    ASSERT_TRUE(verdict) << verdict.error().message();
    EXPECT_EQ(*verdict, row.trusted);
}

}  // namespace
