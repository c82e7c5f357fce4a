#include "QDXInstaller/src/Flows/ResourceLoading.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "InstallCore/src/DataModel/SettingParser.h"
#include "InstallCore/tests/DataModel/TestArchive.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"
#include "platform/process/Process.h"
#include "platform/text/TextEncoding.h"

namespace resource_loading_test {
namespace {

using InstallCore::testing::LoggedSession;
using InstallCore::testing::TestArchive;
using ::testing::Contains;

class Models {
public:
    Models() {
        parser_.Initialize();
        settings.Initialize();
    }
    void Attach(const TestArchive& content) {
        Orlix::Internal::v2::ZEBFile archive;
        ASSERT_TRUE(content.Load(archive));
        int id = 0;
        ASSERT_TRUE(resources.AddOverlay(L"archive" + std::to_wstring(++count_), std::move(archive), id));
    }

private:
    InstallCore::SettingParser parser_;

public:
    InstallCore::SettingManager settings{parser_};
    InstallCore::ResourceManager resources;

private:
    int count_ = 0;
};

const char* const kConfig = "[Installer]\nLanguageID=en-us\n[Product]\nAffID=0\n";
const char* const kPrecheck = "[Checks]\nWindows32BitSupport=0\n";

struct ConfigCase {
    const char* name;
    const char* config;    // null: not in the archive
    const char* precheck;  // null: not in the archive
    bool required;
    const char* failure;   // logged when required loading fails; null when it succeeds
};

class LoadSettingsFromResourcesTable : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(LoadSettingsFromResourcesTable, RequiredFilesMustLoad) {
    const ConfigCase& c = GetParam();
    LoggedSession session;
    Models models;
    TestArchive archive;
    archive.Add(L"other.txt", "x");
    if (c.config) archive.Add(L"Config\\INI\\config.ini", c.config);
    if (c.precheck) archive.Add(L"config\\ini\\precheck.ini", c.precheck);
    models.Attach(archive);
    const bool loaded = Installer::LoadSettingsFromResources(models.resources, models.settings, !c.required);
    EXPECT_EQ(loaded, c.failure == nullptr);
    if (c.failure != nullptr) {
        EXPECT_THAT(session.Messages(), Contains(c.failure));
    }
    int found = 0;
    EXPECT_EQ(models.settings.FindOverlay(L"config\\ini\\config.ini", found),
              c.config != nullptr && *c.config != '\0' && std::string(c.config) != "[bad section]");
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadSettingsFromResourcesTable,
    ::testing::Values(
        ConfigCase{"both", kConfig, kPrecheck, true, nullptr},
        ConfigCase{"no_precheck", kConfig, nullptr, true,
                   "Failed to load configuration file: config\\ini\\precheck.ini"},
        ConfigCase{"no_config", nullptr, kPrecheck, true, "Failed to load configuration file: config\\ini\\config.ini"},
        ConfigCase{"empty_config", "", kPrecheck, true, "Failed to load configuration file: config\\ini\\config.ini"},
        ConfigCase{"unparsable_config", "[bad section]", kPrecheck, true,
                   "Failed to load configuration file: config\\ini\\config.ini"},
        ConfigCase{"optional_missing", nullptr, nullptr, false, nullptr},
        ConfigCase{"optional_broken", "[bad section]", kPrecheck, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadSettingsFromResources, NewerArchiveValuesWin) {
    Models models;
    models.Attach(TestArchive().Add(L"config\\ini\\config.ini", kConfig).Add(L"config\\ini\\precheck.ini", kPrecheck));
    ASSERT_TRUE(Installer::LoadSettingsFromResources(models.resources, models.settings, false));
    models.Attach(TestArchive().Add(L"config\\ini\\config.ini", "[Product]\nAffID=77\n"));
    ASSERT_TRUE(Installer::LoadSettingsFromResources(models.resources, models.settings, true));
    int affid = 0;
    ASSERT_TRUE(models.settings.GetInt("Product.AffID", affid));
    EXPECT_EQ(affid, 77);
    EXPECT_EQ(Installer::GetStringSetting(models.settings, "Installer.LanguageID"), L"en-us");
}

TEST(AttachResourceArchive, MissingAndBrokenArchives) {
    LoggedSession session;
    const auto folder = session.Root().Path();
    std::ofstream(folder / "broken.zeb") << "not an archive";
    Models models;
    const std::wstring wideFolder = platform::Utf8ToWide(folder.native());
    EXPECT_FALSE(Installer::AttachResourceArchive(models.resources, L"missing.zeb", wideFolder));
    EXPECT_FALSE(Installer::AttachResourceArchive(models.resources, L"broken.zeb", wideFolder));
    const auto messages = session.Messages();
    EXPECT_THAT(messages, Contains("Resource file doesn't exist: missing.zeb"));
    EXPECT_THAT(messages, Contains("Failed to attach broken.zeb"));
    int found = 0;
    EXPECT_FALSE(models.resources.FindOverlay(wideFolder + L"/broken.zeb", found));
}

// The archive the build packs from resources/default, with the build's key.
TEST(AttachResourceArchive, ShippedDefaultArchiveCarriesTheShippedSettings) {
    const char* binaries = std::getenv("QDX_BIN_DIR");
    if (binaries == nullptr || !std::filesystem::exists(std::filesystem::path(binaries) / "default.zeb")) {
        GTEST_SKIP() << "the build has not packed default.zeb";
    }
    LoggedSession session;
    Models models;
    ASSERT_TRUE(Installer::AttachResourceArchive(models.resources, L"default.zeb", platform::Utf8ToWide(binaries)));
    EXPECT_THAT(session.Messages(), Contains("Resource file attached: default.zeb"));
    ASSERT_TRUE(Installer::LoadSettingsFromResources(models.resources, models.settings, false));
    const auto& settings = models.settings;
    EXPECT_EQ(Installer::GetStringSetting(settings, "Installer.LanguageID"), L"en-us");
    EXPECT_TRUE(Installer::GetBoolSetting(settings, "Installer.DesktopShortcut"));
    EXPECT_EQ(Installer::GetStringSetting(settings, "Product.ReleaseName"), L"qdx16.3.1");
    EXPECT_EQ(Installer::GetStringSetting(settings, "Product.AppID"), L"qdx");
    int affid = -1;
    ASSERT_TRUE(settings.GetInt("Product.AffID", affid));
    EXPECT_EQ(affid, 0);
    EXPECT_TRUE(Installer::GetBoolSetting(settings, "WebView2.EnabledByDefault"));
    EXPECT_EQ(Installer::GetStringSetting(settings, "WebView2.EnabledAffids"), L"1595,");
    int checks = -1;
    ASSERT_TRUE(settings.GetInt("Checks.Windows32BitSupport", checks));
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(Installer::GetStringSetting(settings, "Checks.MinimumKernelVersion"), L"10.0.17763");
    EXPECT_EQ(Installer::GetStringSetting(settings, "Checks.MinimumKernelVersionARM"), L"10.0.22000");
    for (const wchar_t* culture : {L"en-us", L"de", L"fr", L"he", L"ar-AE"}) {
        EXPECT_TRUE(models.resources.LoadStrings(std::wstring(culture) + L"\\strings.json")) << culture;
    }
    for (const wchar_t* id : {L"window.title", L"execution.error.multiple.instances", L"precheck.error.min.os",
                              L"background.install.confirmation", L"background.install.success",
                              L"background.install.error", L"default.product.name"}) {
        std::wstring text;
        EXPECT_TRUE(models.resources.GetString(id, text)) << id;
    }
}

// A byte changed anywhere in a signed archive makes it unverifiable: it is not attached.
TEST(AttachResourceArchive, TamperedDefaultArchiveIsRefused) {
    const char* binaries = std::getenv("QDX_BIN_DIR");
    if (binaries == nullptr || !std::filesystem::exists(std::filesystem::path(binaries) / "default.zeb")) {
        GTEST_SKIP() << "the build has not packed default.zeb";
    }
    LoggedSession session;
    const auto copy = session.Root().Path() / "default.zeb";
    std::filesystem::copy_file(std::filesystem::path(binaries) / "default.zeb", copy);
    {
        std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(-1, std::ios::end);
        const char last = static_cast<char>(file.get());
        file.seekp(-1, std::ios::end);
        file.put(static_cast<char>(last ^ 0x01));
    }
    Models models;
    EXPECT_FALSE(Installer::AttachResourceArchive(models.resources, L"default.zeb",
                                                  platform::Utf8ToWide(session.Root().Path().native())));
    EXPECT_THAT(session.Messages(), Contains("Failed to attach default.zeb"));
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    EXPECT_FALSE(models.resources.GetFile(L"config\\ini\\config.ini", data, size));
}

// Archives signed with the build's key, packed by the build's packer into a folder of the test's own.
class ArchiveFolder {
public:
    explicit ArchiveFolder(const std::filesystem::path& folder) : folder_(folder) {
        const char* binaries = std::getenv("QDX_BIN_DIR");
        if (binaries == nullptr) return;
        const std::filesystem::path build = std::filesystem::path(binaries).parent_path();
        packer_ = build / "tools" / "zebpack";
        key_ = build / "keys" / "zeb-signing-key.pem";
        defaultArchive_ = std::filesystem::path(binaries) / "default.zeb";
    }
    bool Usable() const {
        return std::filesystem::exists(packer_) && std::filesystem::exists(key_) &&
               std::filesystem::exists(defaultArchive_);
    }
    void CopyShippedDefault() { std::filesystem::copy_file(defaultArchive_, folder_ / "default.zeb"); }
    // Packs files {name with '/', content} into folder/archive.
    void Pack(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& files) {
        const auto input = folder_ / ("input-" + archive);
        for (const auto& [name, content] : files) {
            std::filesystem::create_directories((input / name).parent_path());
            std::ofstream(input / name, std::ios::binary) << content;
        }
        platform::ProcessOptions options;
        options.arguments = {"--key", key_.string(), "--input", input.string(), "--output",
                             (folder_ / archive).string()};
        std::error_code error;
        platform::Process packer = platform::Process::Start(packer_, options, error);
        ASSERT_FALSE(error) << error.message();
        const auto result = packer.Wait();
        ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
        ASSERT_EQ(result.exitCode, 0);
    }
    std::wstring Wide() const { return platform::Utf8ToWide(folder_.native()); }

private:
    std::filesystem::path folder_;
    std::filesystem::path packer_;
    std::filesystem::path key_;
    std::filesystem::path defaultArchive_;
};

struct LoadResourcesCase {
    const char* name;
    bool automation;
    bool oemConfig;     // oem.zeb with a config.ini of its own
    bool oemPlain;      // oem.zeb without configuration files
    int affid;          // Product.AffID in effect
    bool automationLoaded;
};

class LoadResourcesTable : public ::testing::TestWithParam<LoadResourcesCase> {};

TEST_P(LoadResourcesTable, OptionalArchivesOverlayTheDefault) {
    const LoadResourcesCase& c = GetParam();
    LoggedSession session;
    ArchiveFolder archives(session.Root().Path());
    if (!archives.Usable()) GTEST_SKIP() << "the build has not made the packer, its key or default.zeb";
    archives.CopyShippedDefault();
    archives.Pack("automation.zeb", {{"config/ini/config.ini", "[Automation]\nArchiveLoaded=true\n"}});
    if (c.oemConfig) archives.Pack("oem.zeb", {{"config/ini/config.ini", "[Product]\nAffID=4242\n"}});
    if (c.oemPlain) archives.Pack("oem.zeb", {{"oem/logo.txt", "logo"}});

    Models models;
    if (c.automation) models.settings.SetBool("Installer.AutomationMode", true);
    ASSERT_TRUE(Installer::LoadResources(models.resources, models.settings, archives.Wide()));
    int affid = -1;
    ASSERT_TRUE(models.settings.GetInt("Product.AffID", affid));
    EXPECT_EQ(affid, c.affid);
    EXPECT_EQ(Installer::GetBoolSetting(models.settings, "Automation.ArchiveLoaded"), c.automationLoaded);
    const auto messages = session.Messages();
    EXPECT_THAT(messages, Contains("Resource file attached: default.zeb"));
    EXPECT_THAT(messages, Contains("Resource file doesn't exist: devtools.zeb"));
    if (c.oemConfig || c.oemPlain) {
        EXPECT_THAT(messages, Contains("Load settings from config files from oem.zeb"));
    } else {
        EXPECT_THAT(messages, Contains("Resource file doesn't exist: oem.zeb"));
    }
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Resource file attached: automation.zeb"),
              c.automation ? 1 : 0);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Resource file doesn't exist: automation.zeb"), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, LoadResourcesTable,
                         ::testing::Values(LoadResourcesCase{"only_default", false, false, false, 0, false},
                                           LoadResourcesCase{"automation_mode", true, false, false, 0, true},
                                           LoadResourcesCase{"oem_config_wins", false, true, false, 4242, false},
                                           LoadResourcesCase{"oem_without_config", false, false, true, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BrokenDefaultCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // empty: no default.zeb at all
    const char* message;
};

class LoadResourcesBrokenDefault : public ::testing::TestWithParam<BrokenDefaultCase> {};

TEST_P(LoadResourcesBrokenDefault, FailsTheLoad) {
    LoggedSession session;
    ArchiveFolder archives(session.Root().Path());
    if (!archives.Usable()) GTEST_SKIP() << "the build has not made the packer, its key or default.zeb";
    if (!GetParam().files.empty()) archives.Pack("default.zeb", GetParam().files);
    Models models;
    EXPECT_FALSE(Installer::LoadResources(models.resources, models.settings, archives.Wide()));
    EXPECT_THAT(session.Messages(), Contains(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadResourcesBrokenDefault,
    ::testing::Values(
        BrokenDefaultCase{"missing", {}, "Failed to load default.zeb"},
        BrokenDefaultCase{"no_precheck",
                          {{"config/ini/config.ini", "[Product]\nAffID=1\n"}},
                          "Failed to load configuration file: config\\ini\\precheck.ini"},
        BrokenDefaultCase{"config_unparsable",
                          {{"config/ini/config.ini", "[Bad Section]\n"}, {"config/ini/precheck.ini", "[Checks]\nA=1\n"}},
                          "Failed to load default config files"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace resource_loading_test
