/*
 * Follows a system-preparation install from AppxInstaller through the sideloading registry value
 * and the PowerShell launcher to the provisioner process. Most tests install a small test program
 * as the provisioner; environment variables tell it where to log its arguments, what to print, how
 * to exit and when to block. The log, the registry and the installer's messages then show what was
 * run and whether the old setting came back. The last part tests the command text from both ends:
 * ProvisionCommand writes it, and ProvisioningCommand::Parse must accept that form and nothing
 * else.
 */
#include "InstallCore/src/AppxInstaller/AppxInstaller.h"
#include "InstallCore/src/AppxInstaller/AutoSideloadingEnabler.h"
#include "InstallCore/src/AppxInstaller/PowerShellLauncher.h"
#include "InstallCore/src/AppxInstaller/ProvisionerSetting.h"
#include "InstallCore/src/AppxInstaller/ProvisioningCommand.h"
#include "InstallCore/tests/InstallEngine/InstallEngineTestSupport.h"
#include "platform/core/UniqueFd.h"
#include "platform/testing/ScopedUserLocale.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace system_preparation_test {
namespace {

using InstallCore::AutoSideloadingEnabler;
using InstallCore::testing::Wide;

constexpr const wchar_t* kKey = AutoSideloadingEnabler::kKey;

// Creates the key if it is missing and opens it otherwise. The 64-bit view is requested here and
// in Value(), so both look at the same key. A failed ASSERT leaves only this helper, not the
// calling test.
void SetNumber(std::uint32_t value) {
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0,
                                       platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY, nullptr, &key, nullptr),
              0);
    ASSERT_EQ(platform::RegSetValueEx(key, AutoSideloadingEnabler::kValue, 0, platform::REG_DWORD,
                                      reinterpret_cast<const std::uint8_t*>(&value), sizeof(value)),
              0);
    platform::RegCloseKey(key);
}

// Nothing when the value is missing; the key's existence in `keyExists`.
std::optional<std::uint32_t> Value(bool* keyExists = nullptr) {
    platform::HKEY key = nullptr;
    const bool exists = platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kKey, 0,
                                               platform::KEY_QUERY_VALUE | platform::KEY_WOW64_64KEY, &key) == 0;
    if (keyExists != nullptr) *keyExists = exists;
    if (!exists) return std::nullopt;
    // The size passed in is the capacity of a 32-bit number, so longer data makes the query fail
    // and the result is empty, just as for a missing value.
    std::uint32_t data = 0;
    platform::DWORD size = sizeof(data);
    const bool read = platform::RegQueryValueEx(key, AutoSideloadingEnabler::kValue, nullptr, nullptr,
                                                reinterpret_cast<std::uint8_t*>(&data), &size) == 0;
    platform::RegCloseKey(key);
    return read ? std::optional<std::uint32_t>(data) : std::nullopt;
}

