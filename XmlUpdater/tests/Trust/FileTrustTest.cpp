/*
 * Tests which files IsFileTrusted accepts, in its path, descriptor and bytes forms. The fixture
 * sets up the machine's trusted roots, makes signers and signs two kinds of file: PE images and
 * programs with an appended signature. Most cases change one condition, such as signer name, root,
 * key usage or registry setting, and leave the others good, so that a refusal points to that
 * condition. Other cases install a validator, which then decides in place of the built-in check.
 * The validator is global state, so the fixture clears it before and after each test.
 */
#include "XmlUpdater/Trust/FileTrust.h"

#include "XmlUpdater/Engine/FileValidatorSlot.h"
#include "XmlUpdater/Trust/TrustSettings.h"
#include "XmlUpdater/tests/Engine/EngineTestSupport.h"
#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/tests/AuthenticodeTestSupport.h"
#include "platform/tests/CertificateFactory.h"
#include "platform/text/TextEncoding.h"
#include "platform/trust/AppendedSignatureFormat.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <span>
#include <stdexcept>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace trust = XMLUpdater::v3::NTrust;
using platform::testing::Issue;
using platform::testing::Issued;

// Gives a fixed answer and keeps the paths it was asked about, so a test can tell whether and how
// often it was called. It overrides the path form alone, and the descriptor test below relies on
// that.
class RecordingValidator : public XMLUpdater::v3::IFileValidator {
public:
    explicit RecordingValidator(bool answer) : answer_(answer) {}
    bool Validate(const std::wstring& path) override {
        paths.push_back(path);
        return answer_;
    }
    std::vector<std::wstring> paths;

private:
    bool answer_;
};

// Gives the SHA-1 of the DER encoding as 40 uppercase hex digits, the form in which the tests
// write root thumbprints to the registry.
std::wstring Hex(const std::vector<std::uint8_t>& der) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(der.data(), der.size(), digest);
    std::wstring text;
    for (const unsigned char byte : digest) {
        // Two digits and the terminator; a byte of 0x0a gives "0A", with its leading zero kept.
        wchar_t pair[3];
        std::swprintf(pair, 3, L"%02X", byte);
        text += pair;
    }
    return text;
}

// Each test starts with two roots that the machine trusts, the build's own and testRoot_, and with
// no validator installed. Being trusted by the machine does not make testRoot_ acceptable; a test
// has to call AcceptTestRoot for that.
class FileTrust : public platform::testing::AuthenticodeSigningTest {
protected:
    void SetUp() override {
        // A validator left installed would answer in place of the check under test.
        XMLUpdater::v3::InstallFileValidator(nullptr);
        const auto roots = platform::MachinePath(platform::MachinePlace::TrustedRoots);
        std::filesystem::create_directories(roots);
        // copy_file fails when the target exists, so each test needs a fresh roots folder.
        std::filesystem::copy_file(SigningDir() / "root-ca.pem", roots / "build-root.pem");
        // A second root that the machine trusts; the engine accepts it only when the settings name it.
        testRoot_ = Issue("Test Root", nullptr, -1000, 1000, platform::testing::kCa);
        platform::testing::WritePem(testRoot_, roots / "test-root.pem");
    }
    void TearDown() override {
        XMLUpdater::v3::InstallFileValidator(nullptr);
        // The logger is global too, and one test installs its own.
        XMLUpdater::v3::InstallLogger(nullptr);
    }

    static std::wstring Wide(const std::filesystem::path& path) { return platform::Utf8ToWide(path.string()); }

    // The counter gives each file its own name, so a test can hold several subjects at once
    // without one overwriting another.
    std::wstring Save(const Bytes& bytes) { return Wide(Write("subject-" + std::to_string(counter_++), bytes)); }

    // A PE image signed with a certificate made in the test (osslsigncode).
    Bytes PeSignedWith(const Issued& signer, const Issued* intermediate = nullptr) {
        const auto certificate = root_.Path() / "signer.pem";
        const auto key = root_.Path() / "signer.key";
        platform::testing::WritePem(signer, certificate, key);
        // The intermediate is appended to the signer's PEM file, after the signer, so that
        // osslsigncode gets both through -certs and puts both into the signature.
        if (intermediate != nullptr) {
            platform::testing::WritePem(*intermediate, root_.Path() / "intermediate.pem");
            std::ofstream(certificate, std::ios::binary | std::ios::app)
                << std::ifstream(root_.Path() / "intermediate.pem", std::ios::binary).rdbuf();
        }
        const auto in = Write("in.exe", platform::testing::MinimalPe());
        const auto out = root_.Path() / "out.exe";
        // Several calls in one test share this name. Removing the older output means the bytes
        // read below come from this run.
        std::filesystem::remove(out);
        Run("/usr/bin/osslsigncode",
            {"sign", "-certs", certificate.string(), "-key", key.string(), "-in", in.string(), "-out", out.string()});
        return Read(out);
    }

