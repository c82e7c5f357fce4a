/*
 * Checks signature lookups for files that a signed catalog vouches for, alone or next to an
 * embedded signature. The fixture trusts the build root, makes the catalog store, runs the catalog
 * producer and then queries through SignaturesOf; the tests vary the file, the catalog or the
 * request bits. PrepareMachine has to run under the machine root in effect before a catalog is
 * made or a file is queried, so a test that opens a LoggedSession calls it again.
 */
#include "core_tech/crypto_signatures.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "core_tech/error_category.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/tests/AuthenticodeTestSupport.h"
#include "platform/text/TextEncoding.h"
#include "platform/trust/AppendedSignatureFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace crypto = core_tech::v1::crypto;
namespace types = crypto::signature_types;
namespace statuses = crypto::signature_statuses;

// The value of TRUST_E_BAD_DIGEST: the signed content does not match its signature.
constexpr std::uint32_t kBadDigest = 0x80096010u;

// Files vouched for by catalogs that the build's catalog producer signs with the maker key.
class CatalogSignatures : public platform::testing::AuthenticodeSigningTest {
protected:
    // Trusts the build root and makes the catalog store of the machine root in effect now.
    static void PrepareMachine() {
        // Looked up on every call rather than cached, so the certificate lands in whichever
        // machine root is current.
        const auto roots = platform::MachinePath(platform::MachinePlace::TrustedRoots);
        std::filesystem::create_directories(roots);
        std::filesystem::copy_file(SigningDir() / "root-ca.pem", roots / "build-root.pem",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::create_directories(CatalogFolder());
    }

    void SetUp() override { PrepareMachine(); }

    static std::filesystem::path CatalogFolder() {
        return platform::MachinePath(platform::MachinePlace::System32) / "catroot";
    }

    // The build's catalog producer (it sits beside the code signer in the build's tools folder).
    static std::filesystem::path CatalogProgram() {
#ifdef QDX_CATALOG
        return QDX_CATALOG;
#else
        return std::filesystem::path(QDX_CODESIGN).parent_path() / "catalog";
#endif
    }

    // Writes catalog `name` into the store, listing `members` (files of this test).
    std::filesystem::path MakeCatalog(const std::string& name, const std::vector<std::filesystem::path>& members) {
        // The file name matters as well as the content: when several catalogs list the same file,
        // the name decides which one is consulted first.
        const auto catalog = CatalogFolder() / name;
        // The maker certificate signs and the code CA travels along as the intermediate. The root
        // is not passed in: it has to come from the trusted roots that PrepareMachine fills.
        std::vector<std::string> arguments = {"--key",   (SigningDir() / "maker.key").string(),
                                              "--cert",  (SigningDir() / "maker.pem").string(),
                                              "--chain", (SigningDir() / "code-ca.pem").string(),
                                              "--out",   catalog.string()};
        for (const auto& member : members) arguments.push_back(member.string());
        Run(CatalogProgram(), arguments);
        return catalog;
    }

    // Upper-cases the first letter of member `name` in the signed list: the list stays well-formed and still
    // names every other member, but its signature no longer holds.
    static void RenameMember(const std::filesystem::path& catalog, std::string_view name) {
        Bytes bytes = Read(catalog);
        const auto parts = platform::appended_signature::split(bytes);
        // A fatal assertion only leaves this helper, not the test that called it, which is why
        // callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(parts);
        const std::string_view text(reinterpret_cast<const char*>(parts->content.data()), parts->content.size());
        // The leading space and the newline tie the match to a whole name at the end of a line, so
        // a longer name that merely ends in the same letters is not hit. The match starts at the
        // space, so the name begins at at + 1.
        const auto at = text.find(std::string(" ") + std::string(name) + "\n");
        ASSERT_NE(at, std::string_view::npos);
        // An offset found in the content is used on the whole file, which works because the
        // content comes first and the signature is appended after it. " other.bin" becomes "
        // Other.bin", so the length and all later offsets stay the same. The name must start with
        // a lower-case letter, or nothing would change.
        bytes[at + 1] = static_cast<std::uint8_t>(std::toupper(bytes[at + 1]));
        std::ofstream(catalog, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    core_tech::v1::outcome<crypto::signature_list> SignaturesOf(const std::filesystem::path& file,
                                                                crypto::signature_type type) {
        // Takes the request bits and hands back the library's outcome untouched, so tests can look
        // at either the list or the error.
        return crypto::get_file_signatures_by_path(type, platform::Utf8ToWide(file.string()));
    }
};

struct RequestCase {
    const char* name;
    // Extra request bits, combined with embedded and catalog in the test and expected back in the
    // record's type.
    crypto::signature_type options;
};

class CatalogOnlyFile : public CatalogSignatures, public ::testing::WithParamInterface<RequestCase> {};

// The third case adds a bit with no name in these tests, to show that such bits are carried
// through rather than dropped.
INSTANTIATE_TEST_SUITE_P(CatalogSignatures, CatalogOnlyFile,
                         ::testing::Values(RequestCase{"NoOptions", 0},
                                           RequestCase{"TolerateErrors", types::tolerate_errors},
                                           RequestCase{"OtherBitsTravel", 0x100u | types::tolerate_errors}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(CatalogOnlyFile, GivesOneCatalogRecordAfterTheThreeFallbackAttempts) {
    // The session brings its own machine root: the store and the trusted roots go there.
    InstallCore::testing::LoggedSession session;
    PrepareMachine();
    // The image is unsigned, so the embedded walk finds nothing and goes through all its fallbacks
    // before the catalog is tried.
    const auto file = Write("payload.exe", platform::testing::MinimalPe());
    const auto catalog = MakeCatalog("payload.cat", {file});

    const auto list = SignaturesOf(file, types::embedded | types::catalog | GetParam().options);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    const auto& record = *list->front();
    // The type names the source that produced the record plus the extra request bits; the embedded
    // bit is gone although it was requested.
    EXPECT_EQ(record.type, types::catalog | GetParam().options);
    EXPECT_EQ(record.status, statuses::verified);
    ASSERT_NE(record.signer, nullptr);
    EXPECT_EQ(record.signer->subject_name, L"Corvane Software");
    // Two steps up from the signer: first the code CA, then the build root.
    EXPECT_EQ(record.signer->issuer->issuer->subject_name, L"Corvane Build Root CA");

    const auto messages = session.Messages();
    std::vector<std::size_t> positions;
    for (const char* line : {"[core.crypto] failed to get signatures using default flags",
                             "[core.crypto] failed to get signatures using Tarnwick flags",
                             "[core.crypto] failed to get signatures using Microsoft flags"}) {
        const auto at = std::find(messages.begin(), messages.end(), line);
        ASSERT_NE(at, messages.end()) << line;
        // Keeps the index of each message so that the order can be checked, not just the presence.
        positions.push_back(static_cast<std::size_t>(at - messages.begin()));
    }
    // The catalog is read after the embedded walk gave up, under the catalog's own path.
    const auto catalogRead = std::find_if(messages.begin(), messages.end(), [&](const std::string& message) {
        // Result 0x0 is success. Matching the catalog's path at the end of the line tells this
        // check apart from one made on payload.exe itself.
        return message.starts_with("[core.crypto] WinVerifyTrust result 0x0 ") &&
               message.ends_with("for '" + catalog.string() + "'");
    });
    ASSERT_NE(catalogRead, messages.end());
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    // Together with the sorted check this fixes the whole order: with fallbacks at 3, 5 and 7, the
    // catalog read must be at 8 or later.
    EXPECT_GT(static_cast<std::size_t>(catalogRead - messages.begin()), positions.back());
}

TEST_F(CatalogSignatures, CatalogAloneSkipsTheEmbeddedWalk) {
    InstallCore::testing::LoggedSession session;
    PrepareMachine();
    const auto file = Write("notes.txt", Bytes{'n', 'o', 't', 'e', 's'});
    MakeCatalog("notes.cat", {file});
    const auto list = SignaturesOf(file, types::catalog);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front()->type, types::catalog);
    EXPECT_EQ(list->front()->status, statuses::verified);
    const auto messages = session.Messages();
    // The three fallback messages share this prefix, so a count of zero shows that no embedded
    // attempt was made.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& message) { return message.starts_with("[core.crypto] failed"); }),
              0);
}

TEST_F(CatalogSignatures, EmbeddedAndCatalogRecordsComeInThatOrder) {
    // Signed before the catalog is made, so the catalog lists the file with its embedded signature
    // in place.
    const auto file = Write("signed.exe", Sign(platform::testing::MinimalPe(), ".exe"));
    MakeCatalog("signed.cat", {file});
    const auto list = SignaturesOf(file, types::embedded | types::catalog);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0]->type, types::embedded);
    EXPECT_EQ((*list)[1]->type, types::catalog);
    EXPECT_EQ((*list)[1]->status, statuses::verified);
}

TEST_F(CatalogSignatures, CatalogSignedFileWhoseEmbeddedReadFailsGivesTheCatalogRecordOnly) {
    Bytes image = Sign(platform::testing::MinimalPe(), ".exe");
    // Flips one bit after signing, so the embedded digest no longer matches the image.
    image[0x300] ^= 0x01;
    const auto file = Write("tampered.exe", image);
    // Made from the already altered bytes, so the catalog agrees with the file on disk while the
    // embedded signature does not.
    MakeCatalog("system.cat", {file});

    const auto embeddedOnly = SignaturesOf(file, types::embedded);
    ASSERT_FALSE(embeddedOnly);
    EXPECT_EQ(static_cast<std::uint32_t>(embeddedOnly.error().value()), kBadDigest);

    const auto both = SignaturesOf(file, types::embedded | types::catalog);
    ASSERT_TRUE(both) << both.error().message();
    // Once a catalog vouches for the file, the embedded failure is dropped: it neither fails the
    // call nor leaves a record of its own.
    ASSERT_EQ(both->size(), 1u);
    EXPECT_EQ(both->front()->type, types::catalog);
    EXPECT_EQ(both->front()->status, statuses::verified);
}

TEST_F(CatalogSignatures, TamperedCatalogFailsTheCallUnlessErrorsAreTolerated) {
    const auto file = Write("payload.bin", Bytes{1, 2, 3, 4});
    // A second member gives the test something to alter in the catalog while the entry for
    // payload.bin stays intact. The lookup therefore still finds the catalog, and the failure
    // comes from its signature.
    const auto other = Write("other.bin", Bytes{5, 6, 7});
    const auto catalog = MakeCatalog("payload.cat", {file, other});
    ASSERT_NO_FATAL_FAILURE(RenameMember(catalog, "other.bin"));

    const auto strict = SignaturesOf(file, types::embedded | types::catalog);
    ASSERT_FALSE(strict);
    // A catalog that lists the file but does not verify is an error, not the same as having no
    // catalog.
    EXPECT_EQ(strict.error(), core_tech::v1::make_win32_error(kBadDigest));

    const auto tolerant = SignaturesOf(file, types::embedded | types::catalog | types::tolerate_errors);
    ASSERT_TRUE(tolerant) << tolerant.error().message();
    ASSERT_EQ(tolerant->size(), 1u);
    EXPECT_EQ(tolerant->front()->type, types::catalog | types::tolerate_errors);
    // Masked because other status bits may be set along with this one.
    EXPECT_EQ(tolerant->front()->status & statuses::bad_digest, statuses::bad_digest);
}

TEST_F(CatalogSignatures, OnlyTheFirstCatalogThatListsTheFileCounts) {
    const auto file = Write("payload.bin", Bytes{9, 9, 9});
    MakeCatalog("a.cat", {file});
    // "b.cat" sorts after "a.cat", so the sound catalog is met first and the one about to be
    // broken comes second.
    const auto second = MakeCatalog("b.cat", {file});
    // A broken later catalog is never read...
    ASSERT_NO_FATAL_FAILURE(RenameMember(second, "payload.bin"));
    const auto list = SignaturesOf(file, types::catalog);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front()->status, statuses::verified);

