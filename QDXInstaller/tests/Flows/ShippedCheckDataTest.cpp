// The checks over the data files that the build packs into default.zeb.
#include "QDXInstaller/src/Flows/CompetitorCheck.h"
#include "QDXInstaller/src/Flows/InternalProductCheck.h"
#include "QDXInstaller/src/Flows/OSCheck.h"
#include "QDXInstaller/src/Flows/ResourceLoading.h"

#include "QDXInstaller/tests/Flows/ChecksTestSupport.h"
#include "platform/process/EnvironmentVariables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

using checks_test::Models;

// Loads the real packed data into the models, so the tests below check the shipped lists and
// limits and not values made up for a test. A skip or a failed assertion in SetUp keeps the test
// body from running, so no test works on half-loaded resources.
class ShippedCheckData : public ::testing::Test {
protected:
    void SetUp() override {
        const std::optional<std::string> binaries = platform::ReadEnvironmentVariable("QDX_BIN_DIR");
        // The variable has to be tested first, because reading an empty optional is undefined
        // behaviour.
        if (!binaries || !std::filesystem::exists(std::filesystem::path(*binaries) / "default.zeb")) {
            GTEST_SKIP() << "the build has not packed default.zeb";
        }
        checks_test::CreateUninstallKeys();
        ASSERT_TRUE(Installer::LoadResources(models.resources, models.settings, platform::Utf8ToWide(*binaries)));
    }

    // Declared before models, so it is in place when they are built and outlives them.
    platform::testing::TestMachineRoot root;
    Models models;
};

TEST_F(ShippedCheckData, DetectionFileFindsListedNamesAndPatterns) {
    checks_test::RegisterProgram(L"A", L"Example Antivirus");
    checks_test::RegisterProgram(L"B", L"Example Suite Deluxe");
    checks_test::RegisterProgram(L"C", L"Some Editor");
    Installer::CompetitorCheck check(models.resources);
    InstallCore::AppsAndFeatures programs;
    // False means that something was found. Two of the three programs match and Some Editor does
    // not; the names come back in lower case.
    EXPECT_FALSE(check.Check(programs));
    EXPECT_EQ(check.GetFoundProducts().size(), 2u);
    EXPECT_TRUE(check.GetFoundProducts().contains(L"example antivirus"));
    EXPECT_TRUE(check.GetFoundProducts().contains(L"example suite deluxe"));
}

TEST_F(ShippedCheckData, IncompatibleProductsFileHasBothLists) {
    checks_test::CreateKey(L"SOFTWARE\\Corvane\\ManagedEndpoint");
    Installer::InternalProductCheck check(models.resources, models.settings);
    EXPECT_FALSE(check.Check());
    // Ends the test on an empty result, since begin() is dereferenced next.
    ASSERT_EQ(check.GetFoundProducts().size(), 1u);
    EXPECT_EQ(check.GetFoundProducts().begin()->first, L"corvane_business_suite");
}

TEST_F(ShippedCheckData, PrecheckSettingsDriveTheOSCheck) {
    // Build 17762 is one below 17763, the October 2018 Update of Windows 10, so the x64 machine
    // just misses the limit. On Arm64, 21999 is one below 22000, the first Windows 11 build.
    checks_test::SetFacts(platform::ProcessorArchitecture::X64, platform::ProductType::Workstation, 10, 0, 17762);
    Installer::OSCheck check(models.settings);
    EXPECT_FALSE(check.Check());
    EXPECT_EQ(check.GetError(), Installer::OSCheck::kKernelTooOld);
    // The same check object is used again, so Check has to take the machine's facts at each call
    // and not once at construction.
    checks_test::SetFacts(platform::ProcessorArchitecture::Arm64, platform::ProductType::Workstation, 10, 0, 21999);
    EXPECT_FALSE(check.Check());
    EXPECT_EQ(check.GetError(), Installer::OSCheck::kArmKernelTooOld);
    checks_test::SetFacts(platform::ProcessorArchitecture::X64, platform::ProductType::Workstation, 10, 0, 26100);
    EXPECT_TRUE(check.Check());
}

}  // namespace