    // One of our programs with an appended signature (tools/codesign; it also signs with expired certificates).
    Bytes ProgramSignedWith(const std::filesystem::path& certificate, const std::filesystem::path& key,
                            const std::filesystem::path& chain = {}) {
        const auto program = root_.Path() / ("program-" + std::to_string(counter_++));
        // The signing tool changes the file it is given, so it works on a copy and the test
        // program itself stays unsigned for the other cases.
        std::filesystem::copy_file(std::filesystem::path(QDX_TEST_PROGRAM), program);
        std::vector<std::string> arguments = {"--key", key.string(), "--cert", certificate.string()};
        // Without a chain the signature is made from the signer's certificate alone, which is
        // enough for a signer directly below a root.
        if (!chain.empty()) arguments.insert(arguments.end(), {"--chain", chain.string()});
        arguments.push_back(program.string());
        Run(QDX_CODESIGN, arguments);
        return Read(program);
    }

    Bytes MakerSignedProgram() {
        // The maker's certificate hangs below an intermediate, so that one has to travel in the
        // signature.
        return ProgramSignedWith(SigningDir() / "maker.pem", SigningDir() / "maker.key", SigningDir() / "code-ca.pem");
    }

    // Writes a REG_MULTI_SZ trust setting.
    static void SetSetting(const wchar_t* value, const std::vector<std::wstring>& entries) {
        CoreTech_mini::CRegKey key;
        // A failed ASSERT here leaves this helper only; the calling test is marked failed but runs
        // on.
        ASSERT_EQ(key.Create(platform::HKEY_LOCAL_MACHINE, trust::kTrustSettingKey), platform::ERROR_SUCCESS);
        std::wstring multi;
        // Each entry ends in a null and the list in one more, so {"A", "BC"} is stored as A, null,
        // BC, null, null.
        for (const auto& entry : entries) multi += entry + L'\0';
        multi += L'\0';
        ASSERT_EQ(key.SetMultiStringValue(value, multi.c_str()), platform::ERROR_SUCCESS);
    }

    // Accepts the test root beside the build's root.
    void AcceptTestRoot() {
        // The build's root is listed as well, so files signed by the maker stay acceptable while
        // the test root is added.
        SetSetting(trust::kRootThumbprintsValue,
                   {Hex(platform::testing::LoadBuildCertificate("root-ca").Der()), Hex(testRoot_.Der())});
    }

    Issued testRoot_;
};

// Covers both carriers of a signature, the PE image and the program with a trailer, under the
// built-in settings.
TEST_F(FileTrust, MakerSignedFilesAreTrusted) {
    EXPECT_TRUE(XMLUpdater::v3::IsFileTrusted(Save(Sign(platform::testing::MinimalPe(), ".exe"))));
    EXPECT_TRUE(XMLUpdater::v3::IsFileTrusted(Save(MakerSignedProgram())));
}

TEST_F(FileTrust, UnsignedTamperedAndMissingFilesAreRefused) {
    Bytes tamperedPe = Sign(platform::testing::MinimalPe(), ".exe");
    // One flipped bit is enough: the content no longer matches the signed digest while the
    // signature itself stays in place.
    tamperedPe[0x300] ^= 0x01;
    Bytes tamperedProgram = MakerSignedProgram();
    // The signature sits at the end of the program, so this offset lies in the signed content.
    tamperedProgram[0x100] ^= 0x01;
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(Save(platform::testing::MinimalPe())));
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(Save(Read(QDX_TEST_PROGRAM))));
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(Save(tamperedPe)));
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(Save(tamperedProgram)));
    // A missing file, an empty path and a folder must each give a plain refusal, not an exception.
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(Wide(root_.Path() / "missing.exe")));
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(L""));
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(Wide(root_.Path())));
}

// One signer name and whether a file signed under it should pass.
struct SignerCase {
    const char* commonName;
    bool trusted;
};

