/*
 * Checks how catalogs are written, parsed and searched, using a store folder below the test's own
 * root. CatalogBytes turns a member list into a complete catalog file, Put places it in the
 * folder, and Find opens a store on that folder and looks a hash up. The lookup tests tell three
 * outcomes apart: Found with the catalog's path and bytes, NotFound when nothing usable lists the
 * hash, and Failed with an errno value when the folder itself is refused. Other tests pin down the
 * text format and the choice of hash for plain files and images.
 */
#include "platform/trust/CatalogStore.h"

#include "platform/filesystem/MachineLayout.h"
#include "platform/tests/AuthenticodeTestSupport.h"
#include "platform/trust/AppendedSignatureFormat.h"
#include "platform/trust/PeAuthenticode.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using platform::trust::CatalogStore;
using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Hashes the bytes through OpenSSL directly, which gives the tests a reference value that does not
// come from the store.
Bytes Sha256(const Bytes& bytes) {
    Bytes digest(32);
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return digest;
}

// A full-length hash that is easy to tell apart in a listing: 0xAB gives the text "ab" 32 times.
Bytes HashOfByte(std::uint8_t value) { return Bytes(CatalogStore::kHashSize, value); }

// A catalog file: the list followed by a stand-in signature in the appended layout. The store only reads the
// list; judging the signature is left to the trust provider.
Bytes CatalogBytes(const std::vector<CatalogStore::Member>& members) {
    const auto text = CatalogStore::FormatContent(members);
    // The ASSERT macros need a function returning void, so a refused list is recorded as a failure
    // here and the code goes on with empty text.
    EXPECT_TRUE(text.has_value());
    Bytes bytes = ToBytes(text.value_or(""));
    const Bytes signature = {0x30, 0x03, 0x02, 0x01, 0x00};
    bytes.insert(bytes.end(), signature.begin(), signature.end());
    // The record holds the signature's length, and the marker ends the file. The order of list,
    // signature, record, marker has to stay, since a reader finds the list's end by working back
    // from the file's end.
    const auto record = platform::appended_signature::make_record(static_cast<std::uint32_t>(signature.size()));
    bytes.insert(bytes.end(), record.begin(), record.end());
    bytes.insert(bytes.end(), platform::appended_signature::marker.begin(), platform::appended_signature::marker.end());
    return bytes;
}

class CatalogStoreTest : public platform::testing::AuthenticodeSigningTest {
protected:
    // Only names the path. The folder does not exist until Put or the test itself creates it,
    // which the tests for a missing folder, a link and a plain file in its place rely on.
    std::filesystem::path Folder() const { return root_.Path() / "catroot"; }

