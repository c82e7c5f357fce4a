#include "InstallCore/src/AppxInstaller/AutoSideloadingEnabler.h"
#include "InstallCore/src/AppxInstaller/PackageManagerWrapper.h"
#include "InstallCore/src/AppxInstaller/ProvisionerSetting.h"
#include "InstallCore/tests/AppxInstaller/AppxTestSupport.h"
#include "InstallCore/tests/InstallEngine/InstallEngineTestSupport.h"
#include "platform/appx/PackageStore.h"

#include <gtest/gtest.h>

namespace appx_scripts_test {
namespace {

using InstallCore::testing::AppxTestPackages;
using InstallCore::testing::Wide;
namespace appx = platform::appx;

// Instruction scripts that install, update and remove a signed bundle through INSTALL_APPX, and provision it
// through the real provisioner, against the real package store of the test's machine root.
class AppxScriptsTest : public InstallCore::testing::InstallEngineTest {
protected:
    // The base SetUp has to run first because everything after it writes below Root(). The shared
    // packages are copied rather than used in place, so a test works on its own folders and the
    // once-made set stays unchanged for the others.
    void SetUp() override {
        InstallEngineTest::SetUp();
        ASSERT_TRUE(packages_.ready);
        packages_.files.TrustBuildRoot();
        for (const char* version : {"1.0.0.0", "2.0.0.0"}) {
            const std::string name = std::string("app-") + version + ".msixbundle";
            std::filesystem::create_directories(Root() / "drop" / version);
            std::filesystem::copy_file(packages_.Path(name), Root() / "drop" / version / name);
        }
        std::filesystem::create_directories(Root() / "deps");
        std::filesystem::copy_file(packages_.Path("runtime.appx"), Root() / "deps/runtime.appx");
    }

    std::string Command(const std::string& attributes) { return "<INSTALL_APPX " + attributes + "/>"; }
    std::string Drop(const std::string& version) const { return (Root() / "drop" / version).string(); }
    std::string Deps() const { return (Root() / "deps").string(); }

    // Opens a new store on each call with the options the wrapper uses, so a check reads what the
    // commands left behind and not a view taken before they ran.
    appx::PackageStore Store() const { return appx::PackageStore(InstallCore::PackageManagerWrapper::StoreOptions()); }
    std::vector<std::string> Bundles() const {
        std::vector<std::string> names;
        for (const auto& record : Store().FindPackages(AppxTestPackages::kName, "", appx::kPackageTypeBundle)) {
            names.push_back(record.identity.FullName());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string Family() const { return platform::WideToUtf8(AppxTestPackages::Family()); }
    std::string Bundle(const std::string& version) const {
        return platform::WideToUtf8(AppxTestPackages::BundleFullName(version));
    }
    // The folder belongs to the application package inside the bundle, not to the bundle itself.
    // Its identity therefore carries the machine architecture, while the bundle's name is built
    // with the resource id "~". The version must parse, since the optional is dereferenced
    // unchecked.
    std::filesystem::path PackageFolder(const std::string& version) const {
        appx::PackageIdentity identity;
        identity.name = AppxTestPackages::kName;
        identity.publisher = platform::testing::AppxFixtures::kPublisher;
        identity.version = *appx::ParsePackageVersion(version);
        identity.architecture = AppxTestPackages::Arch();
        return Root() / "opt/apps" / identity.FullName();
    }

    AppxTestPackages& packages_ = AppxTestPackages::Get();
};

TEST_F(AppxScriptsTest, InstallUpdateAndRemoveABundleWithItsDependencies) {
    // The install names its package by wildcard, while the update below gives the exact file name,
    // so both forms of PackageUri are exercised.
    ASSERT_TRUE(RunCommands(Command("Action=\"install\" PackageUri=\"" + Drop("1.0.0.0") +
                                    "/*.msixbundle\" PackageDependencyUri=\"" + Deps() + "\"")));
    EXPECT_EQ(notify_->packages, std::vector<std::wstring>{AppxTestPackages::Family()});
    EXPECT_TRUE(notify_->errors.empty());
    EXPECT_EQ(Bundles(), std::vector<std::string>{Bundle("1.0.0.0")});
    EXPECT_TRUE(std::filesystem::is_regular_file(PackageFolder("1.0.0.0") / "bin/payload.dat"));
    // An ordinary install both provisions the family and adds the bundle for a user. The
    // system-preparation test differs in exactly this point: it expects provisioning with no
    // users.
    EXPECT_EQ(Store().ProvisionedFullName(Family()), Bundle("1.0.0.0"));
    const auto users = Store().FindUsers(Bundle("1.0.0.0"));
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].userSecurityId, Store().UserSid());
    // The script never names the runtime. It reaches the store only because the dependency folder
    // holds its package.
    EXPECT_EQ(Store().FindPackages("Demo.Runtime", "", appx::kPackageTypeFramework).size(), 1u);