class SignerNames : public FileTrust, public ::testing::WithParamInterface<SignerCase> {};

// Signers under the accepted test root: only the exact accepted name passes.
TEST_P(SignerNames, OnlyTheExactAcceptedNamePasses) {
    // Without this the root would be refused, and the negative cases would pass whatever the name
    // comparison did.
    AcceptTestRoot();
    const Issued signer = Issue(GetParam().commonName, &testRoot_, -1, 30, platform::testing::kCodeSigningLeaf);
    EXPECT_EQ(XMLUpdater::v3::IsFileTrusted(Save(PeSignedWith(signer))), GetParam().trusted);
}

// The first case shows that the setup itself is good. The others show that the comparison neither
// folds case nor trims: a single trailing space is enough for a refusal.
INSTANTIATE_TEST_SUITE_P(Cases, SignerNames,
                         ::testing::Values(SignerCase{"Corvane Software", true},
                                           SignerCase{"Other Publisher", false},
                                           SignerCase{"corvane software", false},
                                           SignerCase{"CORVANE SOFTWARE", false},
                                           SignerCase{"Corvane Software ", false}));

// The signer has the accepted name and a root in the machine's store. What is missing is the
// root's thumbprint in the settings, so this shows that the store alone is not enough.
TEST_F(FileTrust, RootTrustedByTheMachineButNotAcceptedIsRefused) {
    const Issued signer = Issue("Corvane Software", &testRoot_, -1, 30, platform::testing::kCodeSigningLeaf);
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(Save(PeSignedWith(signer))));
}

TEST_F(FileTrust, AcceptedRootThatTheMachineDoesNotTrustIsRefused) {
    const Issued rogueRoot = Issue("Rogue Root", nullptr, -1000, 1000, platform::testing::kCa);
    // The reverse of the test above: the thumbprint is accepted, but this root is never written to
    // the machine's trusted roots.
    SetSetting(trust::kRootThumbprintsValue, {Hex(rogueRoot.Der())});
    const Issued signer = Issue("Corvane Software", &rogueRoot, -1, 30, platform::testing::kCodeSigningLeaf);
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(Save(PeSignedWith(signer))));
}

// An ECDSA chain is judged a second time from the machine's roots alone: an intermediate that only the
// signature carries is then missing. The build's RSA chain passes with its intermediate in the signature.
TEST_F(FileTrust, EcdsaChainMustHoldWithoutTheSignaturesOwnCertificates) {
    AcceptTestRoot();
    const Issued intermediate = Issue("Test Code CA", &testRoot_, -1, 30, platform::testing::kCa);
    const Issued signer = Issue("Corvane Software", &intermediate, -1, 30, platform::testing::kCodeSigningLeaf);
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(Save(PeSignedWith(signer, &intermediate))));
    // The same name and root without the intermediate: this passes, so the refusal above comes
    // from the missing link and not from the signer or the ECDSA key.
    const Issued direct = Issue("Corvane Software", &testRoot_, -1, 30, platform::testing::kCodeSigningLeaf);
    EXPECT_TRUE(XMLUpdater::v3::IsFileTrusted(Save(PeSignedWith(direct))));
}

TEST_F(FileTrust, ExpiredSignerCertificateAloneDoesNotRefuse) {
    AcceptTestRoot();
    // The validity period ended before now, while name, root and usage are all acceptable, so
    // expiry is the one thing tested.
    const Issued expired = Issue("Corvane Software", &testRoot_, -60, -1, platform::testing::kCodeSigningLeaf);
    platform::testing::WritePem(expired, root_.Path() / "expired.pem", root_.Path() / "expired.key");
    EXPECT_TRUE(XMLUpdater::v3::IsFileTrusted(
        Save(ProgramSignedWith(root_.Path() / "expired.pem", root_.Path() / "expired.key"))));
}

TEST_F(FileTrust, SignerWithoutCodeSigningUsageIsRefused) {
    AcceptTestRoot();
    // The extensions are those of an ordinary leaf, but its extended usage is e-mail protection
    // instead of code signing. Name, root and validity are good.
    const Issued signer = Issue("Corvane Software", &testRoot_, -1, 30,
                                {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_ext_key_usage, "emailProtection"}});
    platform::testing::WritePem(signer, root_.Path() / "mail.pem", root_.Path() / "mail.key");
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(
        Save(ProgramSignedWith(root_.Path() / "mail.pem", root_.Path() / "mail.key"))));
}