class SystemPreparationTest : public InstallCore::testing::InstallEngineTest {
protected:
    void SetUp() override {
        InstallEngineTest::SetUp();
        // The path is relative to the test root, and the flag marks the program as signed; the
        // unsigned test below installs it again with false.
        provisioner_ = Program("usr/lib/qdx-system/qdx-provision", true, QDX_TEST_PROVISIONER);
        record_ = Root() / "provisioner.log";
        ::setenv("QDX_TEST_PROVISIONER_LOG", record_.c_str(), 1);
        deps_ = Root() / "deps";
        // A folder with a package-like name checks that only files count as dependencies. Creating
        // it also creates deps_ itself.
        std::filesystem::create_directories(deps_ / "sub.appx");
        // The upper-case extension should be picked up and .msix should not, so two of the three
        // files are expected on the command line.
        for (const char* name : {"a.appx", "B.APPX", "c.msix"}) std::ofstream(deps_ / name) << name;
    }
    // Environment variables belong to the whole process, so one left set would change how the
    // provisioner behaves in later tests.
    void TearDown() override {
        for (const char* name : {"QDX_TEST_PROVISIONER_LOG", "QDX_TEST_PROVISIONER_OUTPUT", "QDX_TEST_PROVISIONER_EXIT",
                                 "QDX_TEST_PROVISIONER_BLOCK"}) {
            ::unsetenv(name);
        }
    }
    // The package path contains an apostrophe so that quoting is exercised, and the final true
    // selects the system-preparation route. The installer is destroyed on return, which is why
    // callers can check the restored registry value straight afterwards.
    std::int32_t DeployIntoImage(const std::wstring& dependencies) {
        InstallCore::AppxInstaller installer;
        return installer.Install(L"/p/app's.msixbundle", dependencies, true);
    }
    // If the log was never written, opening it fails and the result is an empty list. The tests
    // use that as the sign that the provisioner did not run.
    std::vector<std::string> Recorded() const {
        std::vector<std::string> lines;
        std::ifstream file(record_);
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

    std::filesystem::path provisioner_;
    std::filesystem::path record_;
    std::filesystem::path deps_;
};

TEST_F(SystemPreparationTest, RunsTheProvisionerWithTheCommandAndSideloadingOn) {
    SetNumber(0);
    EXPECT_EQ(DeployIntoImage(Wide(deps_)), 0);
    // The apostrophe is doubled inside the quoted path. B.APPX comes before a.appx because names
    // are ordered by character code, where B is 0x42 and a is 0x61. Neither c.msix nor the folder
    // sub.appx appears.
    const std::string command = "Add-AppxProvisionedPackage -Online -PackagePath '/p/app''s.msixbundle' "
                                "-DependencyPackagePath '" + (deps_ / "B.APPX").string() + "','" +
                                (deps_ / "a.appx").string() + "' -SkipLicense";
    // The last recorded line comes from inside the provisioner and shows the setting at 1 while it
    // runs, although it was 0 before and is 0 again afterwards.
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"arg=-NonInteractive", "arg=-ExecutionPolicy", "arg=Unrestricted",
                                                     "arg=-Command", "arg=" + command, "sideloading=1"}));
    EXPECT_EQ(Value(), 0u) << "the old value is back once the installer is gone";
}

TEST_F(SystemPreparationTest, AValueThatWasMissingIsDeletedAgain) {
    // Writing a number and then deleting it leaves a key that exists without the value. The number
    // itself plays no part in the test.
    SetNumber(5);
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kKey, 0, platform::KEY_ALL_ACCESS | platform::KEY_WOW64_64KEY,
                                     &key),
              0);
    ASSERT_EQ(platform::RegDeleteValue(key, AutoSideloadingEnabler::kValue), 0);
    platform::RegCloseKey(key);
    EXPECT_EQ(DeployIntoImage(Wide(deps_)), 0);
    bool keyExists = false;
    EXPECT_FALSE(Value(&keyExists).has_value());
    EXPECT_TRUE(keyExists);
}

TEST_F(SystemPreparationTest, AKeyItMadeIsLeftEmpty) {
    {
        // The inner scope ends the enabler's life, and its destructor undoes the change. Here
        // neither key nor value was set up first, so the value goes but the created key remains.
        AutoSideloadingEnabler enabler;
        ASSERT_EQ(enabler.Enable(), 0);
        EXPECT_EQ(Value(), 1u);
    }
    bool keyExists = false;
    EXPECT_FALSE(Value(&keyExists).has_value());
    EXPECT_TRUE(keyExists) << "the key itself stays";
}

TEST_F(SystemPreparationTest, FailureOutputIsReadBackLineByLine) {
    ::setenv("QDX_TEST_PROVISIONER_OUTPUT", "first line\r\nsecond line\n", 1);
    ::setenv("QDX_TEST_PROVISIONER_EXIT", "1", 1);
    EXPECT_EQ(DeployIntoImage(Wide(deps_)), 1);
    // The carriage return and the final line break are dropped and the lines are joined with a
    // plain newline. The figure in brackets is the exit code shifted left by eight bits plus 8: 1
    // * 256 + 8 = 264, which is 0x108.
    EXPECT_TRUE(Logged("Deployment of APPX into OS image appears to be unsuccessful. Exit code: 1 (0x108). Error:\n"
                       "first line\nsecond line"));
    std::error_code error;
    // The error_code overload yields an empty range if the folder does not exist, so a missing tmp
    // counts as nothing left behind.
    for (const auto& entry : std::filesystem::directory_iterator(Root() / "tmp", error)) {
        ADD_FAILURE() << "output left behind: " << entry.path();
    }
}

