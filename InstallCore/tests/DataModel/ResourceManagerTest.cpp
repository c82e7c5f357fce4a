#include "InstallCore/src/DataModel/ResourceManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "InstallCore/tests/DataModel/TestArchive.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"

namespace {

using InstallCore::ResourceManager;
using InstallCore::testing::LoggedSession;
using InstallCore::testing::TestArchive;
using ::testing::Contains;
using ::testing::HasSubstr;

int Attach(ResourceManager& resources, const std::wstring& name, const TestArchive& content) {
    Orlix::Internal::v2::ZEBFile archive;
    EXPECT_TRUE(content.Load(archive));
    int id = 0;
    EXPECT_TRUE(resources.AddOverlay(std::wstring(name), std::move(archive), id));
    return id;
}

std::string FileText(const ResourceManager& resources, const std::wstring& path) {
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    if (!resources.GetFile(path, data, size)) return "<none>";
    return std::string(reinterpret_cast<const char*>(data), size);
}

TEST(ResourceManager, NewestArchiveWinsAndOlderOnesStillServe) {
    ResourceManager resources;
    EXPECT_EQ(FileText(resources, L"index.html"), "<none>");
    Attach(resources, L"a.zeb", TestArchive().Add(L"index.html", "A index").Add(L"app.js", "A app"));
    Attach(resources, L"b.zeb", TestArchive().Add(L"index.html", "B index"));
    EXPECT_EQ(FileText(resources, L"index.html"), "B index");
    EXPECT_EQ(FileText(resources, L"APP.JS"), "A app");
    EXPECT_EQ(FileText(resources, L"missing.txt"), "<none>");
}

struct WhitelistCase {
    const char* name;
    const wchar_t* path;
    const char* expected;
};

class ResourceManagerWhitelist : public ::testing::TestWithParam<WhitelistCase> {};

TEST_P(ResourceManagerWhitelist, OnlyWholeMatchingNamesAreServed) {
    ResourceManager resources;
    Attach(resources, L"a.zeb",
           TestArchive().Add(L"index.html", "A index").Add(L"style.css", "A css").Add(L"x.css.bak", "A bak"));
    const int id =
        Attach(resources, L"b.zeb",
               TestArchive().Add(L"index.html", "B index").Add(L"style.css", "B css").Add(L"x.css.bak", "B bak"));
    ASSERT_TRUE(resources.SetOverlayFilter(id, L".*\\.css"));
    EXPECT_EQ(FileText(resources, GetParam().path), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ResourceManagerWhitelist,
                         ::testing::Values(WhitelistCase{"not_listed", L"index.html", "A index"},
                                           WhitelistCase{"listed_any_case", L"STYLE.CSS", "B css"},
                                           WhitelistCase{"whole_name_must_match", L"x.css.bak", "A bak"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResourceManager, SkippedArchiveLeavesAWarning) {
    LoggedSession session;
    InstallCore::testing::ThresholdGuard thresholds;
    log_threshold.store(1);
    log_sink_threshold.store(1);
    ResourceManager resources;
    Attach(resources, L"a.zeb", TestArchive().Add(L"index.html", "A"));
    const int id = Attach(resources, L"b.zeb", TestArchive().Add(L"index.html", "B"));
    ASSERT_TRUE(resources.SetOverlayFilter(id, L".*\\.css"));
    EXPECT_EQ(FileText(resources, L"index.html"), "A");
    EXPECT_THAT(session.Messages(),
                Contains(HasSubstr("A file from overlay " + std::to_string(id) +
                                   " was requested which was not whitelisted, with whitelist ERE regular "
                                   "expression: .*\\.css. Checking next overlay...")));
}

TEST(ResourceManager, FilterThatDoesNotCompileServesNothing) {
    ResourceManager resources;
    Attach(resources, L"a.zeb", TestArchive().Add(L"f", "A"));
    const int id = Attach(resources, L"b.zeb", TestArchive().Add(L"f", "B"));
    ASSERT_TRUE(resources.SetOverlayFilter(id, L"a(b"));
    EXPECT_EQ(FileText(resources, L"f"), "A");
}

struct BadWhitelistCase {
    const char* name;
    const wchar_t* whitelist;
};

class ResourceManagerBadWhitelist : public ::testing::TestWithParam<BadWhitelistCase> {};

TEST_P(ResourceManagerBadWhitelist, RefusedBeforeTheArchiveIsRead) {
    LoggedSession session;
    ResourceManager resources;
    int id = -7;
    EXPECT_FALSE(resources.AddOverlayWithWhitelist(L"/nonexistent/a.zeb", GetParam().whitelist, id));
    EXPECT_EQ(id, -7);
    int found = 0;
    EXPECT_FALSE(resources.FindOverlay(L"/nonexistent/a.zeb", found));
}

INSTANTIATE_TEST_SUITE_P(Table, ResourceManagerBadWhitelist,
                         ::testing::Values(BadWhitelistCase{"empty", L""}, BadWhitelistCase{"unbalanced", L"a(b"},
                                           BadWhitelistCase{"bad_bracket", L"[z-a]"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResourceManager, ArchivesThatDoNotLoadAddNothing) {
    LoggedSession session;
    const auto folder = session.Root().Path();
    const auto garbage = folder / "garbage.zeb";
    std::ofstream(garbage) << "not an archive";
    // A well-formed image that is not signed by the build's key.
    const auto unsigned_ = folder / "unsigned.zeb";
    {
        const auto image = TestArchive().Add(L"f", "x").Image();
        std::ofstream(unsigned_, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                         static_cast<std::streamsize>(image.size()));
    }
    ResourceManager resources;
    int id = -1;
    for (const auto& path : {folder / "missing.zeb", garbage, unsigned_}) {
        EXPECT_FALSE(resources.AddOverlay(platform::Utf8ToWide(path.native()), id)) << path;
        EXPECT_FALSE(resources.AddOverlayWithWhitelist(platform::Utf8ToWide(path.native()), L".*", id)) << path;
    }
    EXPECT_EQ(id, -1);
    EXPECT_EQ(FileText(resources, L"f"), "<none>");
}

struct TextCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::wstring expected;
};

class ResourceManagerText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ResourceManagerText, DecodedByByteOrderMark) {
    ResourceManager resources;
    Attach(resources, L"a.zeb", TestArchive().AddBytes(L"t.txt", GetParam().bytes));
    std::wstring text = L"untouched";
    ASSERT_TRUE(resources.GetText(L"t.txt", text));
    EXPECT_EQ(text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResourceManagerText,
    ::testing::Values(TextCase{"utf16le", {0xFF, 0xFE, 0x41, 0x00, 0x42, 0x00}, L"AB"},
                      TextCase{"utf16le_odd_byte_dropped", {0xFF, 0xFE, 0x41, 0x00, 0x42}, L"A"},
                      TextCase{"utf16le_surrogates", {0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}, L"\U0001F600"},
                      TextCase{"utf8_bom", {0xEF, 0xBB, 0xBF, 0x41, 0x42}, L"AB"},
                      TextCase{"utf8_plain", {0x41, 0x42}, L"AB"},
                      TextCase{"utf8_multibyte", {0xC3, 0xA9}, L"\u00e9"},
                      TextCase{"bom_only", {0xFF, 0xFE}, L""},
                      TextCase{"empty", {}, L""},
                      TextCase{"big_endian_is_utf8", {0xFE, 0xFF, 0x00, 0x41}, std::wstring(L"\uFFFD\uFFFD\0A", 4)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResourceManager, GetTextOfMissingFileFails) {
    ResourceManager resources;
    std::wstring text = L"untouched";
    EXPECT_FALSE(resources.GetText(L"nothing", text));
    EXPECT_EQ(text, L"untouched");
}

TEST(ResourceManager, StringIdsIgnoreCase) {
    ResourceManager resources;
    EXPECT_TRUE(resources.SetString(L"Window.Title", L"Caption"));
    std::wstring text;
    ASSERT_TRUE(resources.GetString(L"window.title", text));
    EXPECT_EQ(text, L"Caption");
    std::wstring id = L"WINDOW.TITLE";
    ASSERT_TRUE(resources.GetString(std::move(id), text));
    std::wstring untouched = L"x";
    EXPECT_FALSE(resources.GetString(L"other", untouched));
    EXPECT_EQ(untouched, L"x");
}

TEST(ResourceManager, LaterStringFilesOverrideOnlyTheirIds) {
    ResourceManager resources;
    Attach(resources, L"a.zeb",
           TestArchive()
               .Add(L"en-us\\strings.json", "{\"a\":\"English a\",\"B\":\"English b\",\"n\":5}")
               .Add(L"de\\strings.json", "\xEF\xBB\xBF{\"A\":\"Deutsch \xC3\xA4\",\"c\":\"x\\u0000y\"}"));
    ASSERT_TRUE(resources.LoadStrings(L"en-us\\strings.json"));
    ASSERT_TRUE(resources.LoadStrings(L"DE\\STRINGS.JSON"));
    std::wstring text;
    ASSERT_TRUE(resources.GetString(L"a", text));
    EXPECT_EQ(text, L"Deutsch \u00e4");
    ASSERT_TRUE(resources.GetString(L"b", text));
    EXPECT_EQ(text, L"English b");
    ASSERT_TRUE(resources.GetString(L"c", text));
    EXPECT_EQ(text, L"x");
    EXPECT_FALSE(resources.GetString(L"n", text));
}

struct BadStringsCase {
    const char* name;
    const char* json;  // null: no file
    const char* message;
};

class ResourceManagerBadStrings : public ::testing::TestWithParam<BadStringsCase> {};

TEST_P(ResourceManagerBadStrings, FailsWithItsLogLine) {
    LoggedSession session;
    ResourceManager resources;
    TestArchive archive;
    if (GetParam().json != nullptr) archive.Add(L"x\\strings.json", GetParam().json);
    archive.Add(L"other", "o");
    Attach(resources, L"a.zeb", archive);
    EXPECT_FALSE(resources.LoadStrings(L"x\\strings.json"));
    EXPECT_THAT(session.Messages(), Contains(std::string(GetParam().message) + "x\\strings.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResourceManagerBadStrings,
    ::testing::Values(BadStringsCase{"missing", nullptr, "Failed to get file for resource "},
                      BadStringsCase{"not_json", "{\"a\":", "Failed to parse json from: "},
                      BadStringsCase{"number_out_of_range", "{\"a\":\"x\",\"n\":3.0e309}",
                                     "Failed to parse json from: "},
                      BadStringsCase{"array_root", "[\"a\"]", "No string in resource file "},
                      BadStringsCase{"numbers_only", "{\"a\":1,\"b\":2}", "No string in resource file "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResourceManager, UninitializeDropsArchivesButKeepsStrings) {
    ResourceManager resources;
    Attach(resources, L"a.zeb", TestArchive().Add(L"en-us\\strings.json", "{\"a\":\"t\"}"));
    // Never initialised: nothing is removed.
    EXPECT_FALSE(resources.Uninitialize());
    EXPECT_EQ(FileText(resources, L"en-us\\strings.json"), "{\"a\":\"t\"}");
    ASSERT_TRUE(resources.Initialize());
    ASSERT_TRUE(resources.LoadStrings(L"en-us\\strings.json"));
    ASSERT_TRUE(resources.Uninitialize());
    EXPECT_EQ(FileText(resources, L"en-us\\strings.json"), "<none>");
    std::wstring text;
    ASSERT_TRUE(resources.GetString(L"a", text));
    EXPECT_EQ(text, L"t");
}

}  // namespace
