/*
 * Feeds small in-memory documents to the readers of package manifests, bundle manifests and block
 * maps, and raw entry names to the decoder that turns them into relative paths. Good input is
 * checked field by field, down to the full name built from the parsed identity. Bad input must
 * give an empty result, and where a reason is asked for it must not be blank. The refused
 * manifests are made from the one good manifest by replacing a single piece of text.
 */
#include "platform/appx/AppxBlockMap.h"
#include "platform/appx/AppxBundleManifest.h"
#include "platform/appx/AppxPackageFile.h"
#include "platform/appx/AppxPackageManifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace appx_package_readers_test {
namespace {

// The readers take raw bytes, so the test documents are copied from text unchanged, without a
// terminating zero.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

struct NameCase {
    const char* raw;
    const char* decoded;  // nullptr: refused
};

class AppxEntryName : public ::testing::TestWithParam<NameCase> {};

// The path rules must hold for the decoded name, not only the raw one: %2E%2E/x contains no
// literal dots but decodes to ../x, and %2Fetc decodes to the absolute /etc. Broken escapes such
// as %zz or a cut-off %4 are refused rather than kept as text.
TEST_P(AppxEntryName, OnlyPlainRelativePathsPass) {
    const auto decoded = platform::appx::DecodeEntryName(GetParam().raw);
    if (GetParam().decoded == nullptr) {
        EXPECT_FALSE(decoded.has_value()) << GetParam().raw;
    } else {
        // Must stop the test here, since the next line dereferences the result.
        ASSERT_TRUE(decoded.has_value()) << GetParam().raw;
        EXPECT_EQ(*decoded, GetParam().decoded);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppxEntryName,
    ::testing::Values(NameCase{"AppxManifest.xml", "AppxManifest.xml"}, NameCase{"Assets/logo%20big.png", "Assets/logo big.png"},
                      NameCase{"%5BContent_Types%5D.xml", "[Content_Types].xml"}, NameCase{"../x", nullptr},
                      NameCase{"/x", nullptr}, NameCase{"a/../../x", nullptr}, NameCase{"a//b", nullptr},
                      NameCase{"./a", nullptr}, NameCase{"a/", nullptr}, NameCase{"%2E%2E/x", nullptr},
                      NameCase{"%2Fetc", nullptr}, NameCase{"a\\..\\x", nullptr}, NameCase{"C:x", nullptr},
                      NameCase{"bad%zz", nullptr}, NameCase{"cut%4", nullptr}, NameCase{"nul%00x", nullptr},
                      NameCase{"", nullptr}));

// Shared by the reading test and the refusal cases below. Those cases search for exact pieces of
// this text, quotes and spacing included, so an edit here must keep the pieces they look for.
constexpr const char* kManifest = R"(<?xml version="1.0" encoding="UTF-8"?>
<Package xmlns="http://schemas.microsoft.com/appx/manifest/foundation/windows10">
  <Identity Name="Demo.App" Publisher="CN=Demo Maker" Version="1.2.3.4" ProcessorArchitecture="x64"/>
  <Properties><DisplayName>Demo</DisplayName><Framework>false</Framework></Properties>
  <Dependencies><PackageDependency Name="Demo.Runtime" Publisher="CN=Demo Maker" MinVersion="2.0.0.0"/></Dependencies>
</Package>)";

// The manifest has no ResourceId, so the full name shows an empty part between the two underscores
// after x64.
TEST(AppxPackageManifest, ReadsIdentityAndDependencies) {
    const auto manifest = platform::appx::ReadPackageManifest(Bytes(kManifest));
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->identity.FullName(), "Demo.App_1.2.3.4_x64__zkyqz63asrez0");
    EXPECT_EQ(manifest->displayName, "Demo");
    EXPECT_FALSE(manifest->isFramework);
    ASSERT_EQ(manifest->dependencies.size(), 1u);
    EXPECT_EQ(manifest->dependencies[0].name, "Demo.Runtime");
    EXPECT_EQ(manifest->dependencies[0].minVersion, (platform::appx::PackageVersion{2, 0, 0, 0}));
}

struct ManifestCase {
    const char* label;
    std::string from;
    std::string to;
};

class AppxManifestRefusal : public ::testing::TestWithParam<ManifestCase> {};

