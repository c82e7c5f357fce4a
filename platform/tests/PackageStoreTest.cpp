/*
 * Stages, adds, updates and removes signed packages under a test machine root, then compares the
 * folders below opt/apps with the store's own records. Fixtures builds the signed, damaged and
 * foreign packages once for all tests, while each test gets its own root and makes its store
 * through Store(). Refusals are checked on both sides: an error code must come with no folder and
 * no record. The external osslsigncode tool gives a second opinion on the signatures, which
 * separates a bad signature from a good one on a package the store refuses for other reasons.
 */
#include "platform/appx/AppxPackageIdentity.h"
#include "platform/appx/PackageStore.h"
#include "platform/core/UniqueFd.h"
#include "platform/testing/AppxFixtures.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/trust/CodeTrust.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace package_store_test {
namespace {

using platform::appx::DeploymentOperation;
using platform::appx::PackageStore;
namespace appx = platform::appx;

// 204800 bytes fill three blocks of 64 KiB (196608 bytes) and leave 8192 for a fourth, so both
// full and partial blocks are covered.
constexpr std::size_t kPayloadSize = 200 * 1024;  // four blocks

// Gives an architecture that differs from the machine's in every case: x64 on arm64, and arm64
// everywhere else.
std::string OtherArchitecture() { return appx::MachineArchitecture() == "arm64" ? "x64" : "arm64"; }

// The package fixtures every test of this file shares: made once, read-only afterwards.
class Fixtures {
public:
    // The local static is built on the first call and shared from then on, so the slow packing and
    // signing happens at most once in a process.
    static Fixtures& Get() {
        static Fixtures fixtures;
        return fixtures;
    }

    platform::testing::AppxFixtures files{QDX_APPXPACK, QDX_SIGNING_DIR, QDX_APPX_FIXTURE_CACHE, "package-store-2"};
    std::string arch = std::string(appx::MachineArchitecture());
    // Stays false if any step of the constructor fails; SetUp then fails each test instead of
    // letting it run on half a set.
    bool ready = false;

private:
    // With a cached set nothing is built. Otherwise the steps form one && chain, which stops at
    // the first failure and runs strictly left to right. That order matters: bundles name packages
    // made earlier in the chain, and OtherChain fills otherCerts and otherKey before Sign reads
    // them.
    Fixtures() {
        if (files.Cached()) {
            ready = true;
            return;
        }
        auto& f = files;
        // This publisher goes into a manifest whose package is then signed with the usual
        // certificate, so the signature holds and only the names disagree.
        const std::string publisherOther = "CN=Someone Else, O=Elsewhere";
        std::filesystem::path otherCerts;
        std::filesystem::path otherKey;
        // app2.appx has one payload byte more than app.appx, so the two versions differ in content
        // as well as in number. The inner-tampered package is damaged before its bundle is signed,
        // which leaves the bundle's own signature good and the fault one level down.
        ready = f.SignedPackage("app.appx", "Demo.App", "1.0.0.0", arch, kPayloadSize) &&
                f.SignedPackage("app2.appx", "Demo.App", "2.0.0.0", arch, kPayloadSize + 1) &&
                f.SignedPackage("runtime.appx", "Demo.Runtime", "3.0.0.0", "neutral", 1000, {"--framework"}) &&
                f.SignedPackage("needs.appx", "Demo.Needy", "1.0.0.0", "neutral", 10,
                                {"--dependency", std::string("Demo.Runtime,") + f.kPublisher + ",2.0.0.0"}) &&
                f.SignedBundle("bundle.appxbundle", "Demo.App", "1.0.0.0", {"app.appx," + arch + ",1.0.0.0"}) &&
                f.SignedBundle("bundle2.appxbundle", "Demo.App", "2.0.0.0", {"app2.appx," + arch + ",2.0.0.0"}) &&
                f.Pack("package", "publisher.unsigned",
                       {"--name", "Demo.App", "--publisher", publisherOther, "--version", "1.0.0.0"}) &&
                f.Sign("publisher.unsigned", "publisher.appx") &&
                f.OtherChain("/O=Corvane/CN=Corvane Software", otherCerts, otherKey) &&
                f.Sign("app.appx.unsigned", "otherchain.appx", otherCerts, otherKey) &&
                f.SignedPackage("foreign.appx", "Demo.App", "1.0.0.0", OtherArchitecture(), 10) &&
                f.SignedBundle("foreign.appxbundle", "Demo.App", "1.0.0.0",
                               {"foreign.appx," + OtherArchitecture() + ",1.0.0.0"}) &&
                f.Tampered("app.appx", "tampered.appx", 100) &&
                f.Tampered("app.appx", "inner-tampered.appx", 100) &&
                f.SignedBundle("tampered-inner.appxbundle", "Demo.App", "1.0.0.0",
                               {"inner-tampered.appx," + arch + ",1.0.0.0"});
        // Each of these packages has one bad entry, added while packing and before signing. The
        // signature therefore covers the bad entry and is valid, and only the store's checks on
        // entry names and types can refuse it.
        for (const auto& [label, extra] : std::vector<std::pair<std::string, std::string>>{
                 {"dotdot", "--raw-entry=../x=evil"}, {"absolute", "--raw-entry=/x=evil"},
                 {"link", "--link-entry=bin/link=/etc/passwd"}}) {
            ready = ready && f.Pack("package", label + ".unsigned",
                                    {"--name", "Demo.App", "--publisher", f.kPublisher, "--version", "1.0.0.0", extra}) &&
                    f.Sign(label + ".unsigned", label + ".appx");
        }
        // Reached only when every fixture above was made, so an incomplete set is not published.
        ready = ready && f.Publish();
    }
};

// The chain of a package's signer judged by the platform's chain engine against the machine's trusted roots.
bool ChainTrusted(int descriptor) {
    // Only 0 counts as trusted. The store gets a plain yes or no, so the reason for a refusal does
    // not travel through this callback.
    return platform::trust::VerifyFileSignature(descriptor, 0, 0, std::time(nullptr)).result == 0;
}

// Each test has its own root_, so deployments do not leak from one test to the next; fixtures_
// refers to the shared set and must not be changed.
class PackageStoreTest : public ::testing::Test {
protected:
    // The build root is trusted again for every test, after root_ has been constructed, and not
    // once together with the shared fixtures.
    void SetUp() override {
        ASSERT_TRUE(fixtures_.ready);
        fixtures_.files.TrustBuildRoot();
    }

