#include "InstallCore/src/Utility/Windows/AppsAndFeatures.h"
#include "InstallCore/tests/InstallEngine/InstallEngineTestSupport.h"
#include "QDXInstaller/src/Flows/OverInstallCheck.h"
#include "QDXInstaller/src/Flows/PreFlowChecks.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/tests/ProcessTestPrograms.h"
#include "platform/text/TextEncoding.h"
#include "product/src/DemoProductState.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace demo_product_install_test {
namespace {

namespace fs = std::filesystem;
using InstallCore::testing::RecordingNotify;

constexpr const wchar_t* kUninstallEntry = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane QDX";

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A REG_SZ value as text, "<absent>" when the key or value is missing, "<type N>" for another type.
std::string RegistryString(const wchar_t* key, const wchar_t* name) {
    platform::HKEY opened = nullptr;
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, key, 0, platform::KEY_READ | platform::KEY_WOW64_64KEY,
                               &opened) != platform::ERROR_SUCCESS) {
        return "<absent>";
    }
    platform::DWORD type = 0;
    platform::DWORD size = 0;
    std::string result = "<absent>";
    if (platform::RegQueryValueEx(opened, name, nullptr, &type, nullptr, &size) == platform::ERROR_SUCCESS) {
        std::vector<std::uint8_t> data(size);
        platform::RegQueryValueEx(opened, name, nullptr, &type, data.data(), &size);
        if (type != platform::REG_SZ) {
            result = "<type " + std::to_string(type) + ">";
        } else {
            std::wstring text = platform::Utf16LeBytesToWide(data.data(), size);
            while (!text.empty() && text.back() == L'\0') text.pop_back();
            result = platform::WideToUtf8(text);
        }
    }
    platform::RegCloseKey(opened);
    return result;
}

// The keys of a desktop entry's main group.
std::map<std::string, std::string> DesktopKeys(const fs::path& entry) {
    std::map<std::string, std::string> keys;
    std::istringstream lines(ReadText(entry));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos && line[0] != '#') keys.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return keys;
}

// The shipped instruction files, as the build signed them with its script key, run by the install engine with the
// variables the installer passes offline, in a machine root of the test's own.
class DemoProductInstall : public ::testing::Test {
protected:
    fs::path Root() const { return log_.Root().Path(); }
    fs::path InstallDir() const { return platform::MachinePath(platform::MachinePlace::ProgramFiles) / "Corvane/QDX"; }

    bool Install(const char* script, const wchar_t* desktopShortcut = L"TRUE") {
        const InstallCore::ScriptVariables variables = {
            {L"PRODUCT_PKG_PATH", platform::Utf8ToWide(QDX_DEMO_PRODUCT_DIR)},
            {L"OFFLINE", L"TRUE"},
            {L"FACTORY", L"FALSE"},
            {L"DESKTOPSHORTCUT", desktopShortcut},
            {L"WORK_FOLDER", platform::Utf8ToWide((Root() / "tmp/qdxcache_test").string())},
        };
        return engine_.InstallFromFile(platform::Utf8ToWide((fs::path(QDX_DEMO_PRODUCT_DIR) / script).string()),
                                       variables);
    }

    InstallCore::testing::LoggedSession log_;
    std::shared_ptr<RecordingNotify> notify_ = std::make_shared<RecordingNotify>();
    InstallCore::InstallEngine engine_{notify_, nullptr};
};

TEST_F(DemoProductInstall, InstallsFilesRegistryValuesAndDesktopEntries) {
    ASSERT_TRUE(Install("install.xml"));
    EXPECT_EQ(engine_.GetExitCode(), 0);
    EXPECT_TRUE(notify_->instructionErrors.empty());

    // Files, with the program still runnable and still carrying its signature.
    const fs::path program = InstallDir() / "bin/qdx-demo";
    ASSERT_TRUE(fs::is_regular_file(program));
    EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::file_size(program), fs::file_size(fs::path(QDX_DEMO_PRODUCT_DIR) / "payload/bin/qdx-demo"));
    EXPECT_EQ(ReadText(InstallDir() / "systemd/qdx-demo.service"),
              ReadText(fs::path(QDX_DEMO_PRODUCT_DIR) / "payload/systemd/qdx-demo.service"));

    // The product key and the uninstall entry the installer's checks read.
    EXPECT_EQ(RegistryString(L"Software\\Corvane\\QDX", L"install_path"), InstallDir().string());
    EXPECT_EQ(RegistryString(L"Software\\Corvane\\QDX", L"version"), QDX_DEMO_VERSION);
    EXPECT_EQ(RegistryString(kUninstallEntry, L"DisplayName"), "Corvane QDX");
    EXPECT_EQ(RegistryString(kUninstallEntry, L"DisplayVersion"), QDX_DEMO_VERSION);
    EXPECT_EQ(RegistryString(kUninstallEntry, L"InstallLocation"), InstallDir().string());
    EXPECT_EQ(RegistryString(L"Software\\Corvane\\QDX\\OEM", L"Partner"), "<absent>");  // only oem.xml writes it

    // The start-menu and desktop entries start the installed program.
    for (const fs::path& entry : {platform::MachinePath(platform::MachinePlace::CommonPrograms) / "Corvane QDX.desktop",
                                  platform::MachinePath(platform::MachinePlace::PublicDesktop) / "Corvane QDX.desktop"}) {
        ASSERT_TRUE(fs::is_regular_file(entry)) << entry;
        auto keys = DesktopKeys(entry);
        EXPECT_EQ(keys["Type"], "Application") << entry;
        EXPECT_EQ(keys["Name"], "Corvane QDX") << entry;
        EXPECT_EQ(keys["Exec"].rfind(program.string(), 0) == 0 || keys["Exec"].rfind("\"" + program.string(), 0) == 0,
                  true)
            << keys["Exec"];
        EXPECT_NE(keys["Exec"].find("--status"), std::string::npos) << keys["Exec"];
    }

    // The engine saw the product's version and the phases of its progress.
    std::wstring version;
    ASSERT_TRUE(engine_.GetVariable(L"PRODUCT_VERSION", version));
    EXPECT_EQ(platform::WideToUtf8(version), QDX_DEMO_VERSION);
    ASSERT_FALSE(notify_->progress.empty());
    EXPECT_EQ(notify_->progress.back(), (RecordingNotify::Progress{4, 100}));
}