// Every case must be refused with a non-empty reason; the wording of the reason is left open.
TEST_P(AppxManifestRefusal, NamesThatWouldBecomeBadPathPartsAreRefused) {
    std::string text = kManifest;
    // Replaces only the first match. A piece that is not found gives npos, and replace then throws
    // std::out_of_range, so an outdated case fails instead of testing the unchanged manifest.
    text.replace(text.find(GetParam().from), GetParam().from.size(), GetParam().to);
    std::string why;
    EXPECT_FALSE(platform::appx::ReadPackageManifest(Bytes(text), &why).has_value()) << GetParam().label;
    EXPECT_FALSE(why.empty());
}

// The publisher case includes the following word Version in its search text, which ties it to the
// Identity element. The "not XML" case turns the closing tag into a second opening tag, so the
// root is never closed.
INSTANTIATE_TEST_SUITE_P(Cases, AppxManifestRefusal,
                         ::testing::Values(ManifestCase{"name with a slash", "Name=\"Demo.App\"", "Name=\"../../etc\""},
                                           ManifestCase{"bad version", "Version=\"1.2.3.4\"", "Version=\"1.2.3\""},
                                           ManifestCase{"bad architecture", "\"x64\"", "\"mips\""},
                                           ManifestCase{"missing publisher", "Publisher=\"CN=Demo Maker\" Version",
                                                        "Version"},
                                           ManifestCase{"not XML", "</Package>", "<Package>"},
                                           ManifestCase{"bad dependency", "Name=\"Demo.Runtime\"", "Name=\"a\\b\""}));

// A bundle's Identity states no architecture, so the reader has to supply neutral and the ~
// resource itself. The family name holds neither, and so equals that of the x64 package above.
TEST(AppxBundleManifest, ReadsIdentityAsNeutralWithATildeResource) {
    const std::string text = R"(<Bundle xmlns="http://schemas.microsoft.com/appx/2013/bundle">
      <Identity Name="Demo.App" Publisher="CN=Demo Maker" Version="10.0.2.7"/>
      <Packages><Package Type="application" Version="10.0.2.7" Architecture="x64" FileName="app_x64.appx"/>
      <Package Type="application" Version="10.0.2.7" Architecture="arm64" FileName="app_arm64.appx"/></Packages>
    </Bundle>)";
    const auto bundle = platform::appx::ReadBundleManifest(Bytes(text));
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->identity.FullName(), "Demo.App_10.0.2.7_neutral_~_zkyqz63asrez0");
    EXPECT_EQ(bundle->identity.FamilyName(), "Demo.App_zkyqz63asrez0");
    ASSERT_EQ(bundle->packages.size(), 2u);
    // Packages keep their document order: index 1 is the second element.
    EXPECT_EQ(bundle->packages[1].architecture, "arm64");
}

// A block covers up to 65536 bytes, so a size of 65537 needs two hashes, the second for a single
// byte. The same size with one hash must be refused.
TEST(AppxBlockMap, BlockCountMustFitTheFileSize) {
    const std::string hash = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 bytes
    // Left open on purpose: each document below adds its File elements and the closing tag.
    const std::string head = R"(<BlockMap HashMethod="http://www.w3.org/2001/04/xmlenc#sha256">)";
    const auto good = platform::appx::ReadBlockMap(
        Bytes(head + "<File Name=\"a\\b.txt\" Size=\"65537\"><Block Hash=\"" + hash + "\"/><Block Hash=\"" + hash +
              "\"/></File></BlockMap>"));
    ASSERT_TRUE(good.has_value());
    // The map spells the name with a backslash, while lookups use a forward slash, as decoded
    // entry names do.
    ASSERT_NE(good->Find("a/b.txt"), nullptr);
    EXPECT_EQ(good->Find("a/b.txt")->blocks.size(), 2u);
    std::string why;
    EXPECT_FALSE(platform::appx::ReadBlockMap(
                     Bytes(head + "<File Name=\"x\" Size=\"65537\"><Block Hash=\"" + hash + "\"/></File></BlockMap>"),
                     &why)
                     .has_value());
    // Empty files need no blocks, so the repeated name is what this document is refused for.
    EXPECT_FALSE(platform::appx::ReadBlockMap(Bytes(head + "<File Name=\"x\" Size=\"0\"/><File Name=\"x\" Size=\"0\"/></BlockMap>"))
                     .has_value());
    EXPECT_FALSE(platform::appx::ReadBlockMap(Bytes(R"(<BlockMap HashMethod="md5"/>)")).has_value());
}

}  // namespace
}  // namespace appx_package_readers_test
