/*
 * Checks how the affid and culture values are read out of the setup program's file name. A table
 * runs whole names through the constructor, and the later tests call its building blocks directly:
 * one wraps a token name into a start tag, the other cuts a tag and its value out of a working
 * string that it changes in place.
 */
#include "QDXInstaller/src/Setup/ProvisionTokenExtractor.h"

#include <gtest/gtest.h>

#include <string>

namespace provision_token_extractor_test {
namespace {

// An empty expected value stands for a token that is absent, unterminated or refused; the result
// doesn't tell these apart.
struct TokenCase {
    const wchar_t* fileName;
    const wchar_t* affid;
    const wchar_t* culture;
};

class ProvisionTokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(ProvisionTokens, AreReadFromTheFileName) {
    const TokenCase& c = GetParam();
    const Installer::ProvisionTokenExtractor tokens(c.fileName);
    EXPECT_EQ(tokens.affid, c.affid);
    EXPECT_EQ(tokens.culture, c.culture);
}

// A value needs a terminator after it: '_', '.' and a space all serve, so "12 3" gives 12. One
// underscore can both end a value and begin the next tag, as in "_affid_123_culture_". Tags are
// case-sensitive, the first of two equal tags wins, and a refused affid doesn't stop culture from
// being read.
INSTANTIATE_TEST_SUITE_P(
    Table, ProvisionTokens,
    ::testing::Values(TokenCase{L"QDXSetup", L"", L""}, TokenCase{L"QDXSetup.exe", L"", L""},
                      TokenCase{L"QDXSetup_affid_123.exe", L"123", L""},
                      TokenCase{L"QDXSetup_culture_fr-FR.exe", L"", L"fr-FR"},
                      TokenCase{L"QDXSetup_affid_123_culture_de-DE.exe", L"123", L"de-DE"},
                      TokenCase{L"QDXSetup_culture_de-DE_affid_77", L"", L"de-DE"},  // affid ends the name: no end tag
                      TokenCase{L"QDXSetup_culture_de-DE_affid_77_", L"77", L"de-DE"},
                      TokenCase{L"QDXSetup_affid_.exe", L"", L""},
                      TokenCase{L"QDXSetup_affid_", L"", L""},
                      TokenCase{L"QDXSetup_affid_123", L"", L""},
                      TokenCase{L"QDXSetup_affid_culture_x.exe", L"", L"x"},
                      TokenCase{L"QDXSetup_AFFID_123.exe", L"", L""},
                      TokenCase{L"QDXSetup_affid_12 3.exe", L"12", L""},
                      TokenCase{L"QDXSetup_affid_1_affid_2.exe", L"1", L""},
                      // Only letters, digits and '-': anything else is refused whole.
                      TokenCase{L"QDXSetup_affid_1\"2.exe", L"", L""},
                      TokenCase{L"QDXSetup_affid_a\tb.exe", L"", L""},
                      TokenCase{L"QDXSetup_affid_a\nb.exe", L"", L""},
                      TokenCase{L"QDXSetup_affid_a/b_culture_en-US.exe", L"", L"en-US"},
                      TokenCase{L"QDXSetup_culture_de=DE.exe", L"", L""},
                      TokenCase{L"QDXSetup_affid_caf\u00e9.exe", L"", L""}));

TEST(ProvisionTokenStartTag, WrapsTheNameInUnderscores) {
    EXPECT_EQ(Installer::ProvisionTokenExtractor::MakeStartTag(L"affid"), L"_affid_");
}

// Cutting "_affid_123" leaves the underscore behind it. Were that removed too,
// "QDXSetupculture_x.exe" would no longer contain the "_culture_" tag.
TEST(ProvisionTokenExtract, RemovesTagAndValueButKeepsTheTerminator) {
    std::wstring working = L"QDXSetup_affid_123_culture_x.exe";
    EXPECT_EQ(Installer::ProvisionTokenExtractor::ExtractToken(working, L"_affid_"), L"123");
    EXPECT_EQ(working, L"QDXSetup_culture_x.exe");
}

// Here "culture" is the next token's name, not an affid value. Leaving the string whole keeps
// "_culture_" intact, so x can still be read.
TEST(ProvisionTokenExtract, KeepsTheNameForAReservedValue) {
    std::wstring working = L"QDXSetup_affid_culture_x.exe";
    EXPECT_EQ(Installer::ProvisionTokenExtractor::ExtractToken(working, L"_affid_"), L"");
    EXPECT_EQ(working, L"QDXSetup_affid_culture_x.exe");
}

}  // namespace
}  // namespace provision_token_extractor_test