    // The afterVerify callback receives the package's descriptor between the check and the
    // extraction; by default it is empty. The user is a fixed SID, which the registration test
    // expects to find again.
    PackageStore Store(std::function<void(int)> afterVerify = {}) {
        PackageStore::Options options;
        options.signerTrust = ChainTrusted;
        options.afterVerify = std::move(afterVerify);
        options.userSid = "S-1-22-1-1000";
        return PackageStore(options);
    }
    std::filesystem::path Fixture(const std::string& name) const { return fixtures_.files.Path(name); }
    std::filesystem::path Apps() const { return root_.Path() / "opt/apps"; }
    // The error_code overload turns a missing folder into an empty range instead of an exception.
    // An empty result thus means either no opt/apps at all or one with nothing in it, and both
    // count as nothing deployed.
    std::vector<std::string> AppsEntries() const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(Apps(), error)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    static std::string ReadAll(const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), {}};
    }
    // The version must be well formed, because the parsed optional is dereferenced unchecked.
    // Bundles are named with architecture "neutral" and resource "~", packages with their real
    // architecture and usually no resource.
    std::string FullName(const std::string& name, const std::string& version, const std::string& arch,
                         const std::string& resource = "") const {
        appx::PackageIdentity identity;
        identity.name = name;
        identity.publisher = platform::testing::AppxFixtures::kPublisher;
        identity.version = *appx::ParsePackageVersion(version);
        identity.architecture = arch;
        identity.resourceId = resource;
        return identity.FullName();
    }

    // Declared before fixtures_, so it is constructed first and already stands when the first test
    // causes the fixtures to be built.
    platform::testing::TestMachineRoot root_;
    Fixtures& fixtures_ = Fixtures::Get();
};