    // ...while a broken first one decides the answer.
    std::filesystem::rename(second, CatalogFolder() / "0.cat");
    // Under the name "0.cat" the broken catalog now sorts before "a.cat". The lookup stops at it
    // and reports its error instead of moving on to the good one.
    const auto fromBroken = SignaturesOf(file, types::catalog);
    ASSERT_FALSE(fromBroken);
    EXPECT_EQ(fromBroken.error(), core_tech::v1::make_win32_error(kBadDigest));
}

TEST_F(CatalogSignatures, FileThatNoCatalogListsHasNoCatalogRecord) {
    const auto listed = Write("listed.bin", Bytes{1});
    const auto unlisted = Write("unlisted.bin", Bytes{2});
    MakeCatalog("listed.cat", {listed});
    const auto list = SignaturesOf(unlisted, types::embedded | types::catalog);
    ASSERT_TRUE(list) << list.error().message();
    // Finding no signature is a success with an empty list, so callers have to check the size as
    // well as the outcome.
    EXPECT_TRUE(list->empty());

    // The same catalog does not list this file either, so the embedded record comes back alone and
    // the missing catalog entry causes no error.
    const auto signedFile = Write("signed.exe", Sign(platform::testing::MinimalPe(), ".exe"));
    const auto embeddedOnly = SignaturesOf(signedFile, types::embedded | types::catalog);
    ASSERT_TRUE(embeddedOnly) << embeddedOnly.error().message();
    ASSERT_EQ(embeddedOnly->size(), 1u);
    EXPECT_EQ(embeddedOnly->front()->type, types::embedded);
}

TEST_F(CatalogSignatures, ChangedFileLeavesItsCatalog) {
    const auto file = Write("payload.bin", Bytes{1, 2, 3});
    MakeCatalog("payload.cat", {file});
    // Same path and same length, with only the last byte changed from 3 to 4. The catalog is
    // matched by content, so the file counts as unlisted and gives an empty list rather than a
    // digest error.
    Write("payload.bin", Bytes{1, 2, 4});
    const auto list = SignaturesOf(file, types::catalog);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_TRUE(list->empty());
}

}  // namespace
