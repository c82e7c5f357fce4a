/*
 * Makes catalogs in a test directory and checks them with the code that reads them: the signature
 * is split off and verified, the member list parsed, and the catalog looked up by a file's hash.
 * The failure tests cover an unreadable file, a name that cannot be listed and a missing key, and
 * each also expects a reason. The signing key and certificates come from the directory that the
 * build passes in as QDX_SIGNING_DIR.
 */
#include "tools/catalog/CatalogMaker.h"

#include "platform/testing/TestMachineRoot.h"
#include "platform/trust/AppendedSignatureFormat.h"
#include "platform/trust/AuthenticodeSignature.h"
#include "platform/trust/CatalogStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::trust::CatalogStore;

const std::filesystem::path kSigningDir = QDX_SIGNING_DIR;

tools::codesign::SigningIdentity BuildIdentity() {
    return {kSigningDir / "maker.key", kSigningDir / "maker.pem", {kSigningDir / "code-ca.pem"}};
}

class CatalogMaker : public ::testing::Test {
protected:
    std::filesystem::path Put(const std::string& name, const std::string& text) {
        const auto path = root_.Path() / name;
        // The stream is a temporary that is destroyed at the end of the statement, so the file is
        // flushed and closed before its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    static Bytes Read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // GoogleTest builds a new fixture for each test, so each test gets its own root object.
    platform::testing::TestMachineRoot root_;
};

TEST_F(CatalogMaker, WritesASignedListOfItsFiles) {
    const auto first = Put("first.bin", "first");
    const auto second = Put("second file.txt", "second");
    const auto catalog = root_.Path() / "out.cat";
    std::string error;
    ASSERT_TRUE(tools::catalog::WriteCatalog(catalog, {first, second}, BuildIdentity(), error)) << error;
    // The rename must have used up the temporary file.
    EXPECT_FALSE(std::filesystem::exists(root_.Path() / "out.cat.partial"));

    const Bytes bytes = Read(catalog);
    const auto parts = platform::appended_signature::split(bytes);
    ASSERT_TRUE(parts);
    EXPECT_EQ(platform::authenticode::CheckDetachedSigner(parts->signature, parts->content),
              platform::authenticode::SignerCheck::Valid);
    const auto members = CatalogStore::ParseContent(parts->content);
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), 2u);
    // Members keep the order in which the files were passed, and a space in a name survives.
    EXPECT_EQ((*members)[0].name, "first.bin");
    EXPECT_EQ((*members)[0].hash, CatalogStore::MemberHash(Read(first)));
    EXPECT_EQ((*members)[1].name, "second file.txt");
    EXPECT_EQ((*members)[1].hash, CatalogStore::MemberHash(Read(second)));

    // The catalog was written straight into the directory that this store searches. Asking for the
    // second file shows that the lookup goes beyond a catalog's first member.
    const auto lookup = CatalogStore(root_.Path()).FindCatalog(CatalogStore::MemberHash(Read(second)));
    EXPECT_EQ(lookup.status, CatalogStore::LookupStatus::Found);
    EXPECT_EQ(lookup.catalog, catalog);
}

// The readable file comes first, so one member already exists when the second file fails. Even
// then no catalog may appear, and the error must name the file that is absent.
TEST_F(CatalogMaker, MissingFileWritesNothing) {
    const auto present = Put("present.bin", "here");
    const auto catalog = root_.Path() / "out.cat";
    std::string error;
    EXPECT_FALSE(tools::catalog::WriteCatalog(catalog, {present, root_.Path() / "absent.bin"}, BuildIdentity(), error));
    EXPECT_NE(error.find("absent.bin"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(catalog));
}

TEST_F(CatalogMaker, NameThatCannotBeListedIsRefused) {
    // The line break is a control character, which FormatContent refuses. The file itself is
    // readable, so the failure comes from its name alone.
    const auto odd = Put("line\nbreak.bin", "odd");
    std::string error;
    EXPECT_TRUE(tools::catalog::MakeCatalog({odd}, BuildIdentity(), error).empty());
    EXPECT_FALSE(error.empty());
}

TEST_F(CatalogMaker, UnusableKeyFailsWithItsReason) {
    const auto file = Put("file.bin", "content");
    auto identity = BuildIdentity();
    // Reading and listing the file succeed here. The failure arises in SignContent, and its reason
    // must come through MakeCatalog unchanged.
    identity.privateKey = root_.Path() / "no-such.key";
    std::string error;
    EXPECT_TRUE(tools::catalog::MakeCatalog({file}, identity, error).empty());
    EXPECT_FALSE(error.empty());
}

}  // namespace
