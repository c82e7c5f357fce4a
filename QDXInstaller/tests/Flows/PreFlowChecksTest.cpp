/*
 * Tests the small decisions made before the install flow starts: whether the system can show the
 * UI, whether the product may already be there, whether a desktop shortcut is wanted, and how the
 * names of incompatible products are joined for display. The first two run in a logged session,
 * with system facts or registry values put in place before the call, and compare both the answer
 * and the log. The shortcut tests work on a settings object, filled directly or from a command
 * line. The join tests pass JSON text in and compare the resulting string.
 */
#include "QDXInstaller/src/Flows/PreFlowChecks.h"

#include "QDXInstaller/src/Flows/SettingLoader.h"
#include "QDXInstaller/tests/Flows/ChecksTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace pre_flow_checks_test {
namespace {

using checks_test::Models;
using InstallCore::testing::LoggedSession;
using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const wchar_t* kProductKey = L"Software\\Corvane\\QDX";

struct KernelCase {
    const char* name;
    std::uint32_t major, minor, build;
    bool supported;
};

class UIPresentationKernel : public ::testing::TestWithParam<KernelCase> {};

// The version is compared part by part, and a later part counts only when the earlier ones are
// equal. So 10.1.0 is enough although its build is 0, and 9.9.99999 is not although its build is
// far above 17134.
TEST_P(UIPresentationKernel, NeedsAtLeast10_0_17134) {
    const KernelCase& c = GetParam();
    LoggedSession session;
    // The facts have to be set before the call below, which takes the version it judges and logs
    // from them.
    checks_test::SetFacts(platform::ProcessorArchitecture::X64, platform::ProductType::Workstation, c.major, c.minor,
                          c.build);
    EXPECT_EQ(Installer::IsUIPresentationSupported(), c.supported);
    const std::string current =
        std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.build);
    const auto messages = session.Messages();
    // Logged whatever the outcome, and in another form than the refusal: build 17133 appears here
    // as "10.0 (Build: 17133)" and there as "10.0.17133".
    EXPECT_THAT(messages, Contains("OS platform version: " + std::to_string(c.major) + "." + std::to_string(c.minor) +
                                   " (Build: " + std::to_string(c.build) + ")"));
    const std::string refusal =
        "Minimum OS kernel version for UI presentation not met. Required: 10.0.17134, current: " + current;
    if (c.supported) {
        // The refusal is matched as a whole message, so a supported version must not produce it,
        // and an unsupported one must name the required and the current version exactly.
        EXPECT_THAT(messages, Not(Contains(refusal)));
    } else {
        EXPECT_THAT(messages, Contains(refusal));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UIPresentationKernel,
                         ::testing::Values(KernelCase{"Build17133", 10, 0, 17133, false},
                                           KernelCase{"Build17134", 10, 0, 17134, true},
                                           KernelCase{"Build19045", 10, 0, 19045, true},
                                           KernelCase{"Minor1", 10, 1, 0, true},
                                           KernelCase{"Major11", 11, 0, 0, true},
                                           KernelCase{"Windows8_1", 6, 3, 9600, false},
                                           KernelCase{"Major9HighBuild", 9, 9, 99999, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct OverinstallCase {
    const char* name;
    std::function<void(const std::filesystem::path& root)> arrange;
    // True means that an earlier installation may be present. This is the opposite sense to
    // OverInstallCheck, which returns true when the product counts as not installed.
    bool expected;
    const char* message;
};

class PotentialOverinstall : public ::testing::TestWithParam<OverinstallCase> {};

// The answer rests on the registry alone: it is true as soon as the 64-bit view holds a non-empty
// text value, and each way of falling short of that has its own row.
TEST_P(PotentialOverinstall, ReadsInstallPathOfTheProductKey) {
    LoggedSession session;
    GetParam().arrange(session.Root().Path());
    EXPECT_EQ(Installer::PotentialQdxOverinstall(), GetParam().expected);
    const auto messages = session.Messages();
    EXPECT_THAT(messages, Contains("Enter PotentialQdxOverinstall()"));
    EXPECT_THAT(messages, Contains(StartsWith(GetParam().message)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PotentialOverinstall,
    ::testing::Values(
        OverinstallCase{"NoProductKey", [](const auto&) {}, false,
                        "Product registry key unavailable. Assume product isn't installed"},
        OverinstallCase{"NoValue", [](const auto&) { checks_test::CreateKey(kProductKey); }, false,
                        "QDX install path isn't available. Assume product isn't installed"},
        OverinstallCase{"EmptyValue",
                        [](const auto&) { checks_test::WriteString(kProductKey, L"install_path", L""); }, false,
                        "QDX install path isn't available. Assume product isn't installed"},
        OverinstallCase{"ValueOfAnotherType",
                        [](const auto&) {
                            // The value exists under the right name, but as a DWORD holding 1. A
                            // type other than text is treated like a missing value, not converted.
                            registry_test::WriteRaw(kProductKey, L"install_path", platform::REG_DWORD, {1, 0, 0, 0});
                        },
                        false, "QDX install path isn't available. Assume product isn't installed"},
        OverinstallCase{"OnlyIn32BitView",
                        [](const auto&) {
                            // The message differs from the NoValue row because in the 64-bit view
                            // the key itself is absent, not just the value.
                            checks_test::WriteString(kProductKey, L"install_path", L"/opt/qdx",
                                                     platform::KEY_WOW64_32KEY);
                        },
                        false, "Product registry key unavailable. Assume product isn't installed"},
        // The folder is not looked at here: a recorded path is enough.
        OverinstallCase{"FolderGone",
                        [](const std::filesystem::path& root) {
                            // Nothing creates opt/gone on disk, yet the result is true.
                            // OverInstallCheck passes for a missing folder, so the two functions
                            // disagree here on purpose of the rows: this one reports a
                            // possibility, that one looks at the disk.
                            checks_test::WriteString(kProductKey, L"install_path",
                                                     (root / "opt/gone").wstring());
                        },
                        true, "QDX install path exits: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PotentialOverinstallLog, NamesThePath) {
    LoggedSession session;
    const std::wstring path = (session.Root().Path() / "opt/qdx").wstring();
    checks_test::WriteString(kProductKey, L"install_path", path);
    EXPECT_TRUE(Installer::PotentialQdxOverinstall());
    // Compared as a whole message, unlike the prefixes in the table, so the full path has to be
    // there with nothing after it.
    EXPECT_THAT(session.Messages(), Contains("QDX install path exits: " + (session.Root().Path() / "opt/qdx").string()));
}

struct ShortcutCase {
    const char* name;
    std::function<void(InstallCore::SettingManager&)> arrange;
    bool expected;
};

class DesktopShortcut : public ::testing::TestWithParam<ShortcutCase> {};

TEST_P(DesktopShortcut, TextFirstThenBool) {
    // Declared before the models, so it is destroyed after them and the test root is in place for
    // their whole life.
    platform::testing::TestMachineRoot root;
    Models models;
    GetParam().arrange(models.settings);
    EXPECT_EQ(Installer::IsDesktopShortcutEnabled(models.settings), GetParam().expected);
}

// Each row stores the setting as text, as a bool, or not at all. Text enables the shortcut only
// when it is exactly "true": "True" and "1" both count as off, and so does an absent setting.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopShortcut,
    ::testing::Values(
        ShortcutCase{"Absent", [](auto&) {}, false},
        ShortcutCase{"TextTrue", [](auto& s) { s.SetString("Installer.DesktopShortcut", L"true"); }, true},
        ShortcutCase{"TextFalse", [](auto& s) { s.SetString("Installer.DesktopShortcut", L"false"); }, false},
        ShortcutCase{"TextCapitalTrue", [](auto& s) { s.SetString("Installer.DesktopShortcut", L"True"); }, false},
        ShortcutCase{"TextOne", [](auto& s) { s.SetString("Installer.DesktopShortcut", L"1"); }, false},
        ShortcutCase{"BoolTrue", [](auto& s) { s.SetBool("Installer.DesktopShortcut", true); }, true},
        ShortcutCase{"BoolFalse", [](auto& s) { s.SetBool("Installer.DesktopShortcut", false); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DesktopShortcutOption, CommandLineSwitchCounts) {
    platform::testing::TestMachineRoot root;
    Models models;
    // The switch has to travel through the loader into the same setting that the query reads; the
    // test fails if the two ever use different names or forms.
    Installer::SettingLoader::LoadSettingsFromCommandLine(L"install.exe /createdesktopshortcut", models.settings);
    EXPECT_TRUE(Installer::IsDesktopShortcutEnabled(models.settings));
}

struct JoinCase {
    const char* name;
    const wchar_t* payload;
    const wchar_t* expected;
};

class JoinProductNames : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinProductNames, JoinsWithCommas) {
    EXPECT_EQ(Installer::JoinIncompatibleProductNames(GetParam().payload), GetParam().expected);
}

// The results match a rule where a comma is added only once some text has been gathered. For "A",
// "", "B" that gives "A", then "A,", then "A,,B"; for "", "B" the text is still empty when B
// arrives, so no comma leads. A missing member, entries that are not strings and text that cannot
// be parsed all give an empty result instead of an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinProductNames,
    ::testing::Values(JoinCase{"TwoNames", LR"({"incompatible_products":["A","B"]})", L"A,B"},
                      JoinCase{"EmptyInTheMiddle", LR"({"incompatible_products":["A","","B"]})", L"A,,B"},
                      JoinCase{"EmptyFirst", LR"({"incompatible_products":["","B"]})", L"B"},
                      JoinCase{"OneName", LR"({"incompatible_products":["Example Antivirus"]})",
                               L"Example Antivirus"},
                      JoinCase{"EmptyArray", LR"({"incompatible_products":[]})", L""},
                      JoinCase{"NoMember", LR"({"error":3})", L""},
                      JoinCase{"NotStrings", LR"({"incompatible_products":[1,2]})", L""},
                      JoinCase{"Unparsable", L"{\"incompatible_products\":[\"A\"", L""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pre_flow_checks_test
