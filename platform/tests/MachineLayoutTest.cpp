#include "platform/filesystem/MachineLayout.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

namespace {

struct PlaceCase {
    platform::MachinePlace place;
    const char* belowRoot;
};

class MachinePlaceTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(MachinePlaceTest, ResolvesUnderTheMachineRoot) {
    platform::testing::TestMachineRoot machine;
    EXPECT_EQ(platform::MachinePath(GetParam().place), machine.Path() / GetParam().belowRoot);
}

INSTANTIATE_TEST_SUITE_P(Layout, MachinePlaceTest, ::testing::Values(
    PlaceCase{platform::MachinePlace::ProgramData, "var/lib"},
    PlaceCase{platform::MachinePlace::ProgramFiles, "opt"},
    PlaceCase{platform::MachinePlace::ProgramFilesX86, "opt"},
    PlaceCase{platform::MachinePlace::System32, "usr/lib/qdx-system"},
    PlaceCase{platform::MachinePlace::Temp, "tmp"},
    PlaceCase{platform::MachinePlace::RegistryStore, "var/lib/qdx-registry"},
    PlaceCase{platform::MachinePlace::Runtime, "run/qdx"},
    PlaceCase{platform::MachinePlace::UserProfile, "home/user"},
    PlaceCase{platform::MachinePlace::LocalAppData, "home/user/.local/share"},
    PlaceCase{platform::MachinePlace::StartMenuPrograms, "home/user/.local/share/applications"},
    PlaceCase{platform::MachinePlace::CommonPrograms, "usr/share/applications"},
    PlaceCase{platform::MachinePlace::PublicDesktop, "usr/share/qdx/desktop"},
    PlaceCase{platform::MachinePlace::PublicDocuments, "usr/share/qdx/documents"},
    PlaceCase{platform::MachinePlace::CommonStartup, "etc/xdg/autostart"},
    PlaceCase{platform::MachinePlace::ProgramFilesCommon, "opt/Common Files"},
    PlaceCase{platform::MachinePlace::ProgramFilesCommonX86, "opt/Common Files"}));

TEST(MachineRootTest, RootIsRestoredAfterTheTestRoot) {
    const std::filesystem::path before = platform::MachineRoot();
    {
        platform::testing::TestMachineRoot machine;
        EXPECT_EQ(platform::MachineRoot(), machine.Path());
        EXPECT_TRUE(std::filesystem::is_directory(machine.Path()));
    }
    EXPECT_EQ(platform::MachineRoot(), before);
}

}  // namespace
