#include "InstallCore/src/Utility/Windows/OSInfo.h"

#include "platform/machinefacts/MachineFacts.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::ProcessorArchitecture;

struct ArchitectureCase {
    const char* name;
    ProcessorArchitecture architecture;
    bool is64Bit;
    bool isArm;
};

class OSInfoArchitecture : public ::testing::TestWithParam<ArchitectureCase> {};

TEST_P(OSInfoArchitecture, FollowsTheMachineFacts) {
    platform::testing::TestMachineRoot root;
    platform::MachineFacts facts;
    facts.architecture = GetParam().architecture;
    ASSERT_EQ(platform::SetMachineFacts(facts), platform::ERROR_SUCCESS);
    InstallCore::OSInfo info;
    EXPECT_EQ(info.Is64BitOS(), GetParam().is64Bit);
    EXPECT_EQ(info.IsArmOS(), GetParam().isArm);
}

INSTANTIATE_TEST_SUITE_P(Cases, OSInfoArchitecture,
                         ::testing::Values(ArchitectureCase{"X86", ProcessorArchitecture::X86, false, false},
                                           ArchitectureCase{"X64", ProcessorArchitecture::X64, true, false},
                                           ArchitectureCase{"Arm", ProcessorArchitecture::Arm, false, true},
                                           ArchitectureCase{"Arm64", ProcessorArchitecture::Arm64, true, true}),
                         [](const ::testing::TestParamInfo<ArchitectureCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(OSInfoTest, WithoutTheSettingItIsAWindows11X64Workstation) {
    platform::testing::TestMachineRoot root;
    InstallCore::OSInfo info;
    EXPECT_TRUE(info.Is64BitOS());
    EXPECT_FALSE(info.IsArmOS());
    const auto version = info.GetOSVersion();
    EXPECT_EQ(version.major, 10u);
    EXPECT_EQ(version.minor, 0u);
    EXPECT_GE(version.buildNumber, 22000u);
    EXPECT_EQ(platform::GetMachineFacts().productType, platform::ProductType::Workstation);
}

TEST(OSInfoTest, VersionComesFromTheSetting) {
    platform::testing::TestMachineRoot root;
    platform::MachineFacts facts;
    facts.majorVersion = 6;
    facts.minorVersion = 3;
    facts.buildNumber = 9600;
    facts.productType = platform::ProductType::Server;
    ASSERT_EQ(platform::SetMachineFacts(facts), platform::ERROR_SUCCESS);
    const auto version = InstallCore::OSInfo().GetOSVersion();
    EXPECT_EQ(version.major, 6u);
    EXPECT_EQ(version.minor, 3u);
    EXPECT_EQ(version.buildNumber, 9600u);
    EXPECT_EQ(platform::GetMachineFacts(), facts);
}

}  // namespace
