#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "QDXInstaller/tests/Flows/ChecksTestSupport.h"
#include "QDXInstaller/src/Installer/InstallRoadRecord.h"
#include "QDXInstaller/tests/Installer/InstallProgramSupport.h"
#include "XmlUpdater/Signature/ScriptSigningKey.h"
#include "roost-sdk/ctp/external_client_impl.h"
#include "platform/core/UniqueFd.h"
#include "platform/machinefacts/MachineFacts.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"
#include "tools/scriptsign/ScriptSigner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace install_run_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using install_program_support::BuildBin;
using install_program_support::kInstallerLogSession;
using install_program_support::ReadAll;

constexpr auto kProgramTimeout = 120s;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

std::string RegistryString(const wchar_t* key, const wchar_t* name) {
    platform::HKEY opened = nullptr;
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, key, 0, platform::KEY_READ | platform::KEY_WOW64_64KEY,
                               &opened) != platform::ERROR_SUCCESS) {
        return "<absent>";
    }
    platform::DWORD type = 0;
    platform::DWORD size = 0;
    std::string result = "<absent>";
    if (platform::RegQueryValueEx(opened, name, nullptr, &type, nullptr, &size) == platform::ERROR_SUCCESS &&
        type == platform::REG_SZ) {
        std::vector<std::uint8_t> data(size);
        platform::RegQueryValueEx(opened, name, nullptr, &type, data.data(), &size);
        std::wstring text = platform::Utf16LeBytesToWide(data.data(), size);
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        result = platform::WideToUtf8(text);
    }
    platform::RegCloseKey(opened);
    return result;
}

void WriteString(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
    platform::HKEY opened = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, key, 0, nullptr, 0,
                                       platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY, nullptr, &opened, nullptr),
              platform::ERROR_SUCCESS);
    std::vector<std::uint8_t> bytes = platform::WideToUtf16LeBytes(value);
    bytes.insert(bytes.end(), {0, 0});
    ASSERT_EQ(platform::RegSetValueEx(opened, name, 0, platform::REG_SZ, bytes.data(),
                                      static_cast<platform::DWORD>(bytes.size())),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(opened);
}

struct ProgramRun {
    platform::ProcessWaitResult result;
    std::string out;
    std::string err;
    std::vector<std::string> logged;  // messages the program logged, in order
};

constexpr uid_t kProfileOwner = 4001;
const std::string kOlderShortcut = "[Desktop Entry]\nType=Application\nName=Corvane Brightmoor\n"
                                   "Exec=/opt/zrt/agent/zrt-ui\nIcon=/opt/zrt/agent/zrt.png\n";

// A shortcut of the older product as a user left it in a folder of the profile: the folders from the profile down
// and the file belong to the profile's owner.
void PlantOlderShortcut(const fs::path& profile, const fs::path& relative, uid_t owner) {
    fs::create_directories((profile / relative).parent_path());
    std::ofstream(profile / relative) << kOlderShortcut;
    fs::path part = profile;
    ASSERT_EQ(::lchown(part.c_str(), owner, owner), 0) << part;
    for (const fs::path& component : relative) {
        part /= component;
        ASSERT_EQ(::lchown(part.c_str(), owner, owner), 0) << part;
    }
}

// The words of a desktop entry's Exec line (double quotes group, a backslash escapes inside them).
std::vector<std::string> ExecWords(const fs::path& entry) {
    std::vector<std::string> words;
    for (const std::string& line : Lines(ReadText(entry))) {
        if (!line.starts_with("Exec=")) continue;
        std::string word;
        bool quoted = false;
        bool inWord = false;
        for (std::size_t i = 5; i < line.size(); ++i) {
            const char c = line[i];
            if (quoted && c == '\\' && i + 1 < line.size()) {
                word += line[++i];
            } else if (c == '"') {
                quoted = !quoted;
                inWord = true;
            } else if (c == ' ' && !quoted) {
                if (inWord) words.push_back(word);
                word.clear();
                inWord = false;
            } else {
                word += c;
                inWord = true;
            }
        }
        if (inWord) words.push_back(word);
    }
    return words;
}

