#include "QDXInstaller/src/Flows/DisplayCulture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>
#include <sstream>
#include <string>

#include "InstallCore/src/DataModel/SettingParser.h"
#include "InstallCore/tests/DataModel/TestArchive.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "InstallCore/tests/LanguageSelection/LocaleEnvironment.h"
#include "QDXInstaller/src/Flows/PlatformCultureTable.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"

namespace display_culture_test {
namespace {

using InstallCore::testing::LocaleEnvironment;
using InstallCore::testing::LoggedSession;
using InstallCore::testing::TestArchive;
using ::testing::Contains;

const char* const kLanguageMap =
    "<resourceselector><lcidmap>"
    "<langmap lcid=\"1033\"><corvane>1033</corvane></langmap>"
    "<langmap lcid=\"2055\"><corvane>2055</corvane></langmap>"
    "<langmap lcid=\"1041\"><corvane>1041</corvane></langmap>"
    "<langmap lcid=\"1058\"><corvane>1058</corvane></langmap>"
    "<langmap lcid=\"4103\"><corvane>4103</corvane></langmap>"
    "<langmap lcid=\"1036\"><corvane>1036</corvane></langmap>"
    "<langmap lcid=\"1037\"><corvane>1037</corvane></langmap>"
    "<langmap lcid=\"1031\"><corvane>1031</corvane></langmap>"
    "</lcidmap><resourcemap>"
    "<culturecode lcid=\"1033\">en-us</culturecode>"
    "<culturecode lcid=\"2055\">de-CH</culturecode>"
    "<culturecode lcid=\"1041\">ja-JP</culturecode>"
    "<culturecode lcid=\"1058\">uk-UA</culturecode>"
    "<culturecode lcid=\"4103\">de</culturecode>"
    "<culturecode lcid=\"1036\">fr</culturecode>"
    "<culturecode lcid=\"1037\" rtl=\"1\">he</culturecode>"
    "<culturecode lcid=\"1031\">de</culturecode>"
    "</resourcemap></resourceselector>";

// A fresh settings model and a resource model over archives made in memory.
class Models {
public:
    explicit Models(const wchar_t* commandLine = L"install.exe") {
        parser_.Initialize();
        settings.Initialize();
        Installer::SettingLoader::LoadSettingsFromCommandLine(commandLine, settings);
    }
    void Attach(const TestArchive& content) {
        Orlix::Internal::v2::ZEBFile archive;
        ASSERT_TRUE(content.Load(archive));
        int id = 0;
        ASSERT_TRUE(resources.AddOverlay(L"archive" + std::to_wstring(++count_), std::move(archive), id));
    }
    std::wstring String(const char* key) const {
        std::wstring value;
        return settings.GetString(key, value) ? value : L"<absent>";
    }
    std::string Bool(const char* key) const {
        bool value = false;
        return settings.GetBool(key, value) ? (value ? "true" : "false") : "<absent>";
    }

private:
    InstallCore::SettingParser parser_;

public:
    InstallCore::SettingManager settings{parser_};
    InstallCore::ResourceManager resources;

private:
    int count_ = 0;
};

struct CultureCase {
    const char* name;
    const char* language;         // LANG
    const wchar_t* commandLine;
    const wchar_t* displayCulture;
    const char* rightToLeft;
    const wchar_t* productCulture;
    const wchar_t* platformCulture;
};

class InitLanguageSelectionTable : public ::testing::TestWithParam<CultureCase> {};

TEST_P(InitLanguageSelectionTable, DecidesTheCultures) {
    const CultureCase& c = GetParam();
    LocaleEnvironment environment("LANG", c.language);
    Models models(c.commandLine);
    models.Attach(TestArchive().Add(L"data\\langmap.xml", kLanguageMap));
    ASSERT_TRUE(Installer::InitLanguageSelection(models.resources, models.settings));
    EXPECT_EQ(models.String("Installer.DisplayCulture"), c.displayCulture);
    EXPECT_EQ(models.Bool("Installer.DisplayDirectionRtl"), c.rightToLeft);
    EXPECT_EQ(models.String("Product.Culture"), c.productCulture);
    EXPECT_EQ(models.String("Installer.PlatformCulture"), c.platformCulture);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InitLanguageSelectionTable,
    ::testing::Values(
        CultureCase{"swiss_german", "de_CH.UTF-8", L"install", L"de-CH", "false", L"de-ch", L"de-ch"},
        CultureCase{"japanese", "ja_JP.UTF-8", L"install", L"ja-JP", "false", L"jp", L"ja-jp"},
        CultureCase{"lcid_1058", "uk_UA.UTF-8", L"install", L"uk-UA", "false", L"en-gb", L"en-gb"},
        CultureCase{"lcid_without_row", "de_LU.UTF-8", L"install", L"de", "false", L"", L"de-de"},
        CultureCase{"culture_from_command_line", "fr_FR.UTF-8", L"install /culture=FR", L"fr", "false", L"FR",
                    L"fr-fr"},
        CultureCase{"right_to_left", "he_IL.UTF-8", L"install", L"he", "true", L"he", L"he-il"},
        CultureCase{"factory_mode", "he_IL.UTF-8", L"install /factory", L"he", "true", L"<absent>", L"he-il"},
        CultureCase{"unmapped_language", "ko_KR.UTF-8", L"install", L"en-us", "false", L"en-us", L"en-us"},
        CultureCase{"display_culture_given", "he_IL.UTF-8", L"install /uiculture=de-CH", L"de-CH", "<absent>",
                    L"he", L"he-il"},
        CultureCase{"factory_follows_display", "de_CH.UTF-8", L"install /factory /uiculture=FR", L"FR", "<absent>",
                    L"<absent>", L"fr-fr"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InitLanguageSelection, MissingOrBrokenMapChangesNothing) {
    LoggedSession session;
    for (const bool present : {false, true}) {
        Models models;
        TestArchive archive;
        archive.Add(L"other", "x");
        if (present) archive.Add(L"data\\langmap.xml", "<resourceselector><lcidmap/></resourceselector>");
        models.Attach(archive);
        EXPECT_FALSE(Installer::InitLanguageSelection(models.resources, models.settings));
        EXPECT_EQ(models.String("Installer.DisplayCulture"), L"<absent>");
        EXPECT_EQ(models.String("Installer.PlatformCulture"), L"<absent>");
    }
    const auto messages = session.Messages();
    EXPECT_THAT(messages, Contains("Failed to load langmap.xml from resources"));
    EXPECT_THAT(messages, Contains("Failed to parse langmap.xml or to initialize language selection"));
}

TEST(PlatformCultureTable, Lookups) {
    EXPECT_EQ(Installer::PlatformCultureTable::InstallLanguageForLcid(1041), L"jp");
    EXPECT_EQ(Installer::PlatformCultureTable::InstallLanguageForLcid(1058), L"en-gb");
    EXPECT_EQ(Installer::PlatformCultureTable::InstallLanguageForLcid(1061), L"");
    EXPECT_EQ(Installer::PlatformCultureTable::PlatformCultureForInstallLanguage(L"sr"), L"sr-latn-cs");
    EXPECT_EQ(Installer::PlatformCultureTable::PlatformCultureForInstallLanguage(L"FR"), L"");
}

const char* const kEnglish = "{\"window.title\":\"Installer\",\"a\":\"English a\",\"b\":\"English b\"}";
const char* const kGerman = "{\"a\":\"Deutsch a\"}";

struct StringsCase {
    const char* name;
    const wchar_t* commandLine;
    bool loaded;
    const wchar_t* a;
    const wchar_t* b;
    const char* failure;  // logged when not loaded
};

class LocalizedStringsTable : public ::testing::TestWithParam<StringsCase> {};

TEST_P(LocalizedStringsTable, EnglishUnderTheDisplayCulture) {
    const StringsCase& c = GetParam();
    LoggedSession session;
    Models models(c.commandLine);
    models.Attach(TestArchive().Add(L"en-us\\strings.json", kEnglish).Add(L"de\\strings.json", kGerman));
    ASSERT_TRUE(Installer::LoadDisplayStrings(models.resources));
    EXPECT_EQ(Installer::LoadLocalizedDisplayStrings(models.resources, models.settings), c.loaded);
    std::wstring text;
    ASSERT_TRUE(models.resources.GetString(L"a", text));
    EXPECT_EQ(text, c.a);
    ASSERT_TRUE(models.resources.GetString(L"b", text));
    EXPECT_EQ(text, c.b);
    if (!c.loaded) {
        EXPECT_THAT(session.Messages(), Contains(c.failure));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocalizedStringsTable,
    ::testing::Values(
        StringsCase{"english", L"install /uiculture=en-us", true, L"English a", L"English b", ""},
        StringsCase{"german_over_english", L"install /uiculture=de", true, L"Deutsch a", L"English b", ""},
        StringsCase{"archive_names_ignore_case", L"install /uiculture=DE", true, L"Deutsch a", L"English b", ""},
        StringsCase{"culture_without_strings", L"install /uiculture=fr", false, L"English a", L"English b",
                    "Failed to load display resources for culture code: fr"},
        StringsCase{"no_display_culture", L"install", false, L"English a", L"English b",
                    "Couldn't load localized resource as display culture code is undefined"},
        StringsCase{"empty_display_culture", L"install /uiculture=", false, L"English a", L"English b",
                    "Failed to load display resources for culture code: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadLocalizedDisplayStrings, WritesTheCultureBack) {
    Models models(L"install /uiculture=EN-US");
    models.Attach(TestArchive().Add(L"en-us\\strings.json", kEnglish));
    // EN-US is not the five exact characters, so its file is loaded through the case-blind archive lookup.
    ASSERT_TRUE(Installer::LoadLocalizedDisplayStrings(models.resources, models.settings));
    EXPECT_EQ(models.String("Installer.DisplayCulture"), L"EN-US");
    EXPECT_EQ(models.Bool("Installer.DisplayDirectionRtl"), "false");
}

// The map that ships in the default archive parses, serves a right-to-left culture and covers 1058.
TEST(ShippedLanguageMap, ParsesAndCoversTheTable) {
    const auto path = std::filesystem::path(QDX_RESOURCES_DIR) / "default/data/langmap.xml";
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << path;
    std::stringstream content;
    content << file.rdbuf();
    for (const auto& [language, culture, rtl] :
         std::vector<std::tuple<const char*, const wchar_t*, const char*>>{{"he_IL", L"he", "true"},
                                                                           {"ar_SA", L"ar-AE", "true"},
                                                                           {"uk_UA", L"uk", "false"},
                                                                           {"en_GB", L"en-gb", "false"},
                                                                           {"de_AT", L"de", "false"}}) {
        LocaleEnvironment environment("LANG", language);
        Models models;
        models.Attach(TestArchive().Add(L"data\\langmap.xml", content.str()));
        ASSERT_TRUE(Installer::InitLanguageSelection(models.resources, models.settings));
        EXPECT_EQ(models.String("Installer.DisplayCulture"), culture) << language;
        EXPECT_EQ(models.Bool("Installer.DisplayDirectionRtl"), rtl) << language;
    }
}

}  // namespace
}  // namespace display_culture_test