TEST_F(DemoProductInstall, WithoutTheDesktopChoiceOnlyTheStartMenuEntryIsMade) {
    ASSERT_TRUE(Install("install.xml", L"FALSE"));
    EXPECT_TRUE(fs::is_regular_file(platform::MachinePath(platform::MachinePlace::CommonPrograms) / "Corvane QDX.desktop"));
    EXPECT_FALSE(fs::exists(platform::MachinePath(platform::MachinePlace::PublicDesktop) / "Corvane QDX.desktop"));
}

TEST_F(DemoProductInstall, OemFileRecordsThePartnerBesideTheProduct) {
    ASSERT_TRUE(Install("install.xml"));
    ASSERT_TRUE(Install("oem.xml"));
    EXPECT_EQ(RegistryString(L"Software\\Corvane\\QDX\\OEM", L"Partner"), QDX_DEMO_OEM_PARTNER);
    EXPECT_EQ(RegistryString(L"Software\\Corvane\\QDX", L"install_path"), InstallDir().string());
}

// What the installer's checks conclude on a machine with the demo installed: an over-install, and the product
// listed among the installed programs under its own name.
TEST_F(DemoProductInstall, InstalledProductIsWhatTheOverInstallCheckLooksFor) {
    EXPECT_FALSE(Installer::PotentialQdxOverinstall());
    EXPECT_TRUE(Installer::OverInstallCheck().Check());
    ASSERT_TRUE(Install("install.xml"));
    EXPECT_TRUE(Installer::PotentialQdxOverinstall());
    EXPECT_FALSE(Installer::OverInstallCheck().Check());

    InstallCore::AppsAndFeatures programs;
    InstallCore::InstalledApps installed;
    ASSERT_TRUE(programs.ReadUninstallKey(installed, true));
    ASSERT_EQ(installed.count(L"corvane qdx"), 1u);
    EXPECT_EQ(installed.at(L"corvane qdx").displayName, L"Corvane QDX");
    InstallCore::InstalledApps byEntryName;
    EXPECT_TRUE(programs.FindAppsInAllViews({L"Corvane QDX"}, byEntryName));

    const QdxDemo::DemoProductState state = QdxDemo::DemoProductState::Read();
    EXPECT_TRUE(state.Installed());
    EXPECT_EQ(platform::WideToUtf8(state.Version()), QDX_DEMO_VERSION);
}

// A copy that cannot complete ends the script before the product is registered.
TEST_F(DemoProductInstall, ACopyThatCannotCompleteRegistersNothing) {
    // A file where the product's folder should go: the script clears only a folder, so the copy stops there.
    fs::create_directories(InstallDir().parent_path());
    std::ofstream(InstallDir()) << "in the way";
    EXPECT_FALSE(Install("install.xml"));
    EXPECT_EQ(RegistryString(L"Software\\Corvane\\QDX", L"install_path"), "<absent>");
}

// What a killed copy left in the product's folder (a part of the tree, a half-written file, a file of the payload's
// name where a folder belongs) is cleared before the copy: the installation completes.
TEST_F(DemoProductInstall, TheLeftoversOfAKilledCopyAreReplacedByTheWholeProduct) {
    fs::create_directories(InstallDir() / "bin");
    std::ofstream(InstallDir() / "bin/.qdx-demo.tmp-0123456789abcdef") << "half";
    std::ofstream(InstallDir() / "systemd") << "in the way";
    EXPECT_TRUE(Install("install.xml"));
    EXPECT_FALSE(fs::exists(InstallDir() / "bin/.qdx-demo.tmp-0123456789abcdef"));
    EXPECT_TRUE(fs::is_regular_file(InstallDir() / "bin/qdx-demo"));
    EXPECT_TRUE(fs::is_regular_file(InstallDir() / "systemd/qdx-demo.service"));
    EXPECT_EQ(RegistryString(L"Software\\Corvane\\QDX", L"install_path"), InstallDir().string());
}