uid_t OwnerOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// `install` run as its own process against the test's machine root.
class InstallRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(log_.StartResult(), platform::ERROR_SUCCESS);
        ASSERT_FALSE(BuildBin().empty()) << "QDX_BIN_DIR is not set";
        ASSERT_TRUE(fs::exists(BuildBin() / "Product/install.xml")) << "the demo product is not built";
    }
    void TearDown() override { platform::trace::StopTraceSession(kInstallerLogSession); }

    fs::path Root() const { return log_.Root().Path(); }

    // A folder of its own with the installer, its archives and the demo product, whose scripts a test may replace.
    fs::path CopyInstaller() {
        const fs::path folder = Root() / "media";
        install_program_support::CopyInstallerMedia(folder);
        return folder;
    }

    // Signs scripts with a fresh key, which the machine's setting names from now on.
    std::string Signed(const std::string& content) {
        if (!keyInstalled_) {
            std::string error;
            EXPECT_TRUE(signer_.Generate(error)) << error;
            const auto point = signer_.PublicPoint();
            platform::HKEY key = nullptr;
            EXPECT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE,
                                               XMLUpdater::v3::NSignatureCheck::kScriptKeySettingKey, 0, nullptr, 0,
                                               platform::KEY_SET_VALUE, nullptr, &key, nullptr),
                      platform::ERROR_SUCCESS);
            EXPECT_EQ(platform::RegSetValueEx(key, XMLUpdater::v3::NSignatureCheck::kScriptKeySettingValue, 0,
                                              platform::REG_BINARY, point.data(),
                                              static_cast<platform::DWORD>(point.size())),
                      platform::ERROR_SUCCESS);
            platform::RegCloseKey(key);
            keyInstalled_ = true;
        }
        std::string error;
        std::string text = signer_.Sign(content, error);
        EXPECT_FALSE(text.empty()) << error;
        return text;
    }

    ProgramRun Run(const std::vector<std::string>& arguments, const fs::path& folder = BuildBin()) {
        install_program_support::ProgramOutput output = install_program_support::RunProgram(
            folder / "install", arguments, {{"QDX_MACHINE_ROOT", Root().string()}}, kProgramTimeout);
        ProgramRun run{output.result, std::move(output.out), std::move(output.err), {}};
        for (const auto& event : install_program_support::InstallerEvents(log_)) run.logged.push_back(event.message);
        return run;
    }

    // The entry starts the launcher installed in the product's folder with the shortcut's place, and that launcher
    // opens the installed product.
    void ExpectEntryOpensTheInstalledProduct(const fs::path& entry, const std::string& source,
                                             const std::string& openedFrom) {
        SCOPED_TRACE(entry.string());
        ASSERT_TRUE(fs::is_regular_file(entry));
        const fs::path launcher = Root() / "opt/Corvane/QDX/cv-launch";
        const std::vector<std::string> words = ExecWords(entry);
        ASSERT_EQ(words, (std::vector<std::string>{launcher.string(), source})) << ReadText(entry);
        EXPECT_EQ(ReadText(entry).find("Icon="), std::string::npos);
        ASSERT_TRUE(fs::is_regular_file(launcher));
        EXPECT_NE(fs::status(launcher).permissions() & fs::perms::others_exec, fs::perms::none);

        platform::ProcessOptions options;
        options.arguments = {words[1]};
        options.environment = {{"QDX_MACHINE_ROOT", Root().string()}};
        int outPipe[2];
        ASSERT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
        platform::UniqueFd outRead(outPipe[0]);
        platform::UniqueFd outWrite(outPipe[1]);
        options.stdoutFd = outWrite.Get();
        std::error_code error;
        platform::Process child = platform::Process::Start(words[0], options, error);
        ASSERT_TRUE(child.IsValid()) << error.message();
        outWrite.Reset();
        const std::string out = ReadAll(outRead.Get());
        EXPECT_EQ(child.Wait(kProgramTimeout).exitCode, 0) << out;
        const std::vector<std::string> lines = Lines(out);
        ASSERT_EQ(lines.size(), 3u) << out;
        EXPECT_EQ(lines[0], openedFrom);
        EXPECT_EQ(lines[2].rfind("state: installed in " + (Root() / "opt/Corvane/QDX").string() + " (version ", 0), 0u)
            << lines[2];
    }

    InstallCore::testing::LoggedSession log_;
    scriptsign::ScriptSigner signer_;
    bool keyInstalled_ = false;
};