TEST_F(FileTrust, SignerNamesComeFromTheMachineSetting) {
    const std::wstring makerFile = Save(Sign(platform::testing::MinimalPe(), ".exe"));
    // The longer name contains the maker's whole name, so this also shows that an entry is not
    // matched by its beginning.
    SetSetting(trust::kSignerNamesValue, {L"Partner Installer Signer", L"Corvane Software Ltd"});
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(makerFile));
    // One matching entry in the list is enough, at any position. The same file is now accepted, so
    // a changed setting takes effect at the next check.
    SetSetting(trust::kSignerNamesValue, {L"Partner Installer Signer", L"Corvane Software"});
    EXPECT_TRUE(XMLUpdater::v3::IsFileTrusted(makerFile));
}

TEST_F(FileTrust, UnusableSettingsAcceptNothing) {
    const std::wstring makerFile = Save(Sign(platform::testing::MinimalPe(), ".exe"));
    const std::wstring buildRoot = Hex(platform::testing::LoadBuildCertificate("root-ca").Der());
    // Each list holds or derives from a right value and still has to be refused as a whole. In
    // turn: a good thumbprint beside an entry that is not hex, a thumbprint cut from 40 digits to
    // 38, eight copies of the right thumbprint, and six copies of the right name.
    const std::vector<std::pair<const wchar_t*, std::vector<std::wstring>>> unusable = {
        {trust::kRootThumbprintsValue, {buildRoot, L"not hex"}},
        {trust::kRootThumbprintsValue, {buildRoot.substr(2)}},
        {trust::kRootThumbprintsValue, std::vector<std::wstring>(8, buildRoot)},
        {trust::kSignerNamesValue, std::vector<std::wstring>(6, L"Corvane Software")},
    };
    for (const auto& [value, entries] : unusable) {
        SetSetting(value, entries);
        EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(makerFile)) << platform::WideToUtf8(value);
        CoreTech_mini::CRegKey key;
        ASSERT_EQ(key.Open(platform::HKEY_LOCAL_MACHINE, trust::kTrustSettingKey), platform::ERROR_SUCCESS);
        // Deleting the value brings back the built-in settings. The check that follows shows that
        // the refusal came from this value, and it leaves a good state for the next round.
        ASSERT_EQ(key.DeleteValue(value), platform::ERROR_SUCCESS);
        EXPECT_TRUE(XMLUpdater::v3::IsFileTrusted(makerFile));
    }
    // A value of another type is not a list either.
    CoreTech_mini::CRegKey key;
    ASSERT_EQ(key.Create(platform::HKEY_LOCAL_MACHINE, trust::kTrustSettingKey), platform::ERROR_SUCCESS);
    // The name is the right one, but it is stored as a single string, so the refusal comes from
    // the type alone.
    ASSERT_EQ(key.SetStringValue(trust::kSignerNamesValue, L"Corvane Software"), platform::ERROR_SUCCESS);
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(makerFile));
}

// Each validator gets a file on which the built-in check would decide the other way: the accepting
// one an unsigned file, the refusing one a file signed by the maker. The recorded paths also show
// that each was asked exactly once.
TEST_F(FileTrust, InstalledValidatorDecidesAlone) {
    const std::wstring unsignedFile = Save(platform::testing::MinimalPe());
    const std::wstring makerFile = Save(Sign(platform::testing::MinimalPe(), ".exe"));

    auto accepting = std::make_shared<RecordingValidator>(true);
    XMLUpdater::v3::InstallFileValidator(accepting);
    EXPECT_TRUE(XMLUpdater::v3::IsFileTrusted(unsignedFile));
    EXPECT_EQ(accepting->paths, std::vector<std::wstring>{unsignedFile});

    auto refusing = std::make_shared<RecordingValidator>(false);
    XMLUpdater::v3::InstallFileValidator(refusing);
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(makerFile));
    EXPECT_EQ(refusing->paths, std::vector<std::wstring>{makerFile});
}

// Overrides both forms, so that the path check and the descriptor check each run into the
// exception.
class ThrowingValidator : public XMLUpdater::v3::IFileValidator {
public:
    bool Validate(const std::wstring&) override { throw std::runtime_error("validator broke"); }
    bool Validate(int, const std::wstring&) override { throw std::runtime_error("validator broke"); }
};