TEST_F(SystemPreparationTest, AnExitCodeOfStillActiveIsReportedWithTheWait) {
    ::setenv("QDX_TEST_PROVISIONER_OUTPUT", "busy\n", 1);
    ::setenv("QDX_TEST_PROVISIONER_EXIT", "259", 1);
    EXPECT_EQ(DeployIntoImage(Wide(deps_)), 259);
    // Windows uses 259 as the exit code of a process that is still running, so a real exit with
    // 259 is reported as a failed wait. The wait message stands ahead of the captured output, and
    // 259 * 256 + 8 gives 0x10308.
    EXPECT_TRUE(Logged("Deployment of APPX into OS image appears to be unsuccessful. Exit code: 259 (0x10308). Error:\n"
                       "Failed to wait for powershell process to exit. Wait seconds: 1800\nbusy"));
}

TEST_F(SystemPreparationTest, AProvisionerThatDoesNotEndInTimeIsAFailureToWait) {
    const std::filesystem::path fifo = Root() / "block";
    // The provisioner is held up on this FIFO, so it cannot finish within the launcher's
    // one-millisecond limit, however fast the machine is.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::setenv("QDX_TEST_PROVISIONER_BLOCK", fifo.c_str(), 1);
    InstallCore::PowerShellLauncher launcher(std::chrono::milliseconds(1));
    // 7 is an arbitrary marker: finding it unchanged proves that Run does not write an exit code
    // when the wait fails.
    std::uint32_t exitCode = 7;
    std::wstring output;
    EXPECT_FALSE(launcher.Run(L"Add-AppxProvisionedPackage", exitCode, output));
    EXPECT_EQ(output, L"Failed to wait for powershell process to exit");
    EXPECT_EQ(exitCode, 7u) << "no exit code without an end";
    // Let the provisioner end: opening the other end waits for it to be there.
    const platform::UniqueFd release(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_TRUE(release);
    ::unsetenv("QDX_TEST_PROVISIONER_BLOCK");
}

TEST_F(SystemPreparationTest, AnEmptyDependencyFolderFailsBeforeTheProvisionerRuns) {
    SetNumber(0);
    // An empty folder name fails while dependencies are being collected and returns 160. The empty
    // log shows that this happens before any process starts, and the registry value still ends as
    // it began.
    EXPECT_EQ(DeployIntoImage(L""), 160);
    EXPECT_TRUE(Recorded().empty());
    EXPECT_EQ(Value(), 0u);
    EXPECT_TRUE(LoggedStartingWith("File system error. Exception: "));
}

TEST_F(SystemPreparationTest, AnUnsignedProvisionerIsNotStarted) {
    // Replaces the program from SetUp at the same path, now without a signature. The check has to
    // stop it before it starts, so nothing is recorded.
    Program("usr/lib/qdx-system/qdx-provision", false, QDX_TEST_PROVISIONER);
    EXPECT_EQ(DeployIntoImage(Wide(deps_)), 21);
    EXPECT_TRUE(Recorded().empty());
    EXPECT_TRUE(LoggedStartingWith("Failed to deploy APPX into OS image. Error: Failed to create powershell process."));
}

TEST(ProvisioningCommandText, DoublesQuotesAndAlwaysNamesTheDependencyParameter) {
    EXPECT_EQ(InstallCore::AppxInstaller::ProvisionCommand(L"C:\\p\\app.msixbundle", {L"C:\\d\\a.appx", L"C:\\d\\B.APPX"}),
              L"Add-AppxProvisionedPackage -Online -PackagePath 'C:\\p\\app.msixbundle' -DependencyPackagePath "
              L"'C:\\d\\a.appx','C:\\d\\B.APPX' -SkipLicense");
    // A quote in a path is doubled, so text after it stays inside the string and cannot begin a
    // new statement. With no dependencies the parameter name is still written, leaving two spaces
    // before -SkipLicense, a form the parser below has to accept.
    EXPECT_EQ(InstallCore::AppxInstaller::ProvisionCommand(L"/p/a'; rm -rf /; '.msixbundle", {}),
              L"Add-AppxProvisionedPackage -Online -PackagePath '/p/a''; rm -rf /; ''.msixbundle' "
              L"-DependencyPackagePath  -SkipLicense");
}

// package and dependencies are compared only for accepted text, so rejected rows leave them empty.
struct ParseCase {
    const wchar_t* text;
    bool accepted;
    std::wstring package;
    std::vector<std::wstring> dependencies;
};

class ProvisioningCommandParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ProvisioningCommandParse, AcceptsOnlyTheOneCommand) {
    const auto parsed = InstallCore::ProvisioningCommand::Parse(GetParam().text);
    // This must be an ASSERT, so that a wrong verdict ends the test with the offending text shown
    // and the fields are compared only when acceptance was expected.
    ASSERT_EQ(parsed.has_value(), GetParam().accepted) << GetParam().text;
    if (parsed) {
        EXPECT_EQ(parsed->packagePath, GetParam().package);
        EXPECT_EQ(parsed->dependencyPaths, GetParam().dependencies);
    }
}