// The progress lines of a run: every one well formed, the percentage never falling.
void ExpectRisingProgress(const std::vector<std::string>& lines) {
    const std::regex progress(R"(Installation is in progress: ([0-9]+)% \((Installing files|Download files|Extracting files|Launching product)\))");
    int last = -1;
    int count = 0;
    for (const std::string& line : lines) {
        if (!line.starts_with("Installation is in progress: ")) continue;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, progress)) << line;
        const int percent = std::stoi(match[1]);
        EXPECT_GE(percent, last) << line;
        last = percent;
        ++count;
    }
    EXPECT_GT(count, 0);
    EXPECT_EQ(last, 100);
}

std::vector<std::string> WithoutProgress(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        if (!line.starts_with("Installation is in progress: ")) kept.push_back(line);
    }
    return kept;
}

TEST_F(InstallRun, OfflineInstallOfTheDemoProductSucceeds) {
    const ProgramRun run = Run({"/silent=1", "/offline"});
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, 0) << run.err;
    EXPECT_TRUE(run.result.fromChannel);

    const std::vector<std::string> out = Lines(run.out);
    const std::vector<std::string> expected = {
        "Checking for OS requirements...",
        "OS requirements are met.",
        "Checking if the product has been installed...",
        "Product isn't installed.",
        "Checking for incompatible Corvane software...",
        "No incompatible Corvane software found.",
        "Checking for incompatible Antivirus software...",
        "No incompatible Antivirus software found.",
        "Start installation...",
        "Installation was successful.",
    };
    EXPECT_EQ(WithoutProgress(out), expected);
    ExpectRisingProgress(out);
    // The progress lines come between the start and the end of the installation.
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[expected.size() - 2], "Start installation...");
    EXPECT_EQ(out.back(), "Installation was successful.");
    EXPECT_EQ(run.err, "Exit code: 0\n");

    const fs::path installed = Root() / "opt/Corvane/QDX";
    EXPECT_TRUE(fs::is_regular_file(installed / "bin/qdx-demo"));
    EXPECT_TRUE(fs::is_regular_file(installed / "systemd/qdx-demo.service"));
    EXPECT_EQ(RegistryString(L"SOFTWARE\\Corvane\\QDX", L"install_path"), installed.string());
    EXPECT_EQ(RegistryString(L"SOFTWARE\\Corvane\\QDX\\OEM", L"Partner"), "Demo Partner");
    EXPECT_EQ(RegistryString(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane QDX", L"DisplayName"),
              "Corvane QDX");
    EXPECT_TRUE(fs::is_regular_file(Root() / "usr/share/applications/Corvane QDX.desktop"));
    EXPECT_TRUE(fs::is_regular_file(Root() / "usr/share/qdx/desktop/Corvane QDX.desktop"));
    EXPECT_THAT(run.logged, ::testing::Contains(::testing::StartsWith("Saved install settings to file: ")));
    EXPECT_THAT(run.logged, ::testing::Contains(std::string("Silent flow completed successfully")));
    // The run's own cache and working folders are no folders that were there before it.
    EXPECT_THAT(run.logged, ::testing::Not(::testing::Contains(::testing::HasSubstr(" already exists"))));
}

// A console reader that goes away early does not end the installation.
TEST_F(InstallRun, AClosedConsolePipeDoesNotStopTheInstallation) {
    int outPipe[2];
    ASSERT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
    platform::UniqueFd outRead(outPipe[0]);
    platform::UniqueFd outWrite(outPipe[1]);
    platform::ProcessOptions options;
    options.arguments = {"/silent=1", "/offline"};
    options.environment = {{"QDX_MACHINE_ROOT", Root().string()}};
    options.stdoutFd = outWrite.Get();
    std::error_code error;
    platform::Process child = platform::Process::Start(BuildBin() / "install", options, error);
    ASSERT_TRUE(child.IsValid()) << error.message();
    outWrite.Reset();
    outRead.Reset();
    const platform::ProcessWaitResult result = child.Wait(kProgramTimeout);
    ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(fs::is_regular_file(Root() / "opt/Corvane/QDX/bin/qdx-demo"));
}

