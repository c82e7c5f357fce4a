/*
 * Checks which presenter libraries the module agrees to load and what its run returns. Each test
 * copies stub libraries into a temporary root and runs the module on a path there. A stub's own
 * result is passed through, while 2 stands for a library that was missing or refused and 3 for one
 * without the entry. The later tests cover relative paths, write permissions and a file replaced
 * during the run.
 */
#include "QDXInstaller/src/Presenter/PresenterModule.h"

#include "InstallCore/src/Utility/Security/FileLocker.h"
#include "QDXInstaller/tests/Presenter/PresenterTestSupport.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace presenter_module_test {
namespace {

using presenter_test_support::StubPresenter;
using Presenter::PresenterModule;

// One row: the stub to install and the result the module must return for it.
struct ModuleCase {
    const char* name;
    const char* variant;  // null: no file at all
    std::int32_t result;
};

class PresenterModuleResults : public ::testing::TestWithParam<ModuleCase> {};

TEST_P(PresenterModuleResults, OnlyTheMakersLibraryWithTheEntryRuns) {
    platform::testing::TestMachineRoot root;
    const auto library = root.Path() / "cv-inst-ui.so";
    // Without a variant the path stays empty, which is the Missing case.
    if (GetParam().variant != nullptr) std::filesystem::copy_file(StubPresenter(GetParam().variant), library);
    // Without a controller a stub gets no flow and returns its result at once.
    EXPECT_EQ(PresenterModule::Run(library, nullptr, 1), GetParam().result);
}

// 4 and 6 are the stubs' own results, which shows that they ran; unsigned and foreign libraries
// end like a missing one, with 2.
INSTANTIATE_TEST_SUITE_P(Cases, PresenterModuleResults,
                         ::testing::Values(ModuleCase{"Signed4", "4", 4}, ModuleCase{"Signed6", "6", 6},
                                           ModuleCase{"Missing", nullptr, 2}, ModuleCase{"Unsigned", "unsigned", 2},
                                           ModuleCase{"OtherPublisher", "foreign", 2},
                                           ModuleCase{"NoEntry", "noentry", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PresenterModule, ARelativePathIsNeverLoaded) {
    platform::testing::TestMachineRoot root;
    std::filesystem::copy_file(StubPresenter("5"), root.Path() / "cv-inst-ui.so");
    const auto previous = std::filesystem::current_path();
    // Makes the bare name resolve to a signed stub that would return 5, so the 2 below comes from
    // the path being relative, not from a missing file.
    std::filesystem::current_path(root.Path());
    EXPECT_EQ(PresenterModule::Run("cv-inst-ui.so", nullptr, 1), 2);
    // The current directory belongs to the whole process, so it is put back before the root goes
    // and other tests run.
    std::filesystem::current_path(previous);
}

TEST(PresenterModule, ALibraryOthersMayChangeIsRefused) {
    platform::testing::TestMachineRoot root;
    const auto library = root.Path() / "cv-inst-ui.so";
    std::filesystem::copy_file(StubPresenter("5"), library);
    // Only this permission differs between the two runs: the same file gives 2 with it and 5
    // without it.
    std::filesystem::permissions(library, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
    EXPECT_EQ(PresenterModule::Run(library, nullptr, 1), 2);
    std::filesystem::permissions(library, std::filesystem::perms::others_write, std::filesystem::perm_options::remove);
    EXPECT_EQ(PresenterModule::Run(library, nullptr, 1), 5);
}

TEST(PresenterModule, AFileSwappedInAfterTheCheckIsNotWhatRuns) {
    platform::testing::TestMachineRoot root;
    const auto library = root.Path() / "cv-inst-ui.so";
    const auto swapped = root.Path() / "other.so";
    std::filesystem::copy_file(StubPresenter("5"), library);
    std::filesystem::copy_file(StubPresenter("unsigned"), swapped);
    // Called between the check and the load; the rename puts the unsigned file at the path that
    // was just checked.
    InstallCore::FileLocker::SetCheckedHookForTesting([&] { std::filesystem::rename(swapped, library); });
    const std::int32_t result = PresenterModule::Run(library, nullptr, 1);
    // Cleared before the second run: the hook refers to local variables, and its rename would fail
    // now that `other.so` has moved.
    InstallCore::FileLocker::SetCheckedHookForTesting({});
    // The checked library (result 5) ran, not the unsigned one now at its path (result 0).
    EXPECT_EQ(result, 5);
    // A new run checks the path afresh and finds the unsigned file.
    EXPECT_EQ(PresenterModule::Run(library, nullptr, 1), 2);
}

}  // namespace
}  // namespace presenter_module_test
