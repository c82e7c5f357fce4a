/*
 * Lays a root certificate into the machine's trusted-roots folder in several ways and checks
 * whether a chain built afterwards has error status 0. The one parameterized test writes the root
 * to a separate folder under a test machine root, lets the case's function place it by copy or
 * link, and only then builds the chain, so everything the case does is in place when the roots are
 * read. The cases differ in links, owners and write permissions of the folder, the folder above it
 * and the file. The intermediate and the end certificate are the same in each case, so the outcome
 * depends on how the root was laid.
 */
#include "CertificateFactory.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/trust/CertificateChain.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace trusted_roots_folder_test {
namespace {

namespace fs = std::filesystem;
using platform::testing::BioFree;
using platform::testing::Issued;
using platform::testing::LoadBuildCertificate;

// lchown takes a bare number, so no account with this id has to exist.
constexpr uid_t kOtherUser = 54321;

// Whoever can change the trusted-roots folder or one of its files decides what the machine trusts: roots count
// only from a folder reached from the machine root without a link, owned by root and closed to everyone else, and
// from files nobody else may write.
struct FolderCase {
    const char* name;
    // True asks for error status 0. False accepts any other status, because these cases do not pin
    // down which error the chain reports.
    bool trusted;
    // Lays the build's root into the machine's trusted roots, in the case's way.
    std::function<void(const fs::path& roots, const fs::path& rootFile)> lay;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name. Without it
// the raw bytes of the struct would be printed.
void PrintTo(const FolderCase& folderCase, std::ostream* out) { *out << folderCase.name; }

// The assertion returns from this helper only: a file that cannot be opened fails the test, but
// the caller carries on.
void WritePem(const fs::path& path, const Issued& certificate) {
    std::unique_ptr<BIO, BioFree> out(BIO_new_file(path.c_str(), "wb"));
    ASSERT_TRUE(out) << path;
    PEM_write_bio_X509(out.get(), certificate.cert.get());
}

// Acts on a link itself, not on its target. The group id of -1 leaves the group as it is.
void Chown(const fs::path& path, uid_t owner) { ASSERT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0); }

class TrustedRootsFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(TrustedRootsFolder, RootsCountOnlyFromAFolderAndFilesNobodyElseControls) {
    const FolderCase& folderCase = GetParam();
    // The skip goes by the name: the cases that call Chown are those with "Owner" in it. A new
    // case that changes an owner needs that word too, or it fails instead of being skipped when
    // run by an ordinary user.
    if (::geteuid() != 0 && std::string(folderCase.name).find("Owner") != std::string::npos) {
        GTEST_SKIP() << "giving a file to another user takes root";
    }
    const platform::testing::TestMachineRoot machine;
    const fs::path roots = platform::MachinePath(platform::MachinePlace::TrustedRoots);
    // Creates only the folder above. The roots folder itself must not exist yet, since one case
    // puts a link at its name and others create it themselves.
    fs::create_directories(roots.parent_path());
    const Issued root = LoadBuildCertificate("root-ca");
    const fs::path elsewhere = machine.Path() / "elsewhere";
    fs::create_directories(elsewhere);
    // The certificate starts outside the roots folder, so only the case's own step can bring it
    // in.
    WritePem(elsewhere / "build.pem", root);
    folderCase.lay(roots, elsewhere / "build.pem");

    const std::vector<std::uint8_t> intermediate = LoadBuildCertificate("code-ca").Der();
    const auto chain = platform::certificates::BuildChain(LoadBuildCertificate("maker").Der(), {intermediate},
                                                          std::nullopt,
                                                          platform::certificates::ChainUsage::CodeSigning);
    ASSERT_TRUE(chain.has_value());
    // Both sides are booleans, so the status is added to the message; otherwise a failure would
    // not show which error came back.
    EXPECT_EQ(chain->errorStatus == 0, folderCase.trusted) << "chain status " << chain->errorStatus;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustedRootsFolder,
    ::testing::Values(
        FolderCase{"PlainFile", true,
                   [](const fs::path& roots, const fs::path& file) {
                       fs::create_directory(roots);
                       fs::copy_file(file, roots / "build.pem");
                   }},
        FolderCase{"LinkMadeInTheFolder", true,
                   [](const fs::path& roots, const fs::path& file) {
                       fs::create_directory(roots);
                       // The link is accepted for its target, which belongs to the user running
                       // the test and was not opened to others. The last case has the same layout
                       // with another owner of the target and must fail.
                       fs::create_symlink(file, roots / "build.pem");
                   }},
        FolderCase{"FolderIsALink", false,
                   [](const fs::path& roots, const fs::path& file) {
                       // The folder behind the link does hold build.pem, so the root would be
                       // found if the link were followed.
                       fs::create_directory_symlink(file.parent_path(), roots);
                   }},
        FolderCase{"FolderAboveIsALink", false,
                   [](const fs::path& roots, const fs::path& file) {
                       // The last folder keeps its name below the new parent, so the usual path
                       // still leads to a real folder with a real file. Only the component above
                       // it is a link.
                       const fs::path moved = file.parent_path() / "qdx";
                       fs::create_directories(moved / roots.filename());
                       fs::copy_file(file, moved / roots.filename() / "build.pem");
                       // remove deletes a folder only when it is empty, which holds because the
                       // roots folder was not created. The name has to be free for the link that
                       // follows.
                       fs::remove(roots.parent_path());
                       fs::create_directory_symlink(moved, roots.parent_path());
                   }},
        FolderCase{"FolderWritableByOthers", false,
                   [](const fs::path& roots, const fs::path& file) {
                       fs::create_directory(roots);
                       fs::copy_file(file, roots / "build.pem");
                       // The add option keeps the present permissions and sets one more bit, so
                       // this bit is the only difference from PlainFile.
                       fs::permissions(roots, fs::perms::others_write, fs::perm_options::add);
                   }},
        FolderCase{"FolderOfAnotherOwner", false,
                   [](const fs::path& roots, const fs::path& file) {
                       fs::create_directory(roots);
                       fs::copy_file(file, roots / "build.pem");
                       // The file inside keeps its owner, so the folder alone must be enough to
                       // refuse the root.
                       Chown(roots, kOtherUser);
                   }},
        FolderCase{"FileWritableByOthers", false,
                   [](const fs::path& roots, const fs::path& file) {
                       fs::create_directory(roots);
                       fs::copy_file(file, roots / "build.pem");
                       fs::permissions(roots / "build.pem", fs::perms::others_write, fs::perm_options::add);
                   }},
        FolderCase{"FileOfAnotherOwner", false,
                   [](const fs::path& roots, const fs::path& file) {
                       fs::create_directory(roots);
                       fs::copy_file(file, roots / "build.pem");
                       Chown(roots / "build.pem", kOtherUser);
                   }},
        FolderCase{"LinkToAFileOfAnotherOwner", false,
                   [](const fs::path& roots, const fs::path& file) {
                       fs::create_directory(roots);
                       // The target changes hands before the link is made; the link itself still
                       // belongs to the user running the test.
                       Chown(file, kOtherUser);
                       fs::create_symlink(file, roots / "build.pem");
                   }}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trusted_roots_folder_test