// The settings file reaches the product's script: a script that keeps a copy shows what it held.
TEST_F(InstallRun, TheScriptReceivesTheInstallSettingsFile) {
    const fs::path media = CopyInstaller();
    std::ofstream(media / "Product/install.xml", std::ios::binary) << Signed(
        "<UPDATEARRAY><UPDATE><UPDATECOMMANDS>"
        "<CREATEDIR DestDir=\"[PRODUCT_PKG_PATH]/../kept\"/>"
        "<COPYFILE SourceFile=\"[SETTING_IMPORT_FILE]\" DestFile=\"[PRODUCT_PKG_PATH]/../kept/install_settings.json\"/>"
        "</UPDATECOMMANDS></UPDATE></UPDATEARRAY>");
    fs::remove(media / "Product/oem.xml");
    const ProgramRun run = Run({"/silent=2", "/offline", "/factory"}, media);
    EXPECT_EQ(run.result.exitCode, 0) << run.err;
    const std::string settings = ReadText(media / "kept/install_settings.json");
    EXPECT_THAT(settings, ::testing::MatchesRegex(
                              R"(\{"settings":\[\{"key":"product_install_date","values":\{"value":"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.0"\}\},)"
                              R"(\{"key":"product_install_type","values":\{"value":"pre_installed_build"\}\},)"
                              R"(\{"key":"product_install_media","values":\{"value":"local"\}\},)"
                              R"(\{"key":"subscription_flow","values":\{"value":""\}\},)"
                              R"(\{"key":"product_acquisition_flow","values":\{"value":"factory"\}\}\]\})"));
    // /silent=2 prints nothing but the last line of the program.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Exit code: 0\n");
}

// A second run over the installed product takes the over-install road; with the product's settings service not
// running, writing the product settings fails and the run ends with the settings-write failure.
TEST_F(InstallRun, ASecondRunTakesTheOverInstallRoad) {
    ASSERT_EQ(Run({"/silent=2", "/offline"}).result.exitCode, 0);
    const ProgramRun run = Run({"/silent=1", "/offline"});
    EXPECT_EQ(run.result.exitCode, 702);
    const std::vector<std::string> expectedOut = {
        "Checking for OS requirements...",
        "OS requirements are met.",
        "Checking if the product has been installed...",
        "Start over-installation...",
    };
    EXPECT_EQ(Lines(run.out), expectedOut);
    const std::vector<std::string> expectedErr = {
        "Product has already been installed.",
        "Over-installation was unsuccessful.",
        "Exit code: 702",
    };
    EXPECT_EQ(Lines(run.err), expectedErr);
}

