/*
 * Pins the text forms of a package identity against fixed expected strings: the publisher id
 * derived from the publisher name, the family and full names built around that id, and the
 * four-part version. Two parameterised suites run tables of accepted and refused versions and
 * identity fields, and a refused field must also be reported by name. The tests share no state, so
 * they can run in any order.
 */
#include "platform/appx/AppxPackageIdentity.h"

#include <gtest/gtest.h>

namespace appx_package_identity_test {
namespace {

using platform::appx::PackageIdentity;
using platform::appx::PackageVersion;

// Thirteen base32 digits carry 65 bits: 64 from the digest and one appended zero. That zero is the
// lowest bit of the last digit, so the digit's index in the alphabet is even. The alphabet leaves
// out i, l, o and u.
TEST(AppxPackageIdentity, PublisherIdIsBase32OfTheUtf16Digest) {
    EXPECT_EQ(platform::appx::PublisherIdOf("CN=Demo Maker"), "zkyqz63asrez0");
    const std::string id = platform::appx::PublisherIdOf("CN=Corvane Software, O=Corvane");
    ASSERT_EQ(id.size(), 13u);
    EXPECT_EQ(id.find_first_of("ilou"), std::string::npos);
    // For a character outside the alphabet find returns npos, which is odd, so this check fails
    // for it as well.
    EXPECT_EQ(std::string_view("0123456789abcdefghjkmnpqrstvwxyz").find(id.back()) % 2, 0u)
        << "the appended bit is zero, so the last digit is even";
}

// The full name puts version, architecture and resource id between the name and the publisher id.
// An empty resource id keeps its place, hence the two underscores in a row after x64.
TEST(AppxPackageIdentity, FamilyAndFullNamesFollowThePlatformForms) {
    PackageIdentity identity;
    identity.name = "Demo.App";
    identity.publisher = "CN=Demo Maker";
    identity.version = {1, 2, 3, 4};
    identity.architecture = "x64";
    EXPECT_EQ(identity.FamilyName(), "Demo.App_zkyqz63asrez0");
    EXPECT_EQ(identity.FullName(), "Demo.App_1.2.3.4_x64__zkyqz63asrez0");
    identity.architecture = "neutral";
    identity.resourceId = "~";
    EXPECT_EQ(identity.FullName(), "Demo.App_1.2.3.4_neutral_~_zkyqz63asrez0");
}

struct VersionCase {
    const char* text;
    bool valid;
    // Compared only when valid is true; refused cases leave it default.
    PackageVersion version;
};

class AppxVersionText : public ::testing::TestWithParam<VersionCase> {};

TEST_P(AppxVersionText, ParsesOnlyFourPartsBelow65536) {
    const auto parsed = platform::appx::ParsePackageVersion(GetParam().text);
    // Ends the test on a mismatch, so the dereference below is reached only with a parsed value.
    ASSERT_EQ(parsed.has_value(), GetParam().valid) << GetParam().text;
    if (GetParam().valid) {
        EXPECT_EQ(*parsed, GetParam().version);
        EXPECT_EQ(parsed->Text(), GetParam().text);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AppxVersionText,
                         ::testing::Values(VersionCase{"1.2.3.4", true, {1, 2, 3, 4}},
                                           VersionCase{"65535.0.0.65535", true, {65535, 0, 0, 65535}},
                                           VersionCase{"0.0.0.0", true, {0, 0, 0, 0}},
                                           VersionCase{"1.2.3", false, {}}, VersionCase{"1.2.3.4.5", false, {}},
                                           VersionCase{"65536.0.0.0", false, {}}, VersionCase{"1..3.4", false, {}},
                                           VersionCase{"-1.0.0.0", false, {}}, VersionCase{"1.2.3.4 ", false, {}}));

TEST(AppxPackageIdentity, VersionsCompareFromMajorDownAndPackMajorHighest) {
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_LT((PackageVersion{1, 2, 3, 4}), (PackageVersion{1, 2, 10, 0}));
    EXPECT_LT((PackageVersion{1, 9, 9, 9}), (PackageVersion{2, 0, 0, 0}));
    EXPECT_EQ((PackageVersion{10, 0, 2, 7}).Packed(), 0x000A000000020007ull);
}

struct FieldCase {
    const char* name;
    const char* architecture;
    const char* resourceId;
    const char* publisher;
    const char* failingField;  // nullptr: valid
};

class AppxIdentityGrammar : public ::testing::TestWithParam<FieldCase> {};

TEST_P(AppxIdentityGrammar, EveryFieldIsCheckedBeforeItBecomesAPathPart) {
    PackageIdentity identity;
    identity.name = GetParam().name;
    identity.architecture = GetParam().architecture;
    identity.resourceId = GetParam().resourceId;
    identity.publisher = GetParam().publisher;
    std::string why;
    EXPECT_EQ(identity.IsValid(&why), GetParam().failingField == nullptr) << GetParam().name;
    if (GetParam().failingField != nullptr) {
        EXPECT_EQ(why, GetParam().failingField);
    }
}

// Each refused row departs from a valid identity in one field, so the reported name must be that
// field's. Demo_App fails because the underscore already separates the parts of family and full
// names.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppxIdentityGrammar,
    ::testing::Values(FieldCase{"Demo.App", "x64", "", "CN=A", nullptr},
                      FieldCase{"Demo.App", "neutral", "~", "CN=A", nullptr},
                      FieldCase{"../etc", "x64", "", "CN=A", "Name"}, FieldCase{"a/b.c", "x64", "", "CN=A", "Name"},
                      FieldCase{"ab", "x64", "", "CN=A", "Name"}, FieldCase{"Demo_App", "x64", "", "CN=A", "Name"},
                      FieldCase{"Demo.App", "sparc", "", "CN=A", "ProcessorArchitecture"},
                      FieldCase{"Demo.App", "x64", "..", "CN=A", "ResourceId"},
                      FieldCase{"Demo.App", "x64", "en/us", "CN=A", "ResourceId"},
                      FieldCase{"Demo.App", "x64", "", "", "Publisher"},
                      FieldCase{"Demo.App", "x64", "", "CN=A\nB", "Publisher"}));

TEST(AppxPackageIdentity, FamilyNamesNeedAValidNameAndAPublisherId) {
    EXPECT_TRUE(platform::appx::IsValidFamilyName("Demo.App_zkyqz63asrez0"));
    // The name is good, but the id ends in i, which is not a digit of the publisher id's alphabet.
    EXPECT_FALSE(platform::appx::IsValidFamilyName("Demo.App_zkyqz63asrezi"));
    EXPECT_FALSE(platform::appx::IsValidFamilyName("..\\x_zkyqz63asrez0"));
    EXPECT_FALSE(platform::appx::IsValidFamilyName(""));
}

}  // namespace
}  // namespace appx_package_identity_test