// One bundle gives two folders, one for the bundle with its manifest and one for the package
// inside it. The two are tied together by the package's full name in the bundle's record.
TEST_F(PackageStoreTest, StagingABundleDeploysItsPackageCheckedAndRecordsBoth) {
    PackageStore store = Store();
    const DeploymentOperation operation = store.Stage(Fixture("bundle.appxbundle"), {});
    ASSERT_EQ(operation.errorCode, 0) << operation.result.errorText;
    EXPECT_EQ(operation.status, appx::DeploymentStatus::Completed);

    const std::string bundle = FullName("Demo.App", "1.0.0.0", "neutral", "~");
    const std::string package = FullName("Demo.App", "1.0.0.0", fixtures_.arch);
    // The payload is compared with the plain file kept beside the fixture, so the unpacked bytes
    // are checked against the input and not against another unpacking.
    EXPECT_EQ(ReadAll(Apps() / package / "bin/payload.dat"), ReadAll(Fixture("app.appx.payload")));
    EXPECT_TRUE(std::filesystem::is_regular_file(Apps() / package / "AppxManifest.xml"));
    EXPECT_TRUE(std::filesystem::is_regular_file(Apps() / bundle / "AppxMetadata/AppxBundleManifest.xml"));
    EXPECT_FALSE(std::filesystem::exists(Apps() / bundle / "app.appx")) << "a bundle's packages deploy on their own";
    // Masked to the nine permission bits, the mode must be exactly 0444: readable by all, with no
    // write or execute bit even for the owner.
    const auto mode = std::filesystem::status(Apps() / package / "bin/payload.dat").permissions();
    EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                                       std::filesystem::perms::others_read);

    const auto found = store.FindPackages("Demo.App", platform::testing::AppxFixtures::kPublisher, appx::kPackageTypeBundle);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].identity.FullName(), bundle);
    EXPECT_EQ(found[0].packages, std::vector<std::string>{package});
    EXPECT_TRUE(store.FindUsers(bundle).empty()) << "staging registers nobody";
}

// The user is registered and the family provisioned before Remove runs, so that there is something
// of each kind for it to clear along with the folders.
TEST_F(PackageStoreTest, AddRegistersTheCallerAndRemoveTakesEverythingAway) {
    PackageStore store = Store();
    ASSERT_EQ(store.Add(Fixture("bundle.appxbundle")).errorCode, 0);
    const std::string bundle = FullName("Demo.App", "1.0.0.0", "neutral", "~");
    const auto users = store.FindUsers(bundle);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].userSecurityId, "S-1-22-1-1000");
    EXPECT_EQ(users[0].installState, appx::kInstallStateInstalled);

    // A family name is the package name, an underscore and the publisher's id, with no version.
    // Provisioning takes the family and resolves it to the full name of the bundle present.
    const std::string family = "Demo.App_" + appx::PublisherIdOf(platform::testing::AppxFixtures::kPublisher);
    ASSERT_EQ(store.Provision(family).errorCode, 0);
    EXPECT_EQ(store.ProvisionedFullName(family), bundle);

    const DeploymentOperation removed = store.Remove(bundle);
    ASSERT_EQ(removed.errorCode, 0) << removed.result.errorText;
    EXPECT_TRUE(AppsEntries().empty());
    // ~0u sets every type bit, so the contained package must be gone as well as the bundle that
    // was named.
    EXPECT_TRUE(store.FindPackages("", "", ~0u).empty());
    EXPECT_TRUE(store.FindUsers(bundle).empty());
    EXPECT_FALSE(store.ProvisionedFullName(family).has_value());
    // A second removal is an error and not a silent success.
    EXPECT_EQ(store.Remove(bundle).errorCode, appx::kErrorNotFound);
}

TEST_F(PackageStoreTest, UpdateMovesTheCallerToTheNewVersion) {
    PackageStore store = Store();
    ASSERT_EQ(store.Add(Fixture("bundle.appxbundle")).errorCode, 0);
    const DeploymentOperation updated = store.Update(Fixture("bundle2.appxbundle"), {});
    ASSERT_EQ(updated.errorCode, 0) << updated.result.errorText;
    EXPECT_TRUE(updated.result.isRegistered);
    // The registration moves and is not copied: the old version has no user left, while the new
    // one has exactly one. Both bundles are still found afterwards, so an update leaves the old
    // version in place.
    EXPECT_TRUE(store.FindUsers(FullName("Demo.App", "1.0.0.0", "neutral", "~")).empty());
    EXPECT_EQ(store.FindUsers(FullName("Demo.App", "2.0.0.0", "neutral", "~")).size(), 1u);
    EXPECT_EQ(store.FindPackages("Demo.App", "", appx::kPackageTypeBundle).size(), 2u);
}