// The product's settings as its service keeps them, read through the settings-service client.
std::map<std::wstring, std::wstring> ProductSettings(const std::vector<std::wstring>& names) {
    std::map<std::wstring, std::wstring> found;
    ctp::detail::com_connection_options options;
    options.retry_interval = std::chrono::milliseconds(20);
    ctp::external_client_impl client(0x0000EF0000000000ull, options);
    client.set_default_timeout(10'000);
    for (const std::wstring& name : names) {
        auto read = client.settings().get_wstring(name);
        if (!read.error) found[name] = read.value;
    }
    return found;
}

// With the installed product's settings service running, the over-install writes the product settings into it
// and succeeds.
TEST_F(InstallRun, OverInstallWritesTheProductSettingsIntoTheRunningService) {
    ASSERT_EQ(Run({"/silent=2", "/offline"}).result.exitCode, 0);
    EXPECT_EQ(RegistryString(L"SOFTWARE\\Classes\\CLSID\\{9E4FDA05-3305-475E-8F8F-E0D6BB0FA12F}", L"LocalSocket"),
              "qdx-demo-settings");
    install_program_support::InstalledSettingsService service(Root());
    ASSERT_EQ(service.ReadyLine(), "qdx-demo-settings: ready on qdx-demo-settings");
    const ProgramRun run = Run({"/silent=1", "/offline"});
    EXPECT_EQ(run.result.exitCode, 0) << run.err;
    EXPECT_EQ(Lines(run.err).back(), "Exit code: 0");
    const auto settings =
        ProductSettings({L"product_acquisition_flow", L"over_install_date_time", L"subscription_flow"});
    EXPECT_EQ(settings.count(L"product_acquisition_flow"), 1u);
    EXPECT_EQ(settings.count(L"over_install_date_time"), 1u);
    EXPECT_EQ(settings.count(L"subscription_flow"), 0u);
    service.Stop();
}

// A fresh installation killed after it wrote where the product lies is installed afresh by the next run, not taken
// for an installed product: the record of its road says it was interrupted. What it left (a half-written file, a
// missing one) is replaced by the product whole.
TEST_F(InstallRun, AnInterruptedFreshInstallIsInstalledAfreshOverWhatItLeft) {
    ASSERT_EQ(Run({"/silent=2", "/offline"}).result.exitCode, 0);
    EXPECT_FALSE(Installer::InstallRoadRecord::Read());
    // The state of a run killed during its script.
    const fs::path installed = Root() / "opt/Corvane/QDX";
    ASSERT_TRUE(Installer::InstallRoadRecord::Write({Installer::InstallRoadRecord::Road::Install, L"qdx"}));
    fs::remove(installed / "cv-launch");
    std::ofstream(installed / ".cv-launch.tmp-0123456789abcdef") << "half";
    fs::remove(Root() / "usr/share/applications/Corvane QDX.desktop");

    const ProgramRun run = Run({"/silent=1", "/offline"});
    EXPECT_EQ(run.result.exitCode, 0) << run.out << run.err;
    const std::vector<std::string> out = WithoutProgress(Lines(run.out));
    EXPECT_THAT(out, ::testing::Contains(std::string("Product isn't installed.")));
    EXPECT_EQ(out.back(), "Installation was successful.");
    EXPECT_THAT(run.logged, ::testing::Contains(std::string("Found the record of an interrupted install of product 'qdx'")));
    EXPECT_TRUE(fs::is_regular_file(installed / "cv-launch"));
    EXPECT_FALSE(fs::exists(installed / ".cv-launch.tmp-0123456789abcdef"));
    EXPECT_TRUE(fs::is_regular_file(Root() / "usr/share/applications/Corvane QDX.desktop"));
    EXPECT_FALSE(Installer::InstallRoadRecord::Read());
}

// A fresh installation that failed after it wrote where the product lies keeps its record past the end of the run,
// when the empty product keys are removed: the next run installs afresh.
TEST_F(InstallRun, AFailedFreshInstallKeepsItsRoadRecordPastTheEndOfTheRun) {
    const fs::path media = CopyInstaller();
    const fs::path installed = Root() / "opt/Corvane/QDX";
    std::ofstream(media / "Product/install.xml", std::ios::binary) << Signed(
        "<UPDATEARRAY><UPDATE><UPDATECOMMANDS>"
        "<CREATEDIR DestDir=\"" + installed.string() + "\"/>"
        "<SET_REGISTRY Key=\"SOFTWARE\\Corvane\\QDX\" Name=\"install_path\" Type=\"STR\" Value=\"" + installed.string() + "\"/>"
        "<EXECUTE_LOCAL_EX Command=\"[PRODUCT_PKG_PATH]/missing-program\" Param=\"\"/>"
        "</UPDATECOMMANDS></UPDATE></UPDATEARRAY>");
    const ProgramRun run = Run({"/silent=2", "/offline"}, media);
    std::string logged;
    for (const std::string& line : run.logged) logged += line + "\n";
    EXPECT_EQ(run.result.exitCode, 600) << logged;  // the engine failed before any progress
    const auto record = Installer::InstallRoadRecord::Read();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->road, Installer::InstallRoadRecord::Road::Install);
    EXPECT_EQ(record->product, L"qdx");
    EXPECT_THAT(run.logged, ::testing::Contains(std::string("Recorded the installation road: install of product 'qdx'")));
}

// A road record that cannot be written (here a folder stands at its name, so its rename fails) keeps the
// installation from starting: the run ends 600 and nothing of the product is on the machine.
TEST_F(InstallRun, AnInstallationWhoseRoadCannotBeRecordedNeverStarts) {
    const fs::path record = Installer::InstallRoadRecord::Folder() / Installer::InstallRoadRecord::kFileName;
    fs::create_directories(record / "in-the-way");
    const ProgramRun run = Run({"/silent=1", "/offline"});
    EXPECT_EQ(run.result.exitCode, 600) << run.out << run.err;
    EXPECT_EQ(Lines(run.err), (std::vector<std::string>{"Installation was unsuccessful.", "Exit code: 600"}));
    EXPECT_THAT(Lines(run.out), ::testing::Not(::testing::Contains(std::string("Start installation..."))));
    EXPECT_THAT(run.logged, ::testing::Contains("Failed to record the installation road in " + record.string() +
                                                ". Error: Is a directory"));
    EXPECT_FALSE(fs::exists(Root() / "opt/Corvane/QDX"));
    EXPECT_EQ(RegistryString(L"SOFTWARE\\Corvane\\QDX", L"install_path"), "<absent>");
    EXPECT_FALSE(fs::exists(Root() / "usr/share/applications/Corvane QDX.desktop"));
    EXPECT_TRUE(fs::is_directory(record / "in-the-way"));
}

