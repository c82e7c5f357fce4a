#include "InstallCore/src/UpdateCheck/UpdateCheckResult.h"
#include "InstallCore/src/UpdateCheck/UpdateResponseParser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace update_response_parser_test {
namespace {

using InstallCore::UpdateParameters;
using InstallCore::UpdateResponseParser;

std::wstring Catalog(const std::wstring& root, const std::wstring& name, const std::wstring& version) {
    return L"<catalog><caturlroot>" + root + L"</caturlroot><name>" + name + L"</name><version>" + version +
           L"</version></catalog>";
}

std::wstring Offer(const std::wstring& products, const std::wstring& partner = L"") {
    return L"<?xml version=\"1.0\"?><productresponse status=\"0\"><pkglist><package>" + products + partner +
           L"</package></pkglist></productresponse>";
}

std::wstring Products(const std::wstring& inner) {
    return L"<products relname=\"Home\" relver=\"1.0\">" + inner + L"</products>";
}

const std::wstring kCore = Catalog(L"https://h/s", L"core", L"1.2");

struct ParseCase {
    const char* name;
    std::wstring reply;
    int expected;
    std::vector<std::wstring> urls;
    UpdateParameters versions;
};

void PrintTo(const ParseCase& row, std::ostream* out) { *out << row.name; }

class UpdateReplies : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UpdateReplies, GiveTheirCodeScriptsAndVersions) {
    const ParseCase& row = GetParam();
    UpdateParameters request;
    std::vector<std::wstring> urls;
    UpdateParameters versions;
    UpdateResponseParser parser(request, urls, versions);
    EXPECT_EQ(parser.Parse(row.reply), row.expected);
    EXPECT_EQ(urls, row.urls);
    EXPECT_EQ(versions, row.versions);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateReplies,
    ::testing::Values(
        ParseCase{"RootWithoutSlash", Offer(Products(L"<product><catlist>" + kCore + L"</catlist></product>")), 0,
                  {L"https://h/s/1.2/core.xml"}, {{L"core", L"1.2"}}},
        ParseCase{"EmptyVersion",
                  Offer(Products(L"<product><catlist>" + Catalog(L"https://h/s", L"core", L"") +
                                 L"</catlist></product>")),
                  0, {L"https://h/s/core.xml"}, {{L"core", L""}}},
        ParseCase{"RootWithSlash",
                  Offer(Products(L"<product><catlist>" + Catalog(L"https://h/s/", L"core", L"1.2") +
                                 L"</catlist></product>")),
                  0, {L"https://h/s/1.2/core.xml"}, {{L"core", L"1.2"}}},
        ParseCase{"NoCatlistAnywhere", Offer(Products(L"<product/>")), 1, {}, {}},
        ParseCase{"NamesAreCaseSensitive",
                  Offer(Products(L"<product><CatList>" + kCore + L"</CatList></product>")), 1, {}, {}},
        ParseCase{"LanguageCatalogs",
                  Offer(Products(L"<product><catlist>" + kCore + L"</catlist><l10n><language><catlist>" +
                                 Catalog(L"https://h/l", L"strings", L"") + L"</catlist></language></l10n></product>")),
                  0, {L"https://h/s/1.2/core.xml", L"https://h/l/strings.xml"}, {{L"core", L"1.2"}, {L"strings", L""}}},
        ParseCase{"EverySiblingElementCounts",
                  Offer(Products(L"<product/><extra><catlist>" + kCore + L"</catlist></extra>")), 0,
                  {L"https://h/s/1.2/core.xml"}, {{L"core", L"1.2"}}},
        ParseCase{"LaterCatalogReplacesVersion",
                  Offer(Products(L"<product><catlist>" + kCore + Catalog(L"https://h/t", L"core", L"1.3") +
                                 L"</catlist></product>")),
                  0, {L"https://h/s/1.2/core.xml", L"https://h/t/1.3/core.xml"}, {{L"core", L"1.3"}}},
        ParseCase{"PartnerCatalogs",
                  Offer(Products(L"<product/>"), L"<partner relname=\"P\" relver=\"2\"><product><catlist>" +
                                                     Catalog(L"https://h/p", L"tools", L"2") +
                                                     L"</catlist></product></partner>"),
                  0, {L"https://h/p/2/tools.xml"}, {{L"tools", L"2"}}},
        ParseCase{"PartnerWithoutVersionIsSkipped",
                  Offer(Products(L"<product><catlist>" + kCore + L"</catlist></product>"),
                        L"<partner relname=\"P\" relver=\"\"><product><catlist>" +
                            Catalog(L"https://h/p", L"tools", L"2") + L"</catlist></product></partner>"),
                  0, {L"https://h/s/1.2/core.xml"}, {{L"core", L"1.2"}}},
        ParseCase{"CatalogWithoutNameKeepsEarlierOnes",
                  Offer(Products(L"<product><catlist>" + kCore + Catalog(L"https://h/t", L"", L"1") +
                                 Catalog(L"https://h/u", L"late", L"1") + L"</catlist></product>")),
                  5, {L"https://h/s/1.2/core.xml"}, {{L"core", L"1.2"}}},
        ParseCase{"CatalogWithoutRoot",
                  Offer(Products(L"<product><catlist><catalog><name>core</name></catalog></catlist></product>")), 5,
                  {}, {}},
        ParseCase{"StatusOne", L"<productresponse status=\"1\"/>", 1, {}, {}},
        ParseCase{"StatusMinusOne", L"<productresponse status=\"-1\"/>", 6, {}, {}},
        ParseCase{"OtherStatus", L"<productresponse status=\"2\"/>", 7, {}, {}},
        ParseCase{"StatusNotDecimal", L"<productresponse status=\"0x1\"/>", 5, {}, {}},
        ParseCase{"StatusWithBlank", L"<productresponse status=\" 0\"/>", 5, {}, {}},
        ParseCase{"StatusOutOfRange", L"<productresponse status=\"4294967296\"/>", 5, {}, {}},
        ParseCase{"EmptyStatus", L"<productresponse status=\"\"/>", 5, {}, {}},
        ParseCase{"NoStatus", L"<productresponse/>", 5, {}, {}},
        ParseCase{"OtherRoot", L"<ProductResponse status=\"0\"/>", 5, {}, {}},
        ParseCase{"NotXml", L"<productresponse status=\"0\"><pkglist>", 5, {}, {}},
        ParseCase{"NoPkglist", L"<productresponse status=\"0\"/>", 5, {}, {}},
        ParseCase{"NoPackage", L"<productresponse status=\"0\"><pkglist/></productresponse>", 5, {}, {}},
        ParseCase{"NoProducts", Offer(L""), 5, {}, {}},
        ParseCase{"ProductsWithoutVersion", Offer(L"<products relname=\"Home\"/>"), 5, {}, {}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(UpdateReplyRelease, ReleaseAndPartnerGoIntoTheRequestParameters) {
    UpdateParameters request{{L"apps", L"qdx"}};
    std::vector<std::wstring> urls;
    UpdateParameters versions;
    UpdateResponseParser parser(request, urls, versions);
    ASSERT_EQ(parser.Parse(Offer(Products(L"<product><catlist>" + kCore + L"</catlist></product>"),
                                 L"<partner relname=\"P\" relver=\"2\"/>")),
              0);
    EXPECT_EQ(request, (UpdateParameters{{L"apps", L"qdx"},
                                         {L"relname", L"Home"},
                                         {L"relver", L"1.0"},
                                         {L"pt_relname", L"P"},
                                         {L"pt_relver", L"2"}}));
}

TEST(UpdateReplyRelease, SecondReplyAppendsToTheFirst) {
    UpdateParameters request;
    std::vector<std::wstring> urls;
    UpdateParameters versions;
    UpdateResponseParser parser(request, urls, versions);
    ASSERT_EQ(parser.Parse(Offer(Products(L"<product><catlist>" + kCore + L"</catlist></product>"))), 0);
    // Nothing new offered, but the list still holds the first reply's script.
    EXPECT_EQ(parser.Parse(Offer(Products(L"<product/>"))), 0);
    ASSERT_EQ(parser.Parse(Offer(Products(L"<product><catlist>" + Catalog(L"https://h/x", L"more", L"") +
                                          L"</catlist></product>"))),
              0);
    EXPECT_EQ(urls, (std::vector<std::wstring>{L"https://h/s/1.2/core.xml", L"https://h/x/more.xml"}));
}

}  // namespace
}  // namespace update_response_parser_test