TEST_F(PackageStoreTest, DependenciesGoFirstAsFrameworks) {
    PackageStore store = Store();
    // Staged alone, the package lacks Demo.Runtime and must leave nothing behind. The same store
    // then accepts it, so the failed attempt does not get in the way of a later one.
    const DeploymentOperation missing = store.Stage(Fixture("needs.appx"), {});
    EXPECT_EQ(missing.errorCode, appx::kErrorDependencyMissing);
    EXPECT_TRUE(AppsEntries().empty());

    const DeploymentOperation staged = store.Stage(Fixture("needs.appx"), {Fixture("runtime.appx")});
    ASSERT_EQ(staged.errorCode, 0) << staged.result.errorText;
    const auto frameworks = store.FindPackages("Demo.Runtime", "", appx::kPackageTypeFramework);
    ASSERT_EQ(frameworks.size(), 1u);
    EXPECT_TRUE(frameworks[0].isFramework);
    const auto main = store.FindPackages("Demo.Needy", "", appx::kPackageTypeMain);
    ASSERT_EQ(main.size(), 1u);
    EXPECT_EQ(main[0].dependencies, std::vector<std::string>{frameworks[0].identity.FullName()});
}

// One package that must be refused. When osslsigncodeAccepts is true the signature is good and the
// refusal comes from the store's further checks; when it is false the tool refuses the file as
// well.
struct RefusalCase {
    const char* fixture;
    std::int32_t code;
    bool osslsigncodeAccepts;
    const char* why;  // part of the result's text
};

// PackageStoreTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PackageStoreRefusal : public PackageStoreTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PackageStoreRefusal, NothingIsDeployedAndOsslsigncodeAgreesOnTheSignature) {
    PackageStore store = Store();
    const DeploymentOperation operation = store.Stage(Fixture(GetParam().fixture), {});
    EXPECT_EQ(operation.status, appx::DeploymentStatus::Error);
    EXPECT_EQ(operation.errorCode, GetParam().code) << GetParam().fixture << ": " << operation.result.errorText;
    // The code appears both on the operation and inside its result, and the two must agree.
    EXPECT_EQ(operation.result.extendedErrorCode, GetParam().code);
    // Several cases share one code, so the text is what shows that the intended check refused the
    // package.
    EXPECT_NE(operation.result.errorText.find(GetParam().why), std::string::npos) << operation.result.errorText;
    EXPECT_TRUE(AppsEntries().empty()) << GetParam().fixture;
    EXPECT_TRUE(store.FindPackages("", "", ~0u).empty()) << GetParam().fixture;
    EXPECT_EQ(fixtures_.files.OsslsigncodeAccepts(GetParam().fixture), GetParam().osslsigncodeAccepts)
        << GetParam().fixture;
}