// `install` started from an extraction folder of the setup program without it removes that folder when its flow
// ends; what it does after that (the exit code on the console and through the channel) still works.
TEST_F(InstallRun, AnInstallerStartedFromAnExtractionFolderRemovesItAtItsEnd) {
    const fs::path folder = Root() / "var/lib/QDXInstallerTemp5";
    install_program_support::CopyInstallerMedia(folder);
    const ProgramRun run = Run({"/silent=1", "/offline"}, folder);
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, 0) << run.err;
    EXPECT_TRUE(run.result.fromChannel);
    EXPECT_EQ(run.err, "Exit code: 0\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_TRUE(fs::is_regular_file(Root() / "opt/Corvane/QDX/bin/qdx-demo"));
    EXPECT_THAT(run.logged, ::testing::Contains("Remove process directory: " + folder.string()));
    EXPECT_THAT(run.logged, ::testing::Contains(std::string("Exit code: 0")));
}

struct FailureCase {
    const char* name;
    int expectedCode;
    const char* expectedErrorLine;  // the console's failure line
};

// Each failure class of the installation reaches its exit code.
// A list of pending deletions that others may change is not followed: the run goes on, nothing it names is
// deleted, and the log gives the system's code for the refusal (access denied, not the errno 1).
TEST_F(InstallRun, AListOfPendingDeletionsOthersMayChangeIsRefusedWithTheSystemsCode) {
    const fs::path victim = Root() / "home/alice/notes.txt";
    fs::create_directories(victim.parent_path());
    std::ofstream(victim) << "a user's notes\n";
    const fs::path list = Root() / "var/lib/qdx-pending-delete.list";
    fs::create_directories(list.parent_path());
    std::ofstream(list, std::ios::binary) << victim.string() << '\0';
    fs::permissions(list, fs::perms(0666));

    const ProgramRun run = Run({"/silent=1", "/offline"});

    EXPECT_EQ(run.result.exitCode, 0) << run.err;
    EXPECT_THAT(run.logged, ::testing::Contains(std::string("Couldn't process the pending deletions. Error: 5")));
    EXPECT_TRUE(fs::exists(victim));
}

TEST_F(InstallRun, MissingInstallScript) {
    const fs::path media = CopyInstaller();
    fs::remove(media / "Product/install.xml");
    const ProgramRun run = Run({"/silent=1", "/offline"}, media);
    EXPECT_EQ(run.result.exitCode, 602);
    EXPECT_EQ(Lines(run.err), (std::vector<std::string>{"Installation was unsuccessful.", "Exit code: 602"}));
    EXPECT_FALSE(fs::exists(Root() / "opt/Corvane/QDX"));
}

TEST_F(InstallRun, TamperedScript) {
    const fs::path media = CopyInstaller();
    std::string script = ReadText(media / "Product/install.xml");
    const std::size_t at = script.find("Corvane QDX");
    ASSERT_NE(at, std::string::npos);
    script[at] = 'X';
    std::ofstream(media / "Product/install.xml", std::ios::binary) << script;
    const ProgramRun run = Run({"/silent=1", "/offline"}, media);
    EXPECT_EQ(run.result.exitCode, 600);
    EXPECT_EQ(Lines(run.err), (std::vector<std::string>{"Installation was unsuccessful.", "Exit code: 600"}));
    EXPECT_FALSE(fs::exists(Root() / "opt/Corvane/QDX"));
}

TEST_F(InstallRun, ScriptThatFailsWhileInstalling) {
    const fs::path media = CopyInstaller();
    std::ofstream(media / "Product/install.xml", std::ios::binary) << Signed(
        "<UPDATEARRAY><UPDATE><UPDATECOMMANDS>"
        "<SETPROGRESS Type=\"install\" Percent=\"30\"/>"
        "<EXECUTE_LOCAL_EX Command=\"[PRODUCT_PKG_PATH]/missing-program\" Param=\"\"/>"
        "</UPDATECOMMANDS></UPDATE></UPDATEARRAY>");
    const ProgramRun run = Run({"/silent=1", "/offline"}, media);
    EXPECT_EQ(run.result.exitCode, 605) << run.out << run.err;
    EXPECT_EQ(Lines(run.err).back(), "Exit code: 605");
    EXPECT_THAT(Lines(run.err), ::testing::Contains(std::string("Installation was unsuccessful.")));
}