// Accepted rows cover a doubled quote read back as one, an empty dependency list with one or two
// spaces, and keywords in lower case. Rejected rows each break one rule: text after the last
// switch, a quote that closes early, an unquoted path, an unclosed quote, another cmdlet, a comma
// with no path after it, and empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProvisioningCommandParse,
    ::testing::Values(
        ParseCase{L"Add-AppxProvisionedPackage -Online -PackagePath '/p/a''s.msixbundle' -DependencyPackagePath "
                  L"'/d/a.appx','/d/b.appx' -SkipLicense",
                  true, L"/p/a's.msixbundle", {L"/d/a.appx", L"/d/b.appx"}},
        ParseCase{L"Add-AppxProvisionedPackage -Online -PackagePath '/p/a.msixbundle' -DependencyPackagePath  -SkipLicense",
                  true, L"/p/a.msixbundle", {}},
        ParseCase{L"add-appxprovisionedpackage -online -packagepath '/p' -dependencypackagepath -skiplicense", true,
                  L"/p", {}},
        ParseCase{L"Add-AppxProvisionedPackage -Online -PackagePath '/p' -DependencyPackagePath -SkipLicense; rm -rf /",
                  false, L"", {}},
        ParseCase{L"Add-AppxProvisionedPackage -Online -PackagePath '/p'; Remove-Item x' -DependencyPackagePath -SkipLicense",
                  false, L"", {}},
        ParseCase{L"Add-AppxProvisionedPackage -Online -PackagePath /p -DependencyPackagePath -SkipLicense", false, L"",
                  {}},
        ParseCase{L"Add-AppxProvisionedPackage -Online -PackagePath '/p -DependencyPackagePath -SkipLicense", false, L"",
                  {}},
        ParseCase{L"Remove-AppxProvisionedPackage -Online -PackagePath '/p' -DependencyPackagePath -SkipLicense", false,
                  L"", {}},
        ParseCase{L"Add-AppxProvisionedPackage -Online -PackagePath '/p' -DependencyPackagePath '/d', -SkipLicense",
                  false, L"", {}},
        ParseCase{L"", false, L"", {}}));

// In a process that has set the user's locale (the windowed ones have), a word still matches only when it differs
// in ASCII case alone: U+0130 is no "i" and U+212A no "k".
TEST(ProvisioningCommandParseInUserLocale, WordsIgnoreOnlyAsciiCase) {
    platform::testing::ScopedUserLocale locale;
    // Without an active user locale the checks below could pass for the wrong reason, so the test
    // stops here.
    ASSERT_TRUE(locale.Active());
    // The same command in ASCII capitals is accepted, so the two refusals that follow can be put
    // down to the single non-ASCII letter in each.
    EXPECT_TRUE(InstallCore::ProvisioningCommand::Parse(
                    L"ADD-APPXPROVISIONEDPACKAGE -ONLINE -PACKAGEPATH '/p' -DEPENDENCYPACKAGEPATH -SKIPLICENSE")
                    .has_value());
    EXPECT_FALSE(InstallCore::ProvisioningCommand::Parse(
                     L"Add-AppxProv\u0130sionedPackage -Online -PackagePath '/p' -DependencyPackagePath -SkipLicense")
                     .has_value());
    EXPECT_FALSE(InstallCore::ProvisioningCommand::Parse(
                     L"Add-AppxProvisionedPackage -Online -PackagePath '/p' -DependencyPackagePath -S\u212AipLicense")
                     .has_value());
}

}  // namespace
}  // namespace system_preparation_test
