/*
 * Checks where the machine's well-known places lie and how the root above them is found. The table
 * test compares places with their folders below a temporary root. The root tests then check that
 * the earlier root comes back when the temporary one goes, and that a changed variable or working
 * folder is followed. They change process-wide state, so the order in which it is saved and put
 * back matters.
 */
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/EnvironmentVariables.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

struct PlaceCase {
    platform::MachinePlace place;
    // Has to be a relative path: joining an absolute one to the root with "/" would drop the root.
    const char* belowRoot;
};

class MachinePlaceTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(MachinePlaceTest, ResolvesUnderTheMachineRoot) {
    platform::testing::TestMachineRoot machine;
    EXPECT_EQ(platform::MachinePath(GetParam().place), machine.Path() / GetParam().belowRoot);
}

// The two program folders share one directory, and so do the two common ones: the X86 places have
// none of their own.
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
        // The inner scope ends the test root before the last check, which then sees what its
        // destructor put back.
        platform::testing::TestMachineRoot machine;
        EXPECT_EQ(platform::MachineRoot(), machine.Path());
        EXPECT_TRUE(std::filesystem::is_directory(machine.Path()));
    }
    EXPECT_EQ(platform::MachineRoot(), before);
}

// The root is read again at every call: a change of the variable, or of the working folder under a relative
// root, shows at the next call.
TEST(MachineRootTest, TheRootFollowsTheVariableAndTheWorkingFolder) {
    platform::testing::TestMachineRoot machine;
    // Read while the test root is in force, so the value written back at the end is the one that
    // root's destructor expects to find, not the one from before the test.
    const auto saved = platform::ReadEnvironmentVariable("QDX_MACHINE_ROOT");
    const auto savedFolder = std::filesystem::current_path();
    const auto first = machine.Path() / "first";
    const auto second = machine.Path() / "second";
    // Both folders must exist, because the steps make them the working folder. The "x" in the
    // values is never created, so ".." has to be resolved on the text alone.
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    struct Step {
        std::string value;
        std::filesystem::path workingFolder;
        std::filesystem::path expected;
    };
    // Neighbouring steps often change just one input: the first two keep the value and move the
    // folder, and so do the two with "here/../there", where the result moves too. Path comparison
    // sees a trailing separator, hence first / "" for a value ending in "x/..", but first /
    // "there" without one. An empty value means "/".
    const Step steps[] = {
        {(first / "x" / "..").string(), first, first / ""},
        {(first / "x" / "..").string(), second, first / ""},
        {second.string() + "//", first, second / ""},
        {"here/../there", first, first / "there"},
        {"here/../there", second, second / "there"},
        {(first / "x" / "..").string(), second, first / ""},
        {"", second, "/"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.value + " from " + step.workingFolder.string());
        ASSERT_TRUE(platform::WriteEnvironmentVariable("QDX_MACHINE_ROOT", step.value));
        std::filesystem::current_path(step.workingFolder);
        EXPECT_EQ(platform::MachineRoot(), step.expected);
        // Asked again with nothing changed, the answer must stay the same.
        EXPECT_EQ(platform::MachineRoot(), step.expected);
    }
    // The working folder lies inside the test root, so the process leaves it before that root goes
    // out of scope.
    std::filesystem::current_path(savedFolder);
    ASSERT_TRUE(platform::WriteEnvironmentVariable("QDX_MACHINE_ROOT", saved));
}

}  // namespace