TEST_F(InstallRun, OsCheckRefusedByTheMachineFacts) {
    platform::MachineFacts facts;
    facts.productType = platform::ProductType::Server;
    ASSERT_EQ(platform::SetMachineFacts(facts), platform::ERROR_SUCCESS);
    const ProgramRun run = Run({"/silent=1", "/offline"});
    EXPECT_EQ(run.result.exitCode, 502);
    EXPECT_EQ(Lines(run.out), std::vector<std::string>{"Checking for OS requirements..."});
    EXPECT_EQ(Lines(run.err), (std::vector<std::string>{"OS requirements are not met: Windows Server isn't supported",
                                                        "Exit code: 502"}));
}

TEST_F(InstallRun, IncompatibleProductPresent) {
    // The installed-programs list is read only when the uninstall key of both views can be read.
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE,
                                       L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", 0, nullptr, 0,
                                       platform::KEY_ALL_ACCESS | platform::KEY_WOW64_32KEY, nullptr, &key, nullptr),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(key);
    WriteString(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ExampleAV", L"DisplayName",
                L"Example Antivirus");
    const ProgramRun run = Run({"/silent=1", "/offline"});
    EXPECT_EQ(run.result.exitCode, 507);
    EXPECT_EQ(Lines(run.err), (std::vector<std::string>{"Incompatible software found: Example Antivirus",
                                                        "Exit code: 507"}));
    EXPECT_FALSE(fs::exists(Root() / "opt/Corvane/QDX"));
}

// A file where the recorded install folder should be is nobody's to delete: the check takes the product for not
// installed, the installation fails on the file, and the file is still there, unchanged.
TEST_F(InstallRun, AFileAtTheRecordedInstallPathIsKept) {
    const fs::path file = Root() / "opt/Corvane/QDX";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "someone's data\n";
    WriteString(L"SOFTWARE\\Corvane\\QDX", L"install_path", file.wstring());

    const ProgramRun run = Run({"/silent=1", "/offline"});
    EXPECT_EQ(run.result.exitCode, 605) << run.out << run.err;
    EXPECT_THAT(Lines(run.out), ::testing::Contains(std::string("Product isn't installed.")));
    EXPECT_EQ(ReadText(file), "someone's data\n");
    EXPECT_THAT(run.logged, ::testing::Contains(::testing::StartsWith("QDX install path isn't a directory")));
}

// The product's folder cannot be copied onto a file: the copy's system error ("not a folder", 267) goes into the
// failure record the page shows, and the result stays the installation's 605.
TEST_F(InstallRun, ACopyOntoAFileFailsWithItsSystemError) {
    const fs::path file = Root() / "opt/Corvane/QDX";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "in the way\n";

    const ProgramRun run = Run({"/silent=1", "/offline"});
    EXPECT_EQ(run.result.exitCode, 605) << run.out << run.err;
    EXPECT_THAT(run.logged, ::testing::Contains(
                                ::testing::StartsWith("Error encountered while executing XML instruction. Error=267;")));
    EXPECT_EQ(ReadText(file), "in the way\n");
}

