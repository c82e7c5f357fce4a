#include "QDXInstaller/src/Flows/SettingLoader.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace {

using Installer::GetBoolSetting;
using Installer::GetStringSetting;
using Installer::SettingLoader;

class SettingLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(parser_.Initialize());
        ASSERT_TRUE(settings_.Initialize());
    }

    void Load(const std::wstring& arguments) {
        SettingLoader::LoadSettingsFromCommandLine((L"\"C:\\qdx\\install.exe\" " + arguments).c_str(), settings_);
    }

    std::optional<int> Int(const std::string& key) const {
        int value = 0;
        if (!settings_.GetInt(key, value)) return std::nullopt;
        return value;
    }
    std::optional<bool> Bool(const std::string& key) const {
        bool value = false;
        if (!settings_.GetBool(key, value)) return std::nullopt;
        return value;
    }
    std::optional<std::wstring> String(const std::string& key) const {
        std::wstring value;
        if (!settings_.GetString(key, value)) return std::nullopt;
        return value;
    }

    InstallCore::SettingParser parser_;
    InstallCore::SettingManager settings_{parser_};
};

using Expectation = std::variant<int, bool, std::wstring, std::monostate>;  // monostate: absent

struct OptionCase {
    const char* name;
    std::wstring arguments;
    std::string setting;
    Expectation expected;
};

