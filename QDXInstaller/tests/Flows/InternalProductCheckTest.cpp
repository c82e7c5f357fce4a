/*
 * Checks which of the vendor's own products block an installation and when an installed ZRT can be
 * replaced instead. Fixture prepares the uninstall keys and an archive that holds the JSON product
 * data; a test then plants registry entries and files, builds the check and runs it. The found
 * products, the remembered version and updater path, and the log lines are compared afterwards.
 * Planting has to come before Check is called, since that call does the searching. Two tables
 * cover the ZRT rules and the products proven by registry keys, and the single tests cover how
 * these searches affect each other.
 */
#include "QDXInstaller/src/Flows/InternalProductCheck.h"

#include "QDXInstaller/tests/Flows/ChecksTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using checks_test::Models;
using InstallCore::testing::LoggedSession;
using InstallCore::testing::TestArchive;
using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const wchar_t* kData = L"config\\json\\our_incompat_products.json";
constexpr const wchar_t* kVersionKey = L"SOFTWARE\\Corvane\\HVC\\AppInfo\\Substitute\\QueryParams";
constexpr const wchar_t* kZrtKey = L"SOFTWARE\\Corvane\\HVC";

// Carries one entry for each of the two searches. The raw string leaves the doubled backslashes to
// JSON, which turns them into single ones in the registry path.
const char* const kShippedShape = R"({
  "products_by_windows_uninstall_key": ["Corvane Workplace Agent"],
  "products_by_registry_key_presence": [
    {"internal_name": "corvane_business_suite", "default_name": "Corvane Business Suite",
     "registry_keys": ["SOFTWARE\\Corvane\\BusinessSuite", "SOFTWARE\\Corvane\\ManagedEndpoint"]}
  ]
})";

// Returns the keys in the order the container yields them, which matters to a caller that compares
// with ElementsAre.
std::vector<std::wstring> FoundKeys(const Installer::InternalProductCheck& check) {
    std::vector<std::wstring> keys;
    for (const auto& [key, app] : check.GetFoundProducts()) keys.push_back(key);
    return keys;
}

// The older product: its uninstall entry, its version and its updater in a folder under the root.
struct Zrt {
    // nullopt writes no version at all, while an empty string writes a value that is empty; the
    // table below has a case for each.
    std::optional<std::wstring> version = L"16.8";
    bool updater = true;
};

// Returns the path where the updater belongs even when zrt.updater is false and no file is made
// there. The agent folder is created and registered in either case, so the missing file is then
// the only difference.
fs::path InstallZrt(const fs::path& root, const Zrt& zrt) {
    checks_test::RegisterProgram(L"HVC", L"ZRT Antivirus", platform::KEY_WOW64_32KEY, L"zrt-uninstall.exe");
    if (zrt.version) checks_test::WriteString(kVersionKey, L"version", *zrt.version);
    const fs::path agent = root / "opt/zrt/agent";
    fs::create_directories(agent);
    checks_test::WriteString(kZrtKey, L"Agent Dir", agent.wstring());
    // The temporary stream is destroyed at the end of the statement, so the file is closed and on
    // disk before the check looks for it.
    if (zrt.updater) std::ofstream(agent / "cvupdate.exe") << "updater";
    return agent / "cvupdate.exe";
}

// Members are built before the constructor body runs, so the log session already exists when the
// uninstall keys are created. It's declared before models and therefore also outlives them.
class Fixture {
public:
    explicit Fixture(const std::string& data = kShippedShape) {
        checks_test::CreateUninstallKeys();
        TestArchive archive;
        archive.Add(L"unrelated.txt", "x");
        // Empty data leaves the product file out of the archive, while the unrelated entry keeps
        // the archive itself from being empty.
        if (!data.empty()) archive.Add(kData, data);
        models.Attach(archive);
    }
    LoggedSession session;
    Models models;
};

// `passes` is the expected result of both Check and IsZrtOverinstall, because with ZRT installed
// the check passes only as an over-install. `message` is the start of a line that must be logged;
// null asks for none.
struct ZrtCase {
    const char* name;
    Zrt zrt;
    bool overinstallDisabled;
    bool passes;
    const char* message;
};

class ZrtOverinstall : public ::testing::TestWithParam<ZrtCase> {};