// The maker's older product is found in a version that can be replaced: the product is installed over it, then
// its signed uninstaller runs with "/silentuninstall" and the run ends as a success.
TEST_F(InstallRun, OlderProductIsMigrated) {
    checks_test::CreateUninstallKeys();
    checks_test::RegisterProgram(L"HVC", L"ZRT Antivirus", platform::KEY_WOW64_32KEY, L"zrt-uninstall.exe");
    checks_test::WriteString(L"SOFTWARE\\Corvane\\HVC\\AppInfo\\Substitute\\QueryParams", L"version", L"16.8");
    const fs::path agent = Root() / "opt/zrt/agent";
    fs::create_directories(agent);
    checks_test::WriteString(L"SOFTWARE\\Corvane\\HVC", L"Agent Dir", agent.wstring());
    fs::copy_file(QDX_ZRT_TEST_PRODUCT, agent / "cvupdate.exe");
    // No settings service runs here: the wait for it is kept short.
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\QDX\\Migration", 0, nullptr, 0,
                                       platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY, nullptr, &key, nullptr),
              platform::ERROR_SUCCESS);
    const platform::DWORD oneSecond = 1;
    ASSERT_EQ(platform::RegSetValueEx(key, L"SettingsServiceWaitSeconds", 0, platform::REG_DWORD,
                                      reinterpret_cast<const std::uint8_t*>(&oneSecond), sizeof oneSecond),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(key);
    // A user's taskbar pin and the all-users start-menu entry of the older product; the user's desktop entry is
    // only taken over in migration mode.
    const fs::path profile = Root() / "home/alice";
    PlantOlderShortcut(profile, ".local/share/qdx/taskbar-pins/Corvane Brightmoor.desktop", kProfileOwner);
    PlantOlderShortcut(profile, "Desktop/Corvane Brightmoor.desktop", kProfileOwner);
    const fs::path startMenu = Root() / "usr/share/applications/Corvane";
    fs::create_directories(startMenu);
    std::ofstream(startMenu / "Corvane Brightmoor.desktop") << kOlderShortcut;

    const ProgramRun run = Run({"/silent=1", "/offline"});
    EXPECT_EQ(run.result.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "Exit code: 0\n");
    EXPECT_TRUE(fs::is_regular_file(Root() / "opt/Corvane/QDX/bin/qdx-demo"));
    const fs::path pin = profile / ".local/share/qdx/taskbar-pins/Corvane.desktop";
    ExpectEntryOpensTheInstalledProduct(pin, "/source:task_bar", "Opened from the taskbar");
    EXPECT_EQ(OwnerOf(pin), kProfileOwner);
    EXPECT_FALSE(fs::exists(profile / ".local/share/qdx/taskbar-pins/Corvane Brightmoor.desktop"));
    ExpectEntryOpensTheInstalledProduct(startMenu / "Corvane.desktop", "/source:start_menu",
                                        "Opened from the start menu");
    EXPECT_EQ(ReadText(profile / "Desktop/Corvane Brightmoor.desktop"), kOlderShortcut);
    EXPECT_FALSE(fs::exists(profile / "Desktop/Corvane.desktop"));
    std::ifstream ran(agent / "zrt-ran");
    std::stringstream ranText;
    ranText << ran.rdbuf();
    EXPECT_NE(ranText.str().find("\narg=/silentuninstall\nuninstall_event=0\nin_progress=1\n"), std::string::npos)
        << ranText.str();
    // The steps in their order.
    std::vector<std::string> steps;
    for (const std::string& line : run.logged) {
        for (const char* step : {"ZRT auto uninstall is required", "Update is not running", "Remap ZRT taskbar pin",
                                 "Remap ZRT start menu pin", "Run ZRT uninstall command: ", "Zrt uninstall exited",
                                 "Silent flow completed successfully"}) {
            if (line.rfind(step, 0) == 0) steps.push_back(step);
        }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"ZRT auto uninstall is required", "Update is not running",
                                               "Remap ZRT taskbar pin", "Remap ZRT start menu pin",
                                               "Run ZRT uninstall command: ", "Zrt uninstall exited",
                                               "Silent flow completed successfully"}));
}

// In migration mode only the OS check runs before the installation, and every profile's desktop entry of the older
// product becomes the new product's entry, rewritten by the profile's owner; the older product is not uninstalled.
TEST_F(InstallRun, MigrationModeTakesOverTheOlderProductsDesktopEntries) {
    const fs::path profile = Root() / "home/alice";
    PlantOlderShortcut(profile, "Desktop/Corvane Brightmoor.desktop", kProfileOwner);

    const ProgramRun run = Run({"/silent=1", "/offline", "/migration=1"});
    EXPECT_EQ(run.result.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "Exit code: 0\n");
    const fs::path entry = profile / "Desktop/Corvane.desktop";
    ExpectEntryOpensTheInstalledProduct(entry, "/source:desktop", "Opened from the desktop");
    EXPECT_EQ(OwnerOf(entry), kProfileOwner);
    EXPECT_FALSE(fs::exists(profile / "Desktop/Corvane Brightmoor.desktop"));
    EXPECT_THAT(run.logged, ::testing::Contains(std::string("Remap ZRT desktop shortcut")));
    EXPECT_THAT(run.logged, ::testing::Not(::testing::Contains(::testing::StartsWith("Run ZRT uninstall command"))));
}

}  // namespace
}  // namespace install_run_test