    ASSERT_TRUE(RunCommands(Command("Action=\"update\" PackageUri=\"" + Drop("2.0.0.0") +
                                    "/app-2.0.0.0.msixbundle\" PackageDependencyUri=\"" + Deps() + "\"")));
    EXPECT_TRUE(notify_->errors.empty());
    // The list still holds the single entry from the install step, because notify_ is not cleared
    // between the commands.
    EXPECT_EQ(notify_->packages.size(), 1u) << "an update reports no installation";
    // The update leaves the old bundle in the store and only moves the provisioned name on to
    // 2.0.0.0. That is why the uninstall below has two bundles and two folders to clear.
    EXPECT_EQ(Bundles(), (std::vector<std::string>{Bundle("1.0.0.0"), Bundle("2.0.0.0")}));
    EXPECT_TRUE(std::filesystem::is_regular_file(PackageFolder("2.0.0.0") / "bin/payload.dat"));
    EXPECT_EQ(Store().ProvisionedFullName(Family()), Bundle("2.0.0.0"));

    // Removal goes by family name, which has no version in it, so one command covers both
    // installed versions.
    ASSERT_TRUE(RunCommands(Command("Action=\"uninstall\" PackageFamilyName=\"" + Family() + "\"")));
    EXPECT_TRUE(notify_->errors.empty());
    EXPECT_TRUE(Bundles().empty());
    EXPECT_FALSE(std::filesystem::exists(PackageFolder("1.0.0.0")));
    EXPECT_FALSE(std::filesystem::exists(PackageFolder("2.0.0.0")));
    EXPECT_FALSE(Store().ProvisionedFullName(Family()).has_value());
    EXPECT_TRUE(Store().FindUsers(Bundle("1.0.0.0")).empty());
}

TEST_F(AppxScriptsTest, SystemPreparationProvisionsThroughTheProvisioner) {
    platform::HKEY key = nullptr;
    // The provisioner's path is written to the registry before the command runs, so that the
    // installer starts the program built with these tests.
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, InstallCore::ProvisionerSetting::kKey, 0, nullptr,
                                       0, platform::KEY_SET_VALUE, nullptr, &key, nullptr),
              0);
    // REG_SZ data is UTF-16LE and its size is counted in bytes with the terminator. The NUL is
    // appended before the conversion, so a two-character path would give three code units and six
    // bytes.
    const auto program = platform::WideToUtf16LeBytes(platform::Utf8ToWide(QDX_PROVISION_PROGRAM) + L'\0');
    ASSERT_EQ(platform::RegSetValueEx(key, InstallCore::ProvisionerSetting::kValue, 0, platform::REG_SZ, program.data(),
                                      static_cast<platform::DWORD>(program.size())),
              0);
    platform::RegCloseKey(key);

    ASSERT_TRUE(RunCommands(Command("Action=\"install\" SysPrep=\"TRUE\" PackageUri=\"" + Drop("1.0.0.0") +
                                    "/app-1.0.0.0.msixbundle\" PackageDependencyUri=\"" + Deps() + "\"")));
    EXPECT_EQ(notify_->packages, std::vector<std::wstring>{AppxTestPackages::Family()});
    EXPECT_EQ(Bundles(), std::vector<std::string>{Bundle("1.0.0.0")});
    EXPECT_EQ(Store().ProvisionedFullName(Family()), Bundle("1.0.0.0"));
    EXPECT_TRUE(Store().FindUsers(Bundle("1.0.0.0")).empty()) << "provisioned for all users, added for nobody";
    EXPECT_TRUE(std::filesystem::is_regular_file(PackageFolder("1.0.0.0") / "bin/payload.dat"));
    // The key the installer made stays, emptied.
    platform::HKEY unlock = nullptr;
    ASSERT_EQ(platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, InstallCore::AutoSideloadingEnabler::kKey, 0,
                                     platform::KEY_QUERY_VALUE | platform::KEY_WOW64_64KEY, &unlock),
              0);
    // Starting at 1 keeps a query that wrote nothing from looking like an empty key.
    platform::DWORD values = 1;
    EXPECT_EQ(platform::RegQueryInfoKey(unlock, nullptr, nullptr, &values, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(values, 0u);
    platform::RegCloseKey(unlock);
}

TEST_F(AppxScriptsTest, AnUnsignedBundleIsRefusedAndReported) {
    std::filesystem::copy_file(packages_.Path("app-1.0.0.0.msixbundle.unsigned"), Root() / "unsigned.msixbundle");
    EXPECT_FALSE(RunCommands(Command("Action=\"install\" PackageUri=\"" + (Root() / "unsigned.msixbundle").string() +
                                     "\"")));
    // Comparing the whole list also proves that the refusal is reported once and not repeated by a
    // later stage.
    EXPECT_EQ(notify_->errors, (std::vector<std::pair<std::int32_t, std::int32_t>>{{1, appx::kErrorUnsigned}}));
    EXPECT_TRUE(notify_->packages.empty());
    EXPECT_TRUE(Bundles().empty());
}

}  // namespace
}  // namespace appx_scripts_test