class SettingLoaderOptions : public SettingLoaderTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(SettingLoaderOptions, WritesTheSettingOfTheSwitch) {
    Load(GetParam().arguments);
    const std::string& key = GetParam().setting;
    const Expectation& expected = GetParam().expected;
    if (const int* number = std::get_if<int>(&expected)) {
        EXPECT_EQ(Int(key), *number);
        EXPECT_EQ(Bool(key), std::nullopt);
    } else if (const bool* flag = std::get_if<bool>(&expected)) {
        EXPECT_EQ(Bool(key), *flag);
        EXPECT_EQ(Int(key), std::nullopt);
    } else if (const std::wstring* text = std::get_if<std::wstring>(&expected)) {
        EXPECT_EQ(String(key), *text);
    } else {
        EXPECT_EQ(Int(key), std::nullopt);
        EXPECT_EQ(Bool(key), std::nullopt);
        EXPECT_EQ(String(key), std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingLoaderOptions,
    ::testing::Values(
        // "silent": integer; a bare switch is the user-interface road.
        OptionCase{"SilentBare", L"/silent", "Installer.SilentMode", 0},
        OptionCase{"SilentConsole", L"/silent=1", "Installer.SilentMode", 1},
        OptionCase{"SilentNoConsole", L"-silent=2", "Installer.SilentMode", 2},
        OptionCase{"SilentWord", L"/silent=yes", "Installer.SilentMode", 0},
        OptionCase{"SilentOtherCase", L"/Silent=1", "Installer.SilentMode", std::monostate{}},
        OptionCase{"SilentTwoDashes", L"--silent=1", "Installer.SilentMode", std::monostate{}},
        OptionCase{"SilentFirstValueCounts", L"/silent=2 /silent=1", "Installer.SilentMode", 2},
        // Integer reading.
        OptionCase{"AffId", L"/affid=1595", "Product.AffID", 1595},
        OptionCase{"AffIdDigitsThenText", L"/affid=12abc", "Product.AffID", 12},
        OptionCase{"AffIdEmpty", L"/affid=", "Product.AffID", 0},
        OptionCase{"AffIdLeadingSpaceAndSign", L"\"/affid= \t-42\"", "Product.AffID", -42},
        OptionCase{"AffIdPlus", L"/affid=+7", "Product.AffID", 7},
        OptionCase{"AffIdAboveRange", L"/affid=99999999999", "Product.AffID", INT_MAX},
        OptionCase{"AffIdBelowRange", L"/affid=-99999999999", "Product.AffID", INT_MIN},
        OptionCase{"AffIdQuotedNumber", L"/affid=\\\"15\\\"", "Product.AffID", 15},
        // Bools: false only for "0".
        OptionCase{"FactoryBare", L"/factory", "OEM.FactoryMode", true},
        OptionCase{"FactoryZero", L"/factory=0", "OEM.FactoryMode", false},
        OptionCase{"FactoryFalseWord", L"/factory=false", "OEM.FactoryMode", true},
        OptionCase{"FactoryEmpty", L"/factory=", "OEM.FactoryMode", true},
        OptionCase{"FactoryQuotedZero", L"/factory=\\\"0\\\"", "OEM.FactoryMode", false},
        OptionCase{"Offline", L"/offline", "Installer.OfflineMode", true},
        OptionCase{"Automation", L"-automation=1", "Installer.AutomationMode", true},
        OptionCase{"Migration", L"/migration=0", "Installer.MigrationMode", false},
        OptionCase{"Techbench", L"/techbench", "Installer.TechbenchMode", true},
        OptionCase{"WinS", L"/win_s", "Installer.WinSMode", true},
        OptionCase{"ShowEula", L"/show_eula", "Installer.ShowEULA", true},
        OptionCase{"MsStore", L"/ms_store", "Installer.MsStoreMode", true},
        OptionCase{"UiDirectionRtl", L"/uidirectionrtl", "Installer.DisplayDirectionRtl", true},
        OptionCase{"DesktopShortcut", L"/createdesktopshortcut=0", "Installer.DesktopShortcut", false},
        // Strings.
        OptionCase{"Culture", L"/culture=de-de", "Product.Culture", std::wstring(L"de-de")},
        OptionCase{"CultureQuotesStripped", L"/culture=\\\"de\\\"", "Product.Culture", std::wstring(L"de")},
        OptionCase{"CultureTwoQuotesStay", L"/culture=\\\"\\\"", "Product.Culture", std::wstring(L"\"\"")},
        OptionCase{"CultureQuotedWithSpace", L"\"/culture=en us\"", "Product.Culture", std::wstring(L"en us")},
        OptionCase{"ReleaseName", L"/releasename=spring=2", "Product.ReleaseName", std::wstring(L"spring=2")},
        OptionCase{"UiCultureEmptyCountsAsPresent", L"/uiculture=", "Installer.DisplayCulture", std::wstring()},
        OptionCase{"UiCulture", L"/uiculture=ar-sa", "Installer.DisplayCulture", std::wstring(L"ar-sa")},
        // "wait" is recognised and writes nothing; unknown switches are ignored.
        OptionCase{"Wait", L"/wait", "wait", std::monostate{}},
        OptionCase{"Unknown", L"/unknown=1", "unknown", std::monostate{}}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

TEST_F(SettingLoaderTest, LogsEveryOptionGivenAndEveryDerivedSetting) {
    InstallCore::testing::LoggedSession session;
    ASSERT_EQ(session.StartResult(), 0u);
    Load(L"/ms_store /culture=\\\"de\\\" /unknown=1 /silent=1 /show_eula /wait");
    std::vector<std::string> lines;
    for (const auto& event : session.Events()) {
        EXPECT_EQ(event.level, 6) << event.message;
        lines.push_back(event.message);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Passed in arg: silent, value: 1",
                         "Passed in arg: culture, value: \"de\"",
                         "Passed in arg: show_eula, value: ",
                         "Passed in arg: ms_store, value: ",
                         "Enable UI to show the EULA",
                         "Disable legacy Corvane and 3rd-party AV checks for MS Store installation",
                     }));
}

TEST_F(SettingLoaderTest, ANullCommandLineDoesNothing) {
    SettingLoader::LoadSettingsFromCommandLine(nullptr, settings_);
    EXPECT_EQ(Bool("UI.ShowEULA"), std::nullopt);
    EXPECT_EQ(Int("Installer.SilentMode"), std::nullopt);
}

TEST_F(SettingLoaderTest, TheProgramPathIsNoOption) {
    SettingLoader::LoadSettingsFromCommandLine(L"/silent=2", settings_);
    EXPECT_EQ(Int("Installer.SilentMode"), 2);
}

TEST_F(SettingLoaderTest, CommandLineOverridesTheConfigurationFiles) {
    std::istringstream config("[Installer]\nOfflineMode=true\nSilentMode=0\n");
    ASSERT_TRUE(settings_.AddOverlayFromStream(L"config\\ini\\config.ini", config));
    Load(L"/offline=0 /silent=1");
    EXPECT_FALSE(GetBoolSetting(settings_, "Installer.OfflineMode"));
    EXPECT_EQ(Int("installer.silentmode"), 1);
}

TEST_F(SettingLoaderTest, MsStoreSwitchesTheLegacyChecksOff) {
    Load(L"/ms_store /createdesktopshortcut");
    for (const char* key : {"Installer.ZrtOverinstallDisabled", "Installer.InternalIncompatCheckDisabled",
                            "Installer.ExternalIncompatCheckDisabled"}) {
        EXPECT_EQ(Bool(key), true) << key;
    }
    EXPECT_EQ(Bool("UI.ShowEULA"), std::nullopt);
}

TEST_F(SettingLoaderTest, ShowEulaEnablesTheEulaPage) {
    Load(L"/show_eula=1");
    EXPECT_EQ(Bool("UI.ShowEULA"), true);
    EXPECT_EQ(Bool("Installer.ZrtOverinstallDisabled"), std::nullopt);
}

TEST_F(SettingLoaderTest, DependenciesFollowTheSettingNotTheSwitch) {
    ASSERT_TRUE(settings_.SetBool("Installer.MsStoreMode", true));
    Load(L"");
    EXPECT_EQ(Bool("Installer.InternalIncompatCheckDisabled"), true);
    Load(L"/ms_store=0");
    EXPECT_EQ(Bool("Installer.MsStoreMode"), false);
}

TEST_F(SettingLoaderTest, GetBoolAndStringSettingReadOnlyTheirType) {
    ASSERT_TRUE(settings_.SetInt("Number", 1));
    ASSERT_TRUE(settings_.SetBool("Flag", false));
    ASSERT_TRUE(settings_.SetString("Text", L"value"));
    ASSERT_TRUE(settings_.SetBool("On", true));
    EXPECT_FALSE(GetBoolSetting(settings_, "Number"));
    EXPECT_FALSE(GetBoolSetting(settings_, "Flag"));
    EXPECT_FALSE(GetBoolSetting(settings_, "Missing"));
    EXPECT_FALSE(GetBoolSetting(settings_, "Text"));
    EXPECT_TRUE(GetBoolSetting(settings_, "ON"));
    EXPECT_EQ(GetStringSetting(settings_, "text"), L"value");
    EXPECT_EQ(GetStringSetting(settings_, "Number"), L"");
    EXPECT_EQ(GetStringSetting(settings_, "Missing"), L"");
}

}  // namespace
