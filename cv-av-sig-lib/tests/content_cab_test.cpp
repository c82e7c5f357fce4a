/*
 * Builds small cabinets and runs them through the three steps of taking new trust content.
 * validate_cab tells whether the maker signed the file, judged by the table it is given;
 * read_content_from_cab parses the entry without asking about the signature;
 * update_content_from_cab needs a maker signature and a higher version, and otherwise hands back
 * the very pointer it was given. The later tests cover finding a cabinet in a folder and choosing
 * the newest version folder.
 */
#include "cv-av-sig-lib/trust/content_cab.h"

#include "cv-av-sig-lib/trust/content_builtin.h"
#include "cv-av-sig-lib/tests/content_test_support.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/tests/AuthenticodeTestSupport.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ctp::trust {
namespace {

namespace fs = std::filesystem;
using testing::ContentCab;
using testing::ContentText;
using testing::Wide;

TEST_F(ContentCab, NewerMakerSignedContentReplacesTheBuiltinTable) {
    // The content entry comes second, so the search has to pass over an unrelated one.
    const auto cab = Wide(MakeCab({{"readme.txt", "x"}, {"cv-av-trust.bin", ContentText(9)}}));
    const auto builtin = builtin_content();
    const auto validated = validate_cab(cab, builtin, cache_);
    // Two layers: the outer result says whether the check could be made, the inner bool whether
    // the signer is the maker.
    ASSERT_TRUE(validated);
    EXPECT_TRUE(*validated);

    const auto updated = update_content_from_cab(cab, builtin, cache_);
    ASSERT_NE(updated, builtin);
    EXPECT_EQ(updated->version, 9u);
    // The new table replaces the old one and is not merged with it: one row, not 57.
    ASSERT_EQ(updated->entries.size(), 1u);
    EXPECT_EQ(updated->entries[0].description, "from cab");
}

// One reason for refusal per case. Where the version is not the point, it is 50, far above the
// builtin 7, so the version comparison cannot be what refuses the cabinet.
struct NotTakenCase {
    const char* label;
    bool sign;
    std::string entry_name;
    std::string text;
};

class ContentCabNotTaken : public ContentCab, public ::testing::WithParamInterface<NotTakenCase> {};

TEST_P(ContentCabNotTaken, KeepsTheCurrentContent) {
    const auto& param = GetParam();
    const auto cab = Wide(MakeCab({{param.entry_name, param.text}}, param.sign));
    const auto builtin = builtin_content();
    EXPECT_EQ(update_content_from_cab(cab, builtin, cache_), builtin);
}

// same_version shows that the comparison is strict, since 7 does not replace 7. invalid_json is
// signed, but its text reads as version 0, which is lower than any version worth taking.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContentCabNotTaken,
    ::testing::Values(NotTakenCase{"same_version", true, "cv-av-trust.bin", ContentText(7)},
                      NotTakenCase{"older_version", true, "cv-av-trust.bin", ContentText(3)},
                      NotTakenCase{"unsigned", false, "cv-av-trust.bin", ContentText(50)},
                      NotTakenCase{"invalid_json", true, "cv-av-trust.bin", "{not json"},
                      NotTakenCase{"no_content_entry", true, "other.bin", ContentText(50)}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ContentCab, SignatureOutsideTheTableIsNotTheMaker) {
    const auto cab = Wide(MakeCab({{"cv-av-trust.bin", ContentText(50)}}));
    // The cabinet is properly signed; only the table lacks the signer's digest. The answer is
    // therefore a plain false, not an error.
    const auto empty = std::make_shared<const content>();
    const auto validated = validate_cab(cab, empty, cache_);
    ASSERT_TRUE(validated);
    EXPECT_FALSE(*validated);
    EXPECT_EQ(update_content_from_cab(cab, empty, cache_), empty);
}

TEST_F(ContentCab, UnsignedCabIsNotTheMakers) {
    const auto cab = Wide(MakeCab({{"cv-av-trust.bin", ContentText(50)}}, false));
    const auto validated = validate_cab(cab, builtin_content(), cache_);
    // A missing signature is an answer, not a failure: the result holds false.
    ASSERT_TRUE(validated);
    EXPECT_FALSE(*validated);
}

TEST_F(ContentCab, SecondValidationComesFromTheCache) {
    const auto cab = Wide(MakeCab({{"cv-av-trust.bin", ContentText(9)}}));
    const auto reader = CountingReader();
    // Both calls get the counting reader, so a second trip to the file would raise reads_ to 2.
    ASSERT_TRUE(validate_cab(cab, builtin_content(), cache_, reader));
    const auto again = validate_cab(cab, builtin_content(), cache_, reader);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
    EXPECT_EQ(reads_, 1);
}

TEST_F(ContentCab, ReadsTheFirstParsableEntryWhateverItsCase) {
    // Unsigned on purpose: reading alone does not depend on a signature, so a caller that needs
    // one must validate first.
    const auto cab = Wide(MakeCab({{"a.txt", "x"}, {"CV-AV-Trust.BIN", ContentText(12)}}, false));
    const auto read = read_content_from_cab(cab);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version, 12u);
}

