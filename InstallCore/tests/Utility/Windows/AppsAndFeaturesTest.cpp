#include "InstallCore/src/Utility/Windows/AppsAndFeatures.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "InstallCore/tests/Utility/Registry/RegistryTestSupport.h"
#include "platform/machinefacts/MachineFacts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using InstallCore::AppsAndFeatures;
using InstallCore::InstalledApps;

std::vector<std::uint8_t> Utf16(const std::wstring& text) {
    std::vector<std::uint8_t> bytes;
    for (wchar_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xff));
        bytes.push_back(static_cast<std::uint8_t>((c >> 8) & 0xff));
    }
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

struct Program {
    std::wstring subkey;
    std::optional<std::wstring> displayName;
    std::wstring uninstall;
    std::optional<std::wstring> releaseType;
    std::optional<std::vector<std::uint8_t>> systemComponentDword;
    std::optional<std::wstring> systemComponentText;
};

void Register(const Program& p, platform::REGSAM view) {
    const std::wstring path = std::wstring(AppsAndFeatures::kUninstallKey) + L"\\" + p.subkey;
    registry_test::WriteRaw(path.c_str(), L"UninstallString", platform::REG_SZ, Utf16(p.uninstall), view);
    if (p.displayName) registry_test::WriteRaw(path.c_str(), L"DisplayName", platform::REG_SZ, Utf16(*p.displayName), view);
    if (p.releaseType) registry_test::WriteRaw(path.c_str(), L"ReleaseType", platform::REG_SZ, Utf16(*p.releaseType), view);
    if (p.systemComponentDword) {
        registry_test::WriteRaw(path.c_str(), L"SystemComponent", platform::REG_DWORD, *p.systemComponentDword, view);
    }
    if (p.systemComponentText) {
        registry_test::WriteRaw(path.c_str(), L"SystemComponent", platform::REG_SZ, Utf16(*p.systemComponentText), view);
    }
}

const std::vector<std::uint8_t> kOne = {1, 0, 0, 0};
const std::vector<std::uint8_t> kZero = {0, 0, 0, 0};

struct FilterCase {
    const char* name;
    Program program;
    bool listed;
};

class ReadUninstallKeyFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(ReadUninstallKeyFilter, KeepsOrLeavesOut) {
    platform::testing::TestMachineRoot root;
    Register(GetParam().program, platform::KEY_WOW64_64KEY);
    Register(Program{L"Anchor", L"Anchor App", L"anchor.exe /x", {}, {}, {}}, platform::KEY_WOW64_64KEY);
    InstalledApps apps;
    EXPECT_TRUE(AppsAndFeatures().ReadUninstallKey(apps, true));
    ASSERT_TRUE(apps.contains(L"anchor app"));  // the enumeration went on
    EXPECT_EQ(apps.at(L"anchor app").uninstallString, L"anchor.exe /x");
    EXPECT_EQ(apps.size(), GetParam().listed ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadUninstallKeyFilter,
    ::testing::Values(
        FilterCase{"Plain", {L"A", L"Some Tool", L"u.exe", {}, {}, {}}, true},
        FilterCase{"SystemComponentDword", {L"A", L"Some Tool", L"u.exe", {}, kOne, {}}, false},
        FilterCase{"SystemComponentZero", {L"A", L"Some Tool", L"u.exe", {}, kZero, {}}, true},
        FilterCase{"SystemComponentAsText", {L"A", L"Some Tool", L"u.exe", {}, {}, L"1"}, true},
        FilterCase{"SecurityUpdate", {L"A", L"Some Tool", L"u.exe", L"Security Update", {}, {}}, false},
        FilterCase{"ServicePackAnyCase", {L"A", L"Some Tool", L"u.exe", L"SERVICE PACK", {}, {}}, false},
        FilterCase{"Hotfix", {L"A", L"Some Tool", L"u.exe", L"hotFix", {}, {}}, false},
        FilterCase{"OtherReleaseType", {L"A", L"Some Tool", L"u.exe", L"Release", {}, {}}, true},
        FilterCase{"NoDisplayName", {L"A", std::nullopt, L"u.exe", {}, {}, {}}, false}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST(AppsAndFeaturesTest, MissingDisplayNameIsLogged) {
    InstallCore::testing::ThresholdGuard thresholds;
    InstallCore::testing::LoggedSession session;
    ASSERT_EQ(session.StartResult(), platform::ERROR_SUCCESS);
    log_enable_verbose();
    Register(Program{L"Nameless", std::nullopt, L"u.exe", {}, {}, {}}, platform::KEY_WOW64_64KEY);
    InstalledApps apps;
    EXPECT_TRUE(AppsAndFeatures().ReadUninstallKey(apps, true));
    const auto messages = session.Messages();
    const std::string expected =
        "DisplayName isn't defined for SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Nameless";
    EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end());
}

TEST(AppsAndFeaturesTest, NamesDifferingInCaseGiveTheFirstEntry) {
    platform::testing::TestMachineRoot root;
    Register(Program{L"A1", L"Some Tool", L"first.exe", {}, {}, {}}, platform::KEY_WOW64_64KEY);
    Register(Program{L"B2", L"SOME TOOL", L"second.exe", {}, {}, {}}, platform::KEY_WOW64_64KEY);
    InstalledApps apps;
    EXPECT_TRUE(AppsAndFeatures().ReadUninstallKey(apps, true));
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps.at(L"some tool").displayName, L"Some Tool");
    EXPECT_EQ(apps.at(L"some tool").uninstallString, L"first.exe");
}

struct ViewCase {
    const char* name;
    platform::ProcessorArchitecture architecture;
    platform::REGSAM registeredIn;
    bool found;
};

class AllViews : public ::testing::TestWithParam<ViewCase> {};

TEST_P(AllViews, ReadsTheViewsTheMachineHas) {
    platform::testing::TestMachineRoot root;
    platform::MachineFacts facts;
    facts.architecture = GetParam().architecture;
    ASSERT_EQ(platform::SetMachineFacts(facts), platform::ERROR_SUCCESS);
    Register(Program{L"Only", L"Only Here", L"u.exe", {}, {}, {}}, GetParam().registeredIn);
    // Both views exist, so neither read fails for a missing key.
    const platform::REGSAM other =
        GetParam().registeredIn == platform::KEY_WOW64_64KEY ? platform::KEY_WOW64_32KEY : platform::KEY_WOW64_64KEY;
    Register(Program{L"Other", L"Other View", L"o.exe", {}, {}, {}}, other);

    InstalledApps all;
    AppsAndFeatures apps;
    apps.ReadAllUninstallKeys(all);
    EXPECT_EQ(all.contains(L"only here"), GetParam().found);

    InstalledApps found;
    EXPECT_EQ(apps.FindAppsInAllViews({L"", L"Missing", L"Only"}, found), GetParam().found);
    EXPECT_EQ(found.contains(L"only here"), GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllViews,
    ::testing::Values(
        ViewCase{"X64Only64BitView", platform::ProcessorArchitecture::X64, platform::KEY_WOW64_64KEY, true},
        ViewCase{"X64Only32BitView", platform::ProcessorArchitecture::X64, platform::KEY_WOW64_32KEY, true},
        ViewCase{"X86Only32BitView", platform::ProcessorArchitecture::X86, platform::KEY_WOW64_32KEY, true},
        ViewCase{"X86Ignores64BitView", platform::ProcessorArchitecture::X86, platform::KEY_WOW64_64KEY, false}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.name); });

TEST(AppsAndFeaturesTest, FindAppsCountsALeftOutProgramAsFound) {
    platform::testing::TestMachineRoot root;
    Register(Program{L"Sys", L"System Part", L"u.exe", {}, kOne, {}}, platform::KEY_WOW64_64KEY);
    InstalledApps apps;
    EXPECT_TRUE(AppsAndFeatures().FindApps({L"Sys"}, apps, true));
    EXPECT_TRUE(apps.empty());
    EXPECT_FALSE(AppsAndFeatures().FindApps({L"Nope", L""}, apps, true));
}

TEST(AppsAndFeaturesTest, MissingUninstallKeyFails) {
    platform::testing::TestMachineRoot root;
    InstalledApps apps;
    EXPECT_FALSE(AppsAndFeatures().ReadUninstallKey(apps, true));
    EXPECT_FALSE(AppsAndFeatures().FindApps({L"Any"}, apps, false));
}

}  // namespace
