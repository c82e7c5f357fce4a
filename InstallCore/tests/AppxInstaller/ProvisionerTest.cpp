/*
 * Runs the Provisioner in-process with the argument list a PowerShell command line would carry,
 * and checks its exit value and its two output streams. The first test shows that the same
 * arguments fail until sideloading is enabled and then provision the bundle in the store. The
 * parameterised tests enable sideloading first and then vary the arguments, so a failure there
 * comes from the command or its package.
 */
#include "InstallCore/src/AppxInstaller/AutoSideloadingEnabler.h"
#include "InstallCore/src/AppxInstaller/PackageManagerWrapper.h"
#include "InstallCore/src/AppxInstaller/Provisioner.h"
#include "InstallCore/tests/AppxInstaller/AppxTestSupport.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

namespace provisioner_test {
namespace {

using InstallCore::Provisioner;
using InstallCore::testing::AppxTestPackages;

class ProvisionerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(packages_.ready);
        packages_.files.TrustBuildRoot();
    }
    // Both streams are emptied first, so after a second run in one test the checks see only that
    // run's output. str("") replaces the text but does not reset stream state flags.
    int Run(const std::vector<std::string>& arguments) {
        out_.str("");
        error_.str("");
        return Provisioner().Run(arguments, out_, error_);
    }
    // Paths go between single quotes without doubling any quote inside them, so this helper needs
    // package paths that contain none.
    std::string Command(const std::string& package) const {
        return "Add-AppxProvisionedPackage -Online -PackagePath '" + packages_.Path(package).string() +
               "' -DependencyPackagePath '" + packages_.Path("runtime.appx").string() + "' -SkipLicense";
    }

    InstallCore::testing::LoggedSession log_;
    AppxTestPackages& packages_ = AppxTestPackages::Get();
    std::ostringstream out_;
    std::ostringstream error_;
};

TEST_F(ProvisionerTest, RequiresSideloadingThenStagesAndProvisions) {
    const std::vector<std::string> arguments = {"-NonInteractive", "-ExecutionPolicy", "Unrestricted", "-Command",
                                                Command("app-1.0.0.0.msixbundle")};
    // This run must come before Enable(), since it shows that a well-formed command for a valid
    // bundle is still refused. The message is matched by one word, leaving the rest of its wording
    // free.
    EXPECT_EQ(Run(arguments), Provisioner::kFailure);
    EXPECT_NE(error_.str().find("side-loading"), std::string::npos) << error_.str();

    // The object lives to the end of the test, because its destructor puts the registry value back
    // and the next run needs the setting on.
    InstallCore::AutoSideloadingEnabler sideloading;
    ASSERT_EQ(sideloading.Enable(), 0);
    EXPECT_EQ(Run(arguments), Provisioner::kSuccess) << error_.str();
    EXPECT_NE(out_.str().find("Online        : True"), std::string::npos);
    const platform::appx::PackageStore store(InstallCore::PackageManagerWrapper::StoreOptions());
    EXPECT_EQ(store.ProvisionedFullName(platform::WideToUtf8(AppxTestPackages::Family())),
              platform::WideToUtf8(AppxTestPackages::BundleFullName("1.0.0.0")));
}

struct ArgumentsCase {
    const char* label;
    std::vector<std::string> arguments;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in ::testing::Test a
// second time beside the one from ProvisionerTest.
class ProvisionerArguments : public ProvisionerTest, public ::testing::WithParamInterface<ArgumentsCase> {};

TEST_P(ProvisionerArguments, AnythingButTheOneCommandFails) {
    InstallCore::AutoSideloadingEnabler sideloading;
    ASSERT_EQ(sideloading.Enable(), 0);
    EXPECT_EQ(Run(GetParam().arguments), Provisioner::kFailure) << GetParam().label;
    // rfind with position 0 returns 0 only if the text starts with the prefix, so each failure
    // must be reported in the cmdlet's own error form.
    EXPECT_EQ(error_.str().rfind("Add-AppxProvisionedPackage : ", 0), 0u) << error_.str();
}

// The first four cases fail on the arguments themselves: no command, the wrong cmdlet, text after
// a complete command, and an unexpected switch. The last is a well-formed command with an empty
// dependency list, and it fails because its package does not exist.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProvisionerArguments,
    ::testing::Values(ArgumentsCase{"no command", {"-NonInteractive"}},
                      ArgumentsCase{"another cmdlet", {"-Command", "Get-Process"}},
                      ArgumentsCase{"a second statement",
                                    {"-Command", "Add-AppxProvisionedPackage -Online -PackagePath '/p' "
                                                 "-DependencyPackagePath -SkipLicense; Remove-Item /"}},
                      ArgumentsCase{"an unknown switch", {"-File", "x.ps1"}},
                      ArgumentsCase{"a missing package",
                                    {"-Command", "Add-AppxProvisionedPackage -Online -PackagePath '/nonexistent.appx' "
                                                 "-DependencyPackagePath -SkipLicense"}}),
    [](const auto& info) {
        // Labels become test names, which allow only letters, digits and underscores: "a second
        // statement" turns into "a_second_statement".
        std::string name = info.param.label;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

}  // namespace
}  // namespace provisioner_test
