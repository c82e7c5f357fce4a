/*
 * Checks how PackageManagerWrapper turns deployment results into return codes and log text. The
 * first half feeds hand-made operations to WaitForDeployment, so each status and code combination
 * can be tested without deploying a package. The second half stages, finds and removes the shared
 * test packages through a real wrapper and reads the captured log. In those tests the return
 * value, the contents of the store and the logged message are checked against one another.
 */
#include "InstallCore/src/AppxInstaller/HResultError.h"
#include "InstallCore/src/AppxInstaller/PackageManagerWrapper.h"
#include "InstallCore/tests/AppxInstaller/AppxTestSupport.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace package_manager_wrapper_test {
namespace {

namespace appx = platform::appx;
using InstallCore::PackageManagerWrapper;
using InstallCore::testing::AppxTestPackages;

// Only the status and the two codes vary. The remaining fields are fixed so that kDetails can be
// one constant for the cases that print them.
appx::DeploymentOperation Operation(appx::DeploymentStatus status, std::int32_t errorCode, std::int32_t extended) {
    appx::DeploymentOperation operation;
    operation.status = status;
    operation.errorCode = errorCode;
    operation.result.extendedErrorCode = extended;
    operation.result.errorText = "why";
    operation.result.isRegistered = true;
    operation.result.activityId = {0x0123abcd, 0x4567, 0x89ef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    return operation;
}

// This is the printed form of the fixed fields in Operation. The first two bytes of the activity
// id's array form the fourth group, 0123, and the other six form 456789abcdef. The true flag
// prints as 1.
const std::wstring kDetails =
    L", registered: 1, activity ID: {0123abcd-4567-89ef-0123-456789abcdef}, error text: \"why\"";

// errorCode and extended are the inputs; code and text are the outcome expected from them.
struct OutcomeCase {
    const char* label;
    appx::DeploymentStatus status;
    std::int32_t errorCode;
    std::int32_t extended;
    std::int32_t code;
    std::wstring text;
};

class DeploymentOutcomeText : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(DeploymentOutcomeText, CodeAndTextFollowTheStatus) {
    const auto outcome = PackageManagerWrapper::WaitForDeployment(
        Operation(GetParam().status, GetParam().errorCode, GetParam().extended));
    EXPECT_EQ(outcome.code, GetParam().code) << GetParam().label;
    EXPECT_EQ(outcome.text, GetParam().text) << GetParam().label;
}

// A completed operation returns its extended code. A failed one returns the extended code if it is
// not zero and otherwise the operation's own, so 5 with extended 0 gives 5. Codes print as
// unsigned hex: -2146762496 is 0x800B0100 and -2146869232 is 0x80096010. An operation that is
// still only started gives 50 and a text without the result details.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeploymentOutcomeText,
    ::testing::Values(
        OutcomeCase{"completed", appx::DeploymentStatus::Completed, 0, 0, 0,
                    L"Async operation completed. Appx deployment result - extended error code: 0x00000000" + kDetails},
        OutcomeCase{"completed with a negative code", appx::DeploymentStatus::Completed, 0, -2146762496, -2146762496,
                    L"Async operation completed with error. Appx deployment result - extended error code: 0x800B0100" +
                        kDetails},
        OutcomeCase{"error with an extended code", appx::DeploymentStatus::Error, -2146869232, -2146869232, -2146869232,
                    L"Async operation error: 0x80096010. Appx deployment result - extended error code: 0x80096010" +
                        kDetails},
        OutcomeCase{"error without an extended code", appx::DeploymentStatus::Error, 5, 0, 5,
                    L"Async operation error: 0x00000005. Appx deployment result - extended error code: 0x00000000" +
                        kDetails},
        OutcomeCase{"started", appx::DeploymentStatus::Started, 0, 0, 50, L"Unexpected async operation status: 0"}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "error without an extended
        // code" becomes "error_without_an_extended_code". Labels must stay distinct after this
        // replacement. The cast matters because isalnum is undefined for negative char values.
        std::string name = info.param.label;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// Cancellation is the one status here that raises instead of returning an outcome, so it cannot be
// a row of the table.
TEST(DeploymentOutcomeCancel, ACancelledOperationRaises) {
    EXPECT_THROW(PackageManagerWrapper::WaitForDeployment(Operation(appx::DeploymentStatus::Canceled, 0, 0)),
                 InstallCore::HResultError);
}

class PackageManagerWrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(packages_.ready);
        packages_.files.TrustBuildRoot();
    }
    // Matches the start of a message only, because the rest can hold details that differ from run
    // to run, such as an activity id. rfind with position 0 tests for the prefix without searching
    // further, and the message may stand anywhere in the log.
    bool LoggedStartingWith(const std::string& prefix) {
        const auto messages = log_.Messages();
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& message) { return message.rfind(prefix, 0) == 0; });
    }

    InstallCore::testing::LoggedSession log_;
    AppxTestPackages& packages_ = AppxTestPackages::Get();
};