// A validator that throws refuses the file, and the refusal says why in the engine's log, for both forms.
TEST_F(FileTrust, AValidatorThatThrowsRefusesTheFileAndTheLogSaysWhy) {
    // The built-in check would accept this file, so a refusal can only come from the handling of
    // the exception.
    const std::wstring file = Save(Sign(platform::testing::MinimalPe(), ".exe"));
    auto logger = std::make_shared<XMLUpdater::v3::testing::RecordingLogger>();
    XMLUpdater::v3::InstallLogger(logger);
    XMLUpdater::v3::InstallFileValidator(std::make_shared<ThrowingValidator>());
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(file));
    int error = 0;
    const platform::UniqueFd opened = platform::OpenFileForReading(platform::WideToUtf8(file), error);
    ASSERT_TRUE(opened.IsValid());
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(opened.Get(), file));
    const std::wstring expected = L"The trust check of " + file + L" failed and refuses the file: 'validator broke'";
    int found = 0;
    for (const auto& line : logger->lines) {
        std::printf("logged (level %d): %ls\n", line.level, line.message.c_str());
        // Text and level must both match; other lines in the log are allowed and do not count.
        if (line.message == expected && line.level == 1) ++found;
    }
    // One line from the path form and one from the descriptor form.
    EXPECT_EQ(found, 2);
}

// The descriptor form judges the file that is open, whatever its path names by then.
TEST_F(FileTrust, DescriptorFormJudgesTheOpenFileNotWhatThePathNamesLater) {
    struct Case {
        const char* name;
        bool openedSigned;
    };
    for (const Case c : {Case{"signed then swapped for unsigned", true}, Case{"unsigned then swapped for signed", false}}) {
        // The file is opened while it holds this content; the other kind takes over its name
        // afterwards.
        const std::wstring path = Save(c.openedSigned ? MakerSignedProgram() : Read(QDX_TEST_PROGRAM));
        int error = 0;
        const platform::UniqueFd opened = platform::OpenFileForReading(platform::WideToUtf8(path), error);
        ASSERT_TRUE(opened) << error;
        const std::wstring other = Save(c.openedSigned ? Read(QDX_TEST_PROGRAM) : MakerSignedProgram());
        // A rename replaces the directory entry only, so the open descriptor still refers to the
        // first file. Writing into the existing file would change what the descriptor reads and
        // defeat the test.
        std::filesystem::rename(platform::WideToUtf8(other), platform::WideToUtf8(path));
        EXPECT_EQ(XMLUpdater::v3::IsFileTrusted(opened.Get(), path), c.openedSigned) << c.name;
        // The path form has to give the opposite answer, which proves that the swap took place.
        EXPECT_EQ(XMLUpdater::v3::IsFileTrusted(path), !c.openedSigned) << c.name;
    }
    // A descriptor that is not open is refused whatever path comes with it.
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(-1, L"anything"));
}

// The bytes form judges the bytes the caller read and then uses, whatever the file holds by then; a host's
// validator still gets the descriptor.
TEST_F(FileTrust, BytesFormJudgesTheBytesReadNotTheFileAfterwards) {
    struct Case {
        const char* name;
        bool bytesSigned;
    };
    for (const Case c : {Case{"signed bytes, file rewritten unsigned", true}, Case{"unsigned bytes, file rewritten signed", false}}) {
        // The bytes and the file always hold opposite kinds, so the answer reveals which of the
        // two was judged.
        const Bytes read = c.bytesSigned ? MakerSignedProgram() : Read(QDX_TEST_PROGRAM);
        const std::wstring path = Save(c.bytesSigned ? Read(QDX_TEST_PROGRAM) : MakerSignedProgram());
        int error = 0;
        const platform::UniqueFd opened = platform::OpenFileForReading(platform::WideToUtf8(path), error);
        ASSERT_TRUE(opened) << error;
        EXPECT_EQ(XMLUpdater::v3::IsFileTrusted(std::span<const std::uint8_t>(read), opened.Get(), path), c.bytesSigned)
            << c.name;
        // The descriptor form reads the file and must therefore disagree with the bytes form.
        EXPECT_EQ(XMLUpdater::v3::IsFileTrusted(opened.Get(), path), !c.bytesSigned) << c.name;
    }
    const Bytes signedBytes = MakerSignedProgram();
    // Properly signed bytes do not pass without a valid descriptor, and empty bytes do not pass
    // with a descriptor number that is not negative.
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(std::span<const std::uint8_t>(signedBytes), -1, L"anything"));
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(std::span<const std::uint8_t>(), 0, L"anything"));
}