// The build signs the shipped files with its script key: a changed copy is refused before any command runs.
TEST_F(DemoProductInstall, AChangedCopyOfTheSignedFileIsRefused) {
    std::string text = ReadText(fs::path(QDX_DEMO_PRODUCT_DIR) / "install.xml");
    const std::size_t version = text.find(QDX_DEMO_VERSION);
    ASSERT_NE(version, std::string::npos);
    text.replace(version, 2, "99");
    const fs::path copy = Root() / "changed/install.xml";
    fs::create_directories(copy.parent_path());
    std::ofstream(copy, std::ios::binary) << text;
    const InstallCore::ScriptVariables variables = {{L"PRODUCT_PKG_PATH", platform::Utf8ToWide(QDX_DEMO_PRODUCT_DIR)}};
    EXPECT_FALSE(engine_.InstallFromFile(platform::Utf8ToWide(copy.string()), variables));
    EXPECT_FALSE(fs::exists(InstallDir()));
    EXPECT_EQ(RegistryString(L"Software\\Corvane\\QDX", L"install_path"), "<absent>");
}

struct LauncherRun {
    platform::ProcessWaitResult result;
    std::string out;
};

// The installed launcher, started as a shortcut starts it.
LauncherRun RunLauncher(const fs::path& launcher, const std::vector<std::string>& arguments) {
    platform::ProcessOptions options;
    options.arguments = arguments;
    platform::testing::TestPipe out;
    options.stdoutFd = out.write.Get();
    std::error_code error;
    auto process = platform::Process::Start(launcher, options, error);
    out.write.Reset();
    EXPECT_FALSE(error) << error.message();
    LauncherRun run;
    run.out = platform::testing::ReadAll(out.read.Get());
    run.result = process.Wait(std::chrono::seconds(60));
    return run;
}

// The product's folder holds the launcher its shortcuts start; it opens the product's status view and says which
// shortcut opened it.
TEST_F(DemoProductInstall, LauncherInTheProductFolderOpensTheProduct) {
    ASSERT_TRUE(Install("install.xml"));
    const fs::path launcher = InstallDir() / "cv-launch";
    ASSERT_TRUE(fs::is_regular_file(launcher));
    EXPECT_NE(fs::status(launcher).permissions() & fs::perms::others_exec, fs::perms::none);
    EXPECT_EQ(fs::file_size(launcher), fs::file_size(fs::path(QDX_DEMO_PRODUCT_DIR) / "payload/cv-launch"));

    const LauncherRun fromDesktop = RunLauncher(launcher, {"/source:desktop"});
    ASSERT_EQ(fromDesktop.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(fromDesktop.result.exitCode, 0);
    EXPECT_EQ(fromDesktop.out, std::string("Opened from the desktop\nCorvane QDX demo ") + QDX_DEMO_VERSION +
                                   "\nstate: installed in " + InstallDir().string() + " (version " + QDX_DEMO_VERSION +
                                   ")\n");

    const LauncherRun refused = RunLauncher(launcher, {"--self-check"});
    ASSERT_EQ(refused.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(refused.result.exitCode, 64);
    EXPECT_EQ(refused.out, "");
}

// Without the product's program beside it the launcher says so and fails.
TEST_F(DemoProductInstall, LauncherWithoutTheProductProgramFails) {
    ASSERT_TRUE(Install("install.xml"));
    fs::remove(InstallDir() / "bin/qdx-demo");
    const LauncherRun run = RunLauncher(InstallDir() / "cv-launch", {"/source:task_bar"});
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, 2);
    EXPECT_EQ(run.out, "Opened from the taskbar\n");
}

TEST_F(DemoProductInstall, RegistryToolReadsTheValuesBack) {
    ASSERT_TRUE(Install("install.xml"));
    platform::ProcessOptions options;
    options.arguments = {"HKLM", "Software\\Corvane\\QDX", "Software\\Corvane\\Absent"};
    platform::testing::TestPipe out;
    options.stdoutFd = out.write.Get();
    std::error_code error;
    auto process = platform::Process::Start(QDX_REGREAD_PROGRAM, options, error);
    out.write.Reset();
    ASSERT_FALSE(error) << error.message();
    const std::string text = platform::testing::ReadAll(out.read.Get());
    const auto result = process.Wait(std::chrono::seconds(60));
    ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 1);  // one key was not there
    EXPECT_NE(text.find("[HKLM\\Software\\Corvane\\QDX]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("install_path (REG_SZ) = " + InstallDir().string() + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("version (REG_SZ) = ") + QDX_DEMO_VERSION + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[HKLM\\Software\\Corvane\\Absent] not found\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace demo_product_install_test