TEST_P(ZrtOverinstall, BlocksUnlessReplaceable) {
    const ZrtCase& c = GetParam();
    Fixture fixture;
    const fs::path updater = InstallZrt(fixture.session.Root().Path(), c.zrt);
    if (c.overinstallDisabled) fixture.models.settings.SetBool("Installer.ZrtOverinstallDisabled", true);
    Installer::InternalProductCheck check(fixture.models.resources, fixture.models.settings);
    EXPECT_EQ(check.Check(), c.passes);
    EXPECT_EQ(check.IsZrtOverinstall(), c.passes);
    if (c.passes) {
        EXPECT_TRUE(check.GetFoundProducts().empty());
        // Reading the optional is valid here because the cases that pass all have a version.
        EXPECT_EQ(check.GetHvcVersion(), *c.zrt.version);
        // The expected text is the agent folder as it was registered, one backslash and the file
        // name. That differs from the path InstallZrt returns where the host's separator is a
        // slash, so the strings are joined by hand.
        EXPECT_EQ(check.GetZrtUpdaterPath(), updater.parent_path().wstring() + L"\\cvupdate.exe");
    } else {
        // Found products are keyed by the display name in lower case, while displayName keeps the
        // original spelling.
        ASSERT_TRUE(check.GetFoundProducts().contains(L"zrt antivirus"));
        EXPECT_EQ(check.GetFoundProducts().at(L"zrt antivirus").displayName, L"ZRT Antivirus");
        EXPECT_EQ(check.GetFoundProducts().at(L"zrt antivirus").uninstallString, L"zrt-uninstall.exe");
    }
    if (c.message != nullptr) {
        EXPECT_THAT(fixture.session.Messages(), Contains(StartsWith(c.message)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZrtOverinstall,
    ::testing::Values(ZrtCase{"Version16_8", {}, false, true, "HVC version: 16.8"},
                      ZrtCase{"Version16_10", {L"16.10", true}, false, true, nullptr},
                      ZrtCase{"Version17", {L"17.0.1234", true}, false, true, nullptr},
                      ZrtCase{"Version16_7", {L"16.7", true}, false, false, "Older ZRT not uninstallable"},
                      ZrtCase{"OnePart", {L"16", true}, false, false, "HVC version: 16"},
                      ZrtCase{"EmptyVersion", {L"", true}, false, false, nullptr},
                      ZrtCase{"NoDigits", {L"x.9", true}, false, false, "Older ZRT not uninstallable"},
                      ZrtCase{"NoVersionKey", {std::nullopt, true}, false, false, "Couldn't open HVC registry key"},
                      ZrtCase{"NoUpdater", {L"16.8", false}, false, false, "File doesn't exist: "},
                      ZrtCase{"OverinstallDisabled", {L"17.0", true}, true, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The version is good enough and only the updater file is missing. The check blocks, yet both
// getters still return what was read on the way, so a filled version or path doesn't mean that an
// over-install is possible.
TEST(InternalProductCheck, TextsKeepWhatWasReadWhenZrtBlocks) {
    Fixture fixture;
    const fs::path updater = InstallZrt(fixture.session.Root().Path(), Zrt{L"16.8", false});
    Installer::InternalProductCheck check(fixture.models.resources, fixture.models.settings);
    EXPECT_FALSE(check.Check());
    EXPECT_FALSE(check.IsZrtOverinstall());
    EXPECT_EQ(check.GetHvcVersion(), L"16.8");
    EXPECT_EQ(check.GetZrtUpdaterPath(), updater.parent_path().wstring() + L"\\cvupdate.exe");
}

// Passing doesn't imply an over-install: with no ZRT entry the check passes while IsZrtOverinstall
// stays false, so callers have to ask for both.
TEST(InternalProductCheck, NoZrtInstalledPasses) {
    Fixture fixture;
    Installer::InternalProductCheck check(fixture.models.resources, fixture.models.settings);
    EXPECT_TRUE(check.Check());
    EXPECT_FALSE(check.IsZrtOverinstall());
    EXPECT_TRUE(check.GetHvcVersion().empty());
}

// Plants one match for each list search besides a ZRT that is too old. Finding ZRT alone shows
// that the setting turns off both list searches but not the ZRT examination.
TEST(InternalProductCheck, ListSearchesDisabledStillExaminesZrt) {
    Fixture fixture;
    checks_test::VerboseLogging verbose;
    InstallZrt(fixture.session.Root().Path(), Zrt{L"16.7", true});
    checks_test::RegisterProgram(L"Corvane Workplace Agent", L"Corvane Workplace Agent");
    checks_test::CreateKey(L"SOFTWARE\\Corvane\\BusinessSuite");
    fixture.models.settings.SetBool("Installer.InternalIncompatCheckDisabled", true);
    Installer::InternalProductCheck check(fixture.models.resources, fixture.models.settings);
    EXPECT_FALSE(check.Check());
    EXPECT_THAT(FoundKeys(check), ::testing::ElementsAre(L"zrt antivirus"));
    EXPECT_THAT(fixture.session.Messages(), Contains("Number of incompatible products found: 1"));
}

// ZRT 16.7 would block if it were examined, so the pass shows that missing product data ends the
// check before ZRT is looked at.
TEST(InternalProductCheck, WithoutDataNothingIsExamined) {
    Fixture fixture("");
    InstallZrt(fixture.session.Root().Path(), Zrt{L"16.7", true});
    Installer::InternalProductCheck check(fixture.models.resources, fixture.models.settings);
    EXPECT_TRUE(check.Check());
    EXPECT_FALSE(check.IsZrtOverinstall());
    EXPECT_THAT(fixture.session.Messages(), Contains("Data for internally incompatible products isn't defined"));
}

// The array is cut off after its opening bracket. Broken data has the same effect as missing data:
// the old ZRT isn't examined, the check passes, and only the logged line differs.
TEST(InternalProductCheck, UnparsableDataExaminesNothing) {
    Fixture fixture("{\"products_by_windows_uninstall_key\": [");
    InstallZrt(fixture.session.Root().Path(), Zrt{L"16.7", true});
    Installer::InternalProductCheck check(fixture.models.resources, fixture.models.settings);
    EXPECT_TRUE(check.Check());
    EXPECT_THAT(fixture.session.Messages(),
                Contains("Failed to parse config\\json\\our_incompat_products.json"));
}

// The entry is registered under the listed name but displays an extra " 5". It's still found, and
// its key in the results comes from the display name in lower case, not from the name in the list.
TEST(InternalProductCheck, UninstallEntryListedByName) {
    Fixture fixture;
    checks_test::RegisterProgram(L"Corvane Workplace Agent", L"Corvane Workplace Agent 5", platform::KEY_WOW64_64KEY,
                                 L"agent-remove.exe");
    Installer::InternalProductCheck check(fixture.models.resources, fixture.models.settings);
    EXPECT_FALSE(check.Check());
    ASSERT_TRUE(check.GetFoundProducts().contains(L"corvane workplace agent 5"));
    EXPECT_EQ(check.GetFoundProducts().at(L"corvane workplace agent 5").uninstallString, L"agent-remove.exe");
}

// Each pair in `keys` is a registry path and the 32-bit or 64-bit view in which to create it. An
// empty `found` also means that the check must pass.
struct RegistryCase {
    const char* name;
    std::string data;
    std::vector<std::pair<std::wstring, platform::REGSAM>> keys;
    std::vector<std::pair<std::wstring, std::wstring>> found;  // internal name -> default name
    const char* message;
};

class RegistryKeyProducts : public ::testing::TestWithParam<RegistryCase> {};

TEST_P(RegistryKeyProducts, AnyKeyProvesTheProduct) {
    const RegistryCase& c = GetParam();
    Fixture fixture(c.data);
    for (const auto& [key, view] : c.keys) checks_test::CreateKey(key, view);
    Installer::InternalProductCheck check(fixture.models.resources, fixture.models.settings);
    EXPECT_EQ(check.Check(), c.found.empty());
    // With equal sizes, finding each expected name below also rules out additional products. The
    // assertion stops the test before at() could be called for a missing one.
    ASSERT_EQ(check.GetFoundProducts().size(), c.found.size());
    for (const auto& [internal, shown] : c.found) {
        ASSERT_TRUE(check.GetFoundProducts().contains(internal));
        EXPECT_EQ(check.GetFoundProducts().at(internal).displayName, shown);
        // A product proven only by a registry key has no uninstall entry to take a command from,
        // so its uninstall string is empty.
        EXPECT_EQ(check.GetFoundProducts().at(internal).uninstallString, L"");
    }
    if (c.message != nullptr) {
        EXPECT_THAT(fixture.session.Messages(), Contains(StartsWith(c.message)));
    }
}

// The uninstall list is empty, so a find can only come from the key search. Two keys for one
// product let the cases create either of them alone.
const char* const kTwoKeys = R"({"products_by_windows_uninstall_key": [],
  "products_by_registry_key_presence": [
    {"internal_name": "suite", "default_name": "Business Suite", "registry_keys": ["SOFTWARE\\Corvane\\One", "SOFTWARE\\Corvane\\Two"]}]})";

// One existing key in either view is enough, and the log names the key that proved the product. An
// element without a default name or without keys is skipped, and the search goes on: "a" is
// dropped but "b" after it is found. When two elements share an internal name, the first one's
// default name stays. An element that isn't an object makes the list count as missing, so nothing
// is found although the key exists. A missing uninstall list is logged and the check still passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryKeyProducts,
    ::testing::Values(
        RegistryCase{"NoKey", kTwoKeys, {}, {}, nullptr},
        RegistryCase{"SecondKeyOnlyIn64BitView",
                     kTwoKeys,
                     {{L"SOFTWARE\\Corvane\\Two", platform::KEY_WOW64_64KEY}},
                     {{L"suite", L"Business Suite"}},
                     "Found incompatible product. ID: suite, name: Business Suite, registry key: SOFTWARE\\Corvane\\Two"},
        RegistryCase{"FirstKeyOnlyIn32BitView",
                     kTwoKeys,
                     {{L"SOFTWARE\\Corvane\\One", platform::KEY_WOW64_32KEY}},
                     {{L"suite", L"Business Suite"}},
                     "Found incompatible product. ID: suite, name: Business Suite, registry key: SOFTWARE\\Corvane\\One"},
        RegistryCase{"MissingDefaultNameSkipped",
                     R"({"products_by_windows_uninstall_key": [], "products_by_registry_key_presence": [
                         {"internal_name": "a", "registry_keys": ["SOFTWARE\\Corvane\\One"]},
                         {"internal_name": "b", "default_name": "B", "registry_keys": ["SOFTWARE\\Corvane\\One"]}]})",
                     {{L"SOFTWARE\\Corvane\\One", platform::KEY_WOW64_64KEY}},
                     {{L"b", L"B"}},
                     "Ignore incompatible product info due to missing of internal or default name: {"},
        RegistryCase{"MissingKeysSkipped",
                     R"({"products_by_windows_uninstall_key": [], "products_by_registry_key_presence": [
                         {"internal_name": "a", "default_name": "A"}]})",
                     {{L"SOFTWARE\\Corvane\\One", platform::KEY_WOW64_64KEY}},
                     {},
                     "Ignore incompatible product info due to undefined registry keys: {"},
        RegistryCase{"SameInternalNameKeepsFirst",
                     R"({"products_by_windows_uninstall_key": [], "products_by_registry_key_presence": [
                         {"internal_name": "a", "default_name": "First", "registry_keys": ["SOFTWARE\\Corvane\\One"]},
                         {"internal_name": "a", "default_name": "Second", "registry_keys": ["SOFTWARE\\Corvane\\One"]}]})",
                     {{L"SOFTWARE\\Corvane\\One", platform::KEY_WOW64_64KEY}},
                     {{L"a", L"First"}},
                     nullptr},
        RegistryCase{"NonObjectElement",
                     R"({"products_by_windows_uninstall_key": [], "products_by_registry_key_presence": [
                         "SOFTWARE\\Corvane\\One"]})",
                     {{L"SOFTWARE\\Corvane\\One", platform::KEY_WOW64_64KEY}},
                     {},
                     "Failed to get internally incompat products. Missing JSON node: products_by_registry_key_presence"},
        RegistryCase{"MissingUninstallNames",
                     R"({"products_by_registry_key_presence": []})",
                     {},
                     {},
                     "Failed to get uninstall key names. Missing JSON node: products_by_windows_uninstall_key"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