TEST_F(PackageManagerWrapperTest, StagesThroughTheFileValidatorAndFindsTheBundle) {
    PackageManagerWrapper wrapper;
    const std::vector<std::wstring> dependencies = {packages_.WidePath("runtime.appx")};
    // Dependencies are passed by pointer, and nullptr in the later tests means there are none. The
    // bundle's application declares the runtime as a dependency, so the runtime goes along here.
    ASSERT_EQ(wrapper.Stage(packages_.WidePath("app-1.0.0.0.msixbundle"), &dependencies), 0);
    EXPECT_TRUE(LoggedStartingWith("Stage package result - Async operation completed. Appx deployment result"));
    std::vector<std::wstring> bundles;
    EXPECT_EQ(wrapper.FindBundles(AppxTestPackages::Family(), bundles), 0);
    EXPECT_EQ(bundles, std::vector<std::wstring>{AppxTestPackages::BundleFullName("1.0.0.0")});
    const auto found = wrapper.FindPackages(L"Demo.Runtime", L"", appx::kPackageTypeFramework);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].isFramework);
}

TEST_F(PackageManagerWrapperTest, AFamilyWithoutBundlesIsNotFound) {
    PackageManagerWrapper wrapper;
    std::vector<std::wstring> bundles;
    // Finding nothing is an error code, 15601, and not a success with an empty list, so callers
    // can tell the two apart by the return value.
    EXPECT_EQ(wrapper.FindBundles(AppxTestPackages::Family(), bundles), 15601);
    EXPECT_TRUE(bundles.empty());
    EXPECT_TRUE(LoggedStartingWith("Error: No bundles for "));
}

TEST_F(PackageManagerWrapperTest, RemovalStopsAtTheFirstFailure) {
    PackageManagerWrapper wrapper;
    ASSERT_EQ(wrapper.Stage(packages_.WidePath("runtime.appx"), nullptr), 0);
    const auto runtime = wrapper.FindPackages(L"Demo.Runtime", L"", appx::kPackageTypeMain | appx::kPackageTypeFramework);
    ASSERT_EQ(runtime.size(), 1u);
    // The full name is taken from the store, so the removal uses the spelling the store itself
    // reported.
    const std::wstring present = platform::Utf8ToWide(runtime[0].identity.FullName());
    // The second name belongs to no package. Its error becomes the result of the whole call
    // although the first removal succeeded, and that removal is not undone.
    EXPECT_EQ(wrapper.Remove({present, L"Missing_1.0.0.0_x64__zkyqz63asrez0", present}), appx::kErrorNotFound);
    EXPECT_TRUE(wrapper.FindPackages(L"Demo.Runtime", L"", ~0u).empty()) << "the first removal ran";
    EXPECT_TRUE(LoggedStartingWith("Failed to remove package - Async operation error: 0x80073CF1"));
    // With no names there is nothing that can fail, so the call returns 0.
    EXPECT_EQ(wrapper.Remove({}), 0);
}

TEST_F(PackageManagerWrapperTest, AnUnsignedPackageFailsWithTheUnsignedCode) {
    PackageManagerWrapper wrapper;
    EXPECT_EQ(wrapper.Stage(packages_.WidePath("runtime.appx.unsigned"), nullptr), appx::kErrorUnsigned);
    EXPECT_TRUE(LoggedStartingWith("Failed to stage package - Async operation error: 0x800B0100"));
}

TEST_F(PackageManagerWrapperTest, ASignerTheFileValidatorRefusesIsUntrusted) {
    PackageManagerWrapper wrapper;
    // This package is the same runtime signed with another chain. Staging the normally signed one
    // below succeeds, which shows that the refusal comes from the signer and not from the
    // package's content.
    EXPECT_EQ(wrapper.Stage(packages_.WidePath("runtime-otherchain.appx"), nullptr), appx::kErrorUntrustedSigner);
    // An empty name and family with all type bits set asks for every package, so nothing of the
    // refused one may remain.
    EXPECT_TRUE(wrapper.FindPackages(L"", L"", ~0u).empty());
    EXPECT_EQ(wrapper.Stage(packages_.WidePath("runtime.appx"), nullptr), 0) << "the maker's own chain passes";
}

}  // namespace
}  // namespace package_manager_wrapper_test