TEST_F(ContentCab, InvalidJsonEntryReadsAsVersionZero) {
    const auto cab = Wide(MakeCab({{"cv-av-trust.bin", "[1, 2"}}, false));
    const auto read = read_content_from_cab(cab);
    // Unparsable text still counts as a successful read. It yields version 0 and no rows, which
    // the version comparison then turns down.
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version, 0u);
    EXPECT_TRUE(read->entries.empty());
}

TEST_F(ContentCab, ReadFailures) {
    const auto without_entry = Wide(MakeCab({{"a.txt", "x"}}, false));
    const auto read = read_content_from_cab(without_entry);
    ASSERT_FALSE(read);
    // Code 120 is fixed for a cabinet that opens but has no content entry. The missing and
    // malformed files below only have to fail.
    EXPECT_EQ(read.error().value(), 120);

    const auto missing = read_content_from_cab(Wide(root_.Path() / "none" / "cv-av-trust.cab"));
    EXPECT_FALSE(missing);
    // Unlike an unsigned cabinet, a file that cannot be opened gives an error instead of false.
    EXPECT_FALSE(validate_cab(Wide(root_.Path() / "none" / "cv-av-trust.cab"), builtin_content(), cache_));

    const auto not_a_cab = root_.Path() / "bad.cab";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the read.
    std::ofstream(not_a_cab) << "this is not a cabinet";
    EXPECT_FALSE(read_content_from_cab(Wide(not_a_cab)));
    EXPECT_EQ(update_content_from_cab(Wide(not_a_cab), builtin_content(), cache_), builtin_content());
}

TEST_F(ContentCab, FindsTheCabInAFolder) {
    const auto cab = MakeCab({{"cv-av-trust.bin", ContentText(9)}}, false, "with");
    const auto found = find_cab_in_folder(Wide(cab.parent_path()));
    ASSERT_TRUE(found);
    // Compares the files themselves, so a different spelling of the same path does not matter.
    EXPECT_TRUE(fs::equivalent(fs::path(platform::WideToUtf8(*found)), cab));

    fs::create_directories(root_.Path() / "without");
    const auto absent = find_cab_in_folder(Wide(root_.Path() / "without"));
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().value(), ENOENT);
}

struct FolderCase {
    const char* label;
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::vector<std::string> expected;  // any of these (order of listing decides ties); empty: none found
};

class LatestContentFolder : public ::testing::TestWithParam<FolderCase> {
protected:
    platform::testing::TestMachineRoot root_;
};

TEST_P(LatestContentFolder, PicksTheHighestVersionUpToTheLastDot) {
    const auto& param = GetParam();
    const auto content_root = root_.Path() / "av-trust";
    fs::create_directories(content_root);
    for (const auto& name : param.folders) fs::create_directories(content_root / name);
    for (const auto& name : param.files) std::ofstream(content_root / name) << "x";
    const auto found = find_latest_content_folder(Wide(content_root));
    // An empty list means that the search must fail with 134, the code for a root that exists but
    // offers no usable version folder.
    if (param.expected.empty()) {
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().value(), 134);
        return;
    }
    ASSERT_TRUE(found);
    const auto name = fs::path(platform::WideToUtf8(*found)).filename().string();
    EXPECT_NE(std::find(param.expected.begin(), param.expected.end(), name), param.expected.end()) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LatestContentFolder,
    ::testing::Values(FolderCase{"last_part_ignored", {"3.0.0.9", "3.0.0.1", "2.9.9.9"}, {}, {"3.0.0.9", "3.0.0.1"}},
                      FolderCase{"whole_name", {"10", "9.5"}, {}, {"10"}},
                      FolderCase{"two_parts", {"1.2", "0.9.0"}, {}, {"1.2"}},
                      FolderCase{"garbage_ignored", {"abc", "1.1.1"}, {}, {"1.1.1"}},
                      FolderCase{"zero_never_chosen", {"0.0.0.5"}, {}, {}},
                      FolderCase{"files_skipped", {"2.0"}, {"9.0.0.0"}, {"2.0"}},
                      FolderCase{"empty", {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(LatestContentFolderRoot, MissingRootIsAnError) {
    platform::testing::TestMachineRoot root;
    const auto found = find_latest_content_folder(Wide(root.Path() / "absent"));
    ASSERT_FALSE(found);
    // A root that does not exist gives ENOENT, so callers can tell it from the 134 of a root
    // without a usable folder.
    EXPECT_EQ(found.error().value(), ENOENT);
}

}  // namespace
}  // namespace ctp::trust