    // Writing to a name that exists replaces its content. The stream is a temporary, so it is
    // closed at the end of the statement and a following Find sees the whole file.
    void Put(const std::string& name, const Bytes& bytes) {
        std::filesystem::create_directories(Folder());
        std::ofstream(Folder() / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    CatalogStore::Lookup Find(const Bytes& hash) const { return CatalogStore(Folder()).FindCatalog(hash); }
};

TEST_F(CatalogStoreTest, MachineStoreLivesInTheSystemFolder) {
    EXPECT_EQ(CatalogStore::OfMachine().Folder(),
              platform::MachinePath(platform::MachinePlace::System32) / "catroot");
    // Four steps up from catroot reach the test root, so the System32 place lies three levels
    // below it and the machine store stays inside the test's own tree.
    EXPECT_EQ(CatalogStore::OfMachine().Folder().parent_path().parent_path().parent_path().parent_path(),
              root_.Path());
}

TEST_F(CatalogStoreTest, ListRoundTripsThroughItsText) {
    const std::vector<CatalogStore::Member> members = {{HashOfByte(0xAB), "setup.exe"},
                                                       {HashOfByte(0x01), "name with spaces.dll"}};
    const auto text = CatalogStore::FormatContent(members);
    ASSERT_TRUE(text);
    std::string expected(CatalogStore::kHeader);
    // Each hash byte becomes two lower-case digits, 64 for the 32 bytes. The second member, 0x01,
    // shows that a leading zero is kept.
    for (int i = 0; i < 32; ++i) expected += "ab";
    expected += " setup.exe\n";
    for (int i = 0; i < 32; ++i) expected += "01";
    expected += " name with spaces.dll\n";
    EXPECT_EQ(*text, expected);
    const auto parsed = CatalogStore::ParseContent(ToBytes(*text));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].hash, members[0].hash);
    EXPECT_EQ((*parsed)[0].name, "setup.exe");
    EXPECT_EQ((*parsed)[1].hash, members[1].hash);
    EXPECT_EQ((*parsed)[1].name, "name with spaces.dll");
    // A header with no lines after it is a valid list with no members, which differs from the
    // empty optional returned for a malformed one.
    const auto empty = CatalogStore::ParseContent(ToBytes(CatalogStore::kHeader));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// A member becomes one line of digits, a space and the name. A newline in the name would end that
// line early, and ParseContent refuses control characters and missing names, so FormatContent must
// not produce them. The 31-byte hash is one byte short.
TEST_F(CatalogStoreTest, MembersThatCannotBeWrittenAreRefused) {
    EXPECT_FALSE(CatalogStore::FormatContent({{Bytes(31, 0), "short.bin"}}));
    EXPECT_FALSE(CatalogStore::FormatContent({{HashOfByte(1), ""}}));
    EXPECT_FALSE(CatalogStore::FormatContent({{HashOfByte(1), "two\nlines"}}));
    EXPECT_FALSE(CatalogStore::FormatContent({{HashOfByte(1), "tab\tname"}}));
}

// One text that ParseContent must refuse; `what` names the broken rule and also supplies the
// test's name.
struct MalformedList {
    const char* what;
    std::string text;
};

class MalformedLists : public ::testing::TestWithParam<MalformedList> {};

// Well formed by itself, so the cases using it fail because of what stands around it: no header,
// another header, or an empty line at the end.
const std::string kGoodLine = std::string(64, 'c') + " file.bin\n";

// Each text departs from the format in one place. The 62 and 66 digits stand for 31 and 33 bytes,
// both even, so it is the length that is refused and not a half byte.
INSTANTIATE_TEST_SUITE_P(
    CatalogStore, MalformedLists,
    ::testing::Values(MalformedList{"no header", kGoodLine},
                      MalformedList{"other version", "QDX-CATALOG 2\n" + kGoodLine},
                      MalformedList{"upper-case digits", "QDX-CATALOG 1\n" + std::string(64, 'C') + " file.bin\n"},
                      MalformedList{"short hash", "QDX-CATALOG 1\n" + std::string(62, 'c') + " file.bin\n"},
                      MalformedList{"long hash", "QDX-CATALOG 1\n" + std::string(66, 'c') + " file.bin\n"},
                      MalformedList{"no name", "QDX-CATALOG 1\n" + std::string(64, 'c') + " \n"},
                      MalformedList{"no separator", "QDX-CATALOG 1\n" + std::string(64, 'c') + "file.bin\n"},
                      MalformedList{"unfinished line", "QDX-CATALOG 1\n" + std::string(64, 'c') + " file.bin"},
                      MalformedList{"control character", "QDX-CATALOG 1\n" + std::string(64, 'c') + " a\rb\n"},
                      MalformedList{"empty line", "QDX-CATALOG 1\n" + kGoodLine + "\n"}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "upper-case
        // digits" becomes "upper_case_digits".
        std::string name;
        for (const char c : std::string(info.param.what)) name += c == ' ' || c == '-' ? '_' : c;
        return name;
    });

// One bad line discards the list; no members read before it are handed back.
TEST_P(MalformedLists, AreRefusedWhole) {
    EXPECT_FALSE(CatalogStore::ParseContent(ToBytes(GetParam().text))) << GetParam().what;
}

TEST_F(CatalogStoreTest, PlainFileIsListedByTheDigestOfAllItsBytes) {
    const Bytes file = ToBytes("plain text, no image");
    EXPECT_EQ(CatalogStore::MemberHash(file), Sha256(file));
    // Empty input is hashed like any other file and gives the SHA-256 of zero bytes, not an empty
    // result.
    EXPECT_EQ(CatalogStore::MemberHash({}), Sha256({}));
}

// A PE image is listed by its Authenticode hash, which leaves out the parts that signing alters.
// The hash therefore differs from a plain digest of the file and is the same before and after
// Sign, so one catalog entry serves both forms.
TEST_F(CatalogStoreTest, ImageIsListedByItsImageHashWhichSigningKeeps) {
    const Bytes image = platform::testing::MinimalPe();
    const auto layout = platform::authenticode::ReadPeLayout(image);
    ASSERT_TRUE(layout);
    const Bytes hash = CatalogStore::MemberHash(image);
    EXPECT_EQ(hash, platform::authenticode::PeImageHash(image, *layout, "SHA256"));
    EXPECT_NE(hash, Sha256(image));
    EXPECT_EQ(CatalogStore::MemberHash(Sign(image, ".exe")), hash);
}

// A store that was never created is an ordinary miss, not a failure.
TEST_F(CatalogStoreTest, MissingFolderIsAnEmptyStore) {
    const auto lookup = Find(HashOfByte(7));
    EXPECT_EQ(lookup.status, CatalogStore::LookupStatus::NotFound);
    EXPECT_TRUE(lookup.catalog.empty());
}

// The files are written in the order c, b, a, so that creation order cannot pass for name order.
// Hash 2 is in both b.cat and c.cat and b.cat wins; hash 1 is only in c.cat, so the search must go
// on past two catalogs without it.
TEST_F(CatalogStoreTest, FirstCatalogInNameOrderThatListsTheHashIsFound) {
    Put("c.cat", CatalogBytes({{HashOfByte(1), "one"}, {HashOfByte(2), "two"}}));
    Put("b.cat", CatalogBytes({{HashOfByte(2), "two"}}));
    Put("a.cat", CatalogBytes({{HashOfByte(3), "three"}}));

    const auto two = Find(HashOfByte(2));
    EXPECT_EQ(two.status, CatalogStore::LookupStatus::Found);
    EXPECT_EQ(two.catalog, Folder() / "b.cat");
    const auto one = Find(HashOfByte(1));
    EXPECT_EQ(one.status, CatalogStore::LookupStatus::Found);
    EXPECT_EQ(one.catalog, Folder() / "c.cat");
    EXPECT_EQ(Find(HashOfByte(4)).status, CatalogStore::LookupStatus::NotFound);
    // A prefix of a listed hash is not that hash.
    EXPECT_EQ(Find(Bytes(16, 1)).status, CatalogStore::LookupStatus::NotFound);
}

TEST_F(CatalogStoreTest, FilesAreLookedUpByTheirMemberHash) {
    const Bytes plain = ToBytes("plain text, no image");
    const Bytes image = platform::testing::MinimalPe();
    // The store object is made before its folder exists and is used again after the catalogs are
    // written, so a lookup has to read the folder as it is at that moment.
    const CatalogStore store(Folder());
    EXPECT_EQ(store.FindCatalogOf(plain).status, CatalogStore::LookupStatus::NotFound);  // no store yet

    Put("a.cat", CatalogBytes({{CatalogStore::MemberHash(plain), "plain"}}));
    Put("b.cat", CatalogBytes({{CatalogStore::MemberHash(image), "image"}}));
    EXPECT_EQ(store.FindCatalogOf(plain).catalog, Folder() / "a.cat");
    // Signing changed the file's bytes but not its member hash, so the entry made for the unsigned
    // image still matches.
    EXPECT_EQ(store.FindCatalogOf(Sign(image, ".exe")).catalog, Folder() / "b.cat");
    EXPECT_EQ(store.FindCatalogOf(ToBytes("another file")).status, CatalogStore::LookupStatus::NotFound);
}

TEST_F(CatalogStoreTest, FilesThatAreNotCatalogsArePassedOver) {
    const Bytes wanted = HashOfByte(9);
    const auto listing = CatalogBytes({{wanted, "wanted"}});
    Put("a.cat", ToBytes(*CatalogStore::FormatContent({{wanted, "unsigned list"}})));  // no signature trailer
    Bytes badList = listing;
    badList[0] = 'X';                                                                   // header broken
    Put("b.cat", badList);
    Put("c.txt", listing);                                                              // not a catalog name
    std::filesystem::create_directories(Folder() / "d.cat");                            // a folder
    EXPECT_EQ(Find(wanted).status, CatalogStore::LookupStatus::NotFound);

    // The same bytes were passed over as c.txt, so the misses above come from the names and the
    // damage, not from the listing. It also shows that unusable entries earlier in name order do
    // not end the search.
    Put("e.cat", listing);
    const auto found = Find(wanted);
    EXPECT_EQ(found.status, CatalogStore::LookupStatus::Found);
    EXPECT_EQ(found.catalog, Folder() / "e.cat");
}

TEST_F(CatalogStoreTest, FoundCatalogComesWithTheBytesItWasJudgedOn) {
    const Bytes wanted = HashOfByte(5);
    const Bytes listing = CatalogBytes({{wanted, "wanted"}});
    Put("a.cat", listing);
    const auto found = Find(wanted);
    ASSERT_EQ(found.status, CatalogStore::LookupStatus::Found);
    // Its signature is checked on these bytes: a file changed after the listing was read changes nothing of them.
    Put("a.cat", CatalogBytes({{HashOfByte(6), "other"}}));
    // The result holds its own copy, so the signature is judged on the same bytes in which the
    // hash was found, even though a.cat now lists something else.
    EXPECT_EQ(found.bytes, listing);
}

// A catalog vouches for files that run as root: the store counts only catalogs that lie in a folder reached without
// a link, which nobody but root may change, and never follows a link to a catalog elsewhere.
TEST_F(CatalogStoreTest, LinksAndFoldersOthersMayChangeAreNotTrusted) {
    const Bytes wanted = HashOfByte(8);
    const Bytes listing = CatalogBytes({{wanted, "wanted"}});
    const std::filesystem::path elsewhere = root_.Path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::ofstream(elsewhere / "a.cat", std::ios::binary)
        .write(reinterpret_cast<const char*>(listing.data()), static_cast<std::streamsize>(listing.size()));

    // Here the store folder itself is the link, which fails the lookup with ELOOP instead of
    // counting as a miss.
    std::filesystem::create_directory_symlink(elsewhere, Folder());
    const auto throughLink = Find(wanted);
    EXPECT_EQ(throughLink.status, CatalogStore::LookupStatus::Failed);
    EXPECT_EQ(throughLink.error, ELOOP);

    // Removes only the link; the folder it points to and its catalog stay and serve as the next
    // link's target.
    std::filesystem::remove(Folder());
    std::filesystem::create_directories(Folder());
    std::filesystem::create_symlink(elsewhere / "a.cat", Folder() / "a.cat");
    EXPECT_EQ(Find(wanted).status, CatalogStore::LookupStatus::NotFound) << "a linked catalog is passed over";

    // A regular catalog next to the linked one is still found, so a link inside the folder costs
    // only its own entry.
    Put("b.cat", listing);
    EXPECT_EQ(Find(wanted).status, CatalogStore::LookupStatus::Found);
    // The catalogs are unchanged, but write permission for others on the folder is enough to
    // refuse the whole store with EPERM.
    std::filesystem::permissions(Folder(), std::filesystem::perms::others_write, std::filesystem::perm_options::add);
    const auto openToOthers = Find(wanted);
    EXPECT_EQ(openToOthers.status, CatalogStore::LookupStatus::Failed);
    EXPECT_EQ(openToOthers.error, EPERM);
}

// The path exists but is a regular file, and the lookup reports a miss just as for a missing
// folder.
TEST_F(CatalogStoreTest, StoreThatIsAFileIsEmpty) {
    std::ofstream(Folder()) << "not a folder";
    EXPECT_EQ(Find(HashOfByte(1)).status, CatalogStore::LookupStatus::NotFound);
}

}  // namespace