// tampered-inner.appxbundle is accepted by the tool, which sees only the sound outer signature;
// the store also checks the package inside and names it in the error. publisher.appx likewise
// passes as a signature and fails on the manifest's publisher.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackageStoreRefusal,
    ::testing::Values(RefusalCase{"app.appx.unsigned", appx::kErrorUnsigned, false, "not signed"},
                      RefusalCase{"otherchain.appx", appx::kErrorUntrustedSigner, false, "signer is not trusted"},
                      RefusalCase{"publisher.appx", appx::kErrorPublisherMismatch, true,
                                  "(CN=Someone Else, O=Elsewhere) differs from the signer's subject"},
                      RefusalCase{"tampered.appx", appx::kErrorBadDigest, false, "does not match its signature"},
                      RefusalCase{"dotdot.appx", appx::kErrorCannotOpen, true, "\"../x\" is not a plain relative path"},
                      RefusalCase{"absolute.appx", appx::kErrorCannotOpen, true, "\"/x\" is not a plain relative path"},
                      RefusalCase{"link.appx", appx::kErrorCannotOpen, true, "bin/link is not a regular file"},
                      RefusalCase{"tampered-inner.appxbundle", appx::kErrorBadDigest, true,
                                  "inner-tampered.appx: the package does not match its signature"}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so
        // app.appx.unsigned becomes app_appx_unsigned. The names must stay distinct after the
        // replacement. The cast is needed because isalnum is undefined for negative char values.
        std::string name = info.param.fixture;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// The counterpart to the refusals: a tool that turned down everything would meet their false cases
// too, but it would fail here.
TEST_F(PackageStoreTest, GoodFixturesPassOsslsigncode) {
    for (const char* name : {"app.appx", "bundle.appxbundle", "runtime.appx", "needs.appx"}) {
        EXPECT_TRUE(fixtures_.files.OsslsigncodeAccepts(name)) << name;
    }
}

TEST_F(PackageStoreTest, AFileChangedAfterTheCheckDeploysNothing) {
    // The check has passed; now the payload changes under the same descriptor before extraction starts.
    PackageStore store = Store([](int descriptor) {
        // pread and pwrite leave the shared file offset alone, so the store's later reading starts
        // where it would have without the callback. XOR with a nonzero value is certain to change
        // the byte.
        char byte = 0;
        ASSERT_EQ(::pread(descriptor, &byte, 1, 200), 1);
        byte = static_cast<char>(byte ^ 0x55);
        // Opening through /proc/self/fd reaches the same file with write access, whatever access
        // the given descriptor has.
        const platform::UniqueFd writable(
            ::open(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(writable);
        ASSERT_EQ(::pwrite(writable.Get(), &byte, 1, 200), 1);
    });
    // Works on a copy, because the callback writes to the file and the fixtures are shared by all
    // tests.
    std::filesystem::copy_file(Fixture("app.appx"), root_.Path() / "changing.appx");
    const DeploymentOperation operation = store.Stage(root_.Path() / "changing.appx", {});
    // The error is the same as for a package damaged beforehand, so the bytes are checked once
    // more while they are extracted.
    EXPECT_EQ(operation.errorCode, appx::kErrorBadDigest) << operation.result.errorText;
    EXPECT_TRUE(AppsEntries().empty());
    EXPECT_TRUE(store.FindPackages("", "", ~0u).empty());
}

// The bundle is well signed and its one package is built for the other architecture, so the choice
// of architecture is the only thing that can fail.
TEST_F(PackageStoreTest, ABundleWithoutAPackageForThisMachineDeploysNothing) {
    PackageStore store = Store();
    const DeploymentOperation operation = store.Stage(Fixture("foreign.appxbundle"), {});
    EXPECT_EQ(operation.errorCode, appx::kErrorWrongArchitecture) << operation.result.errorText;
    EXPECT_TRUE(AppsEntries().empty());
    EXPECT_TRUE(store.FindPackages("", "", ~0u).empty());
}

TEST_F(PackageStoreTest, ALinkAsThePackagePathIsNotFollowed) {
    // The target is a package that deploys when named directly, so the link alone accounts for the
    // refusal.
    std::filesystem::create_symlink(Fixture("app.appx"), root_.Path() / "link.appx");
    PackageStore store = Store();
    EXPECT_EQ(store.Stage(root_.Path() / "link.appx", {}).errorCode, appx::kErrorCannotOpen);
    EXPECT_TRUE(AppsEntries().empty());
}

// Both overloads of VerifyFileSignature, over bytes and over a descriptor, must give the same
// result. DetectSubject sees only the bytes: an unsigned package is still recognised as one, while
// the bare payload is of no known kind.
TEST_F(PackageStoreTest, TheTrustProviderJudgesPackagesLikeOtherSignedFiles) {
    struct Case {
        const char* fixture;
        platform::trust::SubjectKind kind;
        std::int32_t result;
    };
    for (const Case& c : {Case{"app.appx", platform::trust::SubjectKind::AppPackage, 0},
                          Case{"bundle.appxbundle", platform::trust::SubjectKind::AppPackage, 0},
                          Case{"tampered.appx", platform::trust::SubjectKind::AppPackage, platform::trust::kTrustBadDigest},
                          Case{"app.appx.unsigned", platform::trust::SubjectKind::AppPackage,
                               platform::trust::kTrustNoSignature},
                          Case{"app.appx.payload", platform::trust::SubjectKind::Unknown,
                               platform::trust::kTrustSubjectFormUnknown}}) {
        const std::string bytes = ReadAll(Fixture(c.fixture));
        // The span only points into bytes, which therefore has to outlive it.
        const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        EXPECT_EQ(platform::trust::DetectSubject(file), c.kind) << c.fixture;
        EXPECT_EQ(platform::trust::VerifyFileSignature(file, 0, 0, std::time(nullptr)).result, c.result) << c.fixture;
        const platform::UniqueFd descriptor(::open(Fixture(c.fixture).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(descriptor);
        EXPECT_EQ(platform::trust::VerifyFileSignature(descriptor.Get(), 0, 0, std::time(nullptr)).result, c.result)
            << c.fixture;
    }
}

// Nothing is staged here, so even a family name of the usual form is not found. Names with path
// separators get that same answer instead of an error of their own.
TEST_F(PackageStoreTest, FamilyNamesThatAreNotNamesAreRefused) {
    PackageStore store = Store();
    EXPECT_EQ(store.Provision("..\\..\\x").errorCode, appx::kErrorNotFound);
    EXPECT_EQ(store.Deprovision("a\\b_zkyqz63asrez0").errorCode, appx::kErrorNotFound);
    EXPECT_EQ(store.Provision("Demo.App_zkyqz63asrez0").errorCode, appx::kErrorNotFound);
}

}  // namespace
}  // namespace package_store_test