// Adds the descriptor form to the recording validator. The using declaration for Validate is
// needed because the override here would otherwise hide the path form that it calls.
class DescriptorValidator : public RecordingValidator {
public:
    using RecordingValidator::RecordingValidator;
    using RecordingValidator::Validate;
    bool Validate(int descriptor, const std::wstring& path) override {
        descriptors.push_back(descriptor);
        // Passing the call on records the path as well and returns the same fixed answer.
        return Validate(path);
    }
    std::vector<int> descriptors;
};

TEST_F(FileTrust, InstalledValidatorGetsTheDescriptorAndOneWithoutThatFormRefuses) {
    const std::wstring makerFile = Save(MakerSignedProgram());
    int error = 0;
    const platform::UniqueFd opened = platform::OpenFileForReading(platform::WideToUtf8(makerFile), error);
    ASSERT_TRUE(opened) << error;

    auto withDescriptors = std::make_shared<DescriptorValidator>(true);
    XMLUpdater::v3::InstallFileValidator(withDescriptors);
    EXPECT_TRUE(XMLUpdater::v3::IsFileTrusted(opened.Get(), makerFile));
    // The validator must see the very descriptor the caller holds, once, together with the path.
    EXPECT_EQ(withDescriptors->descriptors, std::vector<int>{opened.Get()});
    EXPECT_EQ(withDescriptors->paths, std::vector<std::wstring>{makerFile});

    // A validator that only judges paths cannot vouch for an open file.
    auto pathsOnly = std::make_shared<RecordingValidator>(true);
    XMLUpdater::v3::InstallFileValidator(pathsOnly);
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(opened.Get(), makerFile));
    // The path form was not used as a fallback: it would have judged whatever the path names, not
    // the file that is open.
    EXPECT_TRUE(pathsOnly->paths.empty());
}

// Whole vectors are compared, so exactly one name and one root are built in. The expected
// thumbprint is computed from the build's certificate and kept as raw digest bytes, not as hex
// text.
TEST(TrustSettingsDefaults, NameTheBuildsMakerAndRoot) {
    const trust::TrustSettings settings = trust::BuiltInTrustSettings();
    EXPECT_EQ(settings.signerNames, std::vector<std::wstring>{L"Corvane Software"});
    const auto root = platform::testing::LoadBuildCertificate("root-ca").Der();
    trust::Thumbprint expected{};
    SHA1(root.data(), root.size(), expected.data());
    EXPECT_EQ(settings.rootThumbprints, std::vector<trust::Thumbprint>{expected});
}

}  // namespace

namespace {

struct Pkcs7Free {
    void operator()(PKCS7* message) const { PKCS7_free(message); }
};

// The signature with the maker's chain added to its bag and a second signer info that names the maker's
// certificate, which never signed anything.
std::vector<std::uint8_t> WithCopiedMakerSigner(std::span<const std::uint8_t> signature) {
    // d2i_PKCS7 moves the pointer it is given, so it gets a copy.
    const unsigned char* at = signature.data();
    std::unique_ptr<PKCS7, Pkcs7Free> message(d2i_PKCS7(nullptr, &at, static_cast<long>(signature.size())));
    if (!message) return {};
    const Issued maker = platform::testing::LoadBuildCertificate("maker");
    const Issued codeCa = platform::testing::LoadBuildCertificate("code-ca");
    // The message takes its own reference to each certificate, so maker and codeCa still release
    // theirs at the end of the function.
    PKCS7_add_certificate(message.get(), maker.cert.get());
    PKCS7_add_certificate(message.get(), codeCa.cert.get());
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(message.get());
    unsigned char* first = nullptr;
    // The first signer info is copied by encoding and decoding it. The copy keeps the digest and
    // the signature value of the real signer; only the certificate it points to is changed below.
    // A null output pointer makes OpenSSL allocate the buffer, which is why OPENSSL_free follows.
    const int firstLength = i2d_PKCS7_SIGNER_INFO(sk_PKCS7_SIGNER_INFO_value(signers, 0), &first);
    const unsigned char* read = first;
    PKCS7_SIGNER_INFO* claimed = d2i_PKCS7_SIGNER_INFO(nullptr, &read, firstLength);
    OPENSSL_free(first);
    if (claimed == nullptr) return {};
    // A signer info names its certificate by issuer and serial number, so replacing these two
    // makes it claim the maker's. X509_NAME_set frees the old name itself; the old serial has to
    // be freed by hand.
    X509_NAME_set(&claimed->issuer_and_serial->issuer, X509_get_issuer_name(maker.cert.get()));
    ASN1_INTEGER_free(claimed->issuer_and_serial->serial);
    claimed->issuer_and_serial->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(maker.cert.get()));
    // The stack now owns the copy, and it is freed together with the message.
    sk_PKCS7_SIGNER_INFO_push(signers, claimed);
    unsigned char* der = nullptr;
    const int derLength = i2d_PKCS7(message.get(), &der);
    // An empty result stands for failure here and above, and callers have to check for it before
    // using the bytes.
    if (derLength <= 0) return {};
    std::vector<std::uint8_t> forged(der, der + derLength);
    OPENSSL_free(der);
    return forged;
}

// Shows that the name has to belong to the certificate that really signed. The foreign signer has
// an accepted root and the right usage, so nothing but its name speaks against it, and adding the
// maker's certificates and a claimed signer must not change that.
TEST_F(FileTrust, CopiedMakerCertificateInAForeignSignatureIsRefused) {
    AcceptTestRoot();
    const Issued foreign = Issue("Other Publisher", &testRoot_, -1, 30, platform::testing::kCodeSigningLeaf);

    // A PE image: the foreign signature moved into the image by osslsigncode.
    const auto signedImage = Write("foreign.exe", PeSignedWith(foreign));
    const auto signature = root_.Path() / "foreign.der";
    Run("/usr/bin/osslsigncode", {"extract-signature", "-in", signedImage.string(), "-out", signature.string()});
    const Bytes forgedSignature = WithCopiedMakerSigner(Read(signature));
    ASSERT_FALSE(forgedSignature.empty());
    const auto forgedSignatureFile = Write("forged.der", forgedSignature);
    const auto unsignedImage = Write("unsigned.exe", platform::testing::MinimalPe());
    const auto forgedImage = root_.Path() / "forged.exe";
    // osslsigncode writes the image and then reports its own check of the second signer as a failure.
    {
        // The process is started directly instead of through Run, and the test asks only that it
        // finished in time, not how it exited.
        platform::ProcessOptions options;
        options.arguments = {"attach-signature", "-sigin", forgedSignatureFile.string(), "-in", unsignedImage.string(),
                             "-out", forgedImage.string()};
        std::error_code error;
        auto process = platform::Process::Start("/usr/bin/osslsigncode", options, error);
        ASSERT_FALSE(error) << error.message();
        ASSERT_EQ(process.Wait(std::chrono::seconds(60)).status, platform::ProcessWaitStatus::Finished);
    }
    // The exit status says nothing here, so the image itself is checked. A missing file would also
    // be refused and the test would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(forgedImage));
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(Wide(forgedImage)));

    // One of our programs: the same signature in its trailer.
    platform::testing::WritePem(foreign, root_.Path() / "foreign.pem", root_.Path() / "foreign.key");
    const Bytes signedProgram = ProgramSignedWith(root_.Path() / "foreign.pem", root_.Path() / "foreign.key");
    // Splitting gives the program's content and its signature separately, so the signature can be
    // exchanged while the signed content stays byte for byte the same.
    const auto parts = platform::appended_signature::split(signedProgram);
    ASSERT_TRUE(parts.has_value());
    const Bytes forgedTrailer = WithCopiedMakerSigner(parts->signature);
    ASSERT_FALSE(forgedTrailer.empty());
    // The file is put together again in the order of the format: content, signature, record,
    // marker.
    Bytes forgedProgram(parts->content.begin(), parts->content.end());
    forgedProgram.insert(forgedProgram.end(), forgedTrailer.begin(), forgedTrailer.end());
    // The changed signature is longer than the first one, so the record has to be made anew with
    // its size; the old length would point to the wrong start.
    const auto record = platform::appended_signature::make_record(static_cast<std::uint32_t>(forgedTrailer.size()));
    forgedProgram.insert(forgedProgram.end(), record.begin(), record.end());
    forgedProgram.insert(forgedProgram.end(), platform::appended_signature::marker.begin(),
                         platform::appended_signature::marker.end());
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(Save(forgedProgram)));
}

}  // namespace
