#include "InstallCore/src/Utility/Security/FileValidator.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "etw-logging/etw-controller/etw_controller.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"
#include "platform/trace/TraceSession.h"
#include "QDXInstaller/tests/Setup/MemorySink.h"
#include "core_tech/cabinet.h"
#include "core_tech/cabinet_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace setup_demo_install_test {
namespace {

namespace fs = std::filesystem;

// Generous: the whole payload is unpacked and the demo product installed; only a hung program reaches it.
constexpr std::chrono::milliseconds kProgramTimeout{300000};
constexpr wchar_t kUpdateKey[] = L"Software\\Corvane\\QDX\\Update";

fs::path BuildBin() {
    const char* folder = std::getenv("QDX_BIN_DIR");
    return folder != nullptr ? fs::path(folder) : fs::path();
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

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The shipped payload's files by their path in the folder, decoded in the test.
std::map<std::string, std::string> PayloadFiles() {
    namespace ct = core_tech::v1;
    const std::string bytes = ReadFile(QDX_SETUP_REAL_PAYLOAD);
    const std::span<const std::uint8_t> cabinet(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ct::cabinet_decoder decoder;
    std::map<std::string, std::string> files;
    if (decoder.open(ct::get_cabinet_api(), ct::cabinet_source::from_memory(cabinet)) != 0) return files;
    for (std::size_t index = 0; index < decoder.files().size(); ++index) {
        setup_test_support::MemorySink sink;
        if (decoder.extract(index, sink) != 0) return {};
        std::string name = decoder.files()[index].stored_name;
        std::replace(name.begin(), name.end(), '\\', '/');
        files[name] = std::move(sink.bytes);
    }
    return files;
}

// QDXSetup as a user runs it: its payload holds the real `install` and the demo product.
class SetupDemoRuns : public ::testing::Test {
protected:
    void SetUp() override {
        setup_ = BuildBin() / "QDXSetup";
        ASSERT_TRUE(fs::exists(setup_)) << "QDX_BIN_DIR is not set or QDXSetup is not built";
    }

    virtual fs::path Root() const = 0;

    platform::Process Start(const fs::path& program) { return Start(program, Root()); }

    platform::Process Start(const fs::path& program, const fs::path& root) {
        platform::ProcessOptions options;
        options.arguments = {"/silent=2", "/offline", "/wait"};
        options.environment = {{"QDX_MACHINE_ROOT", root.string()}};
        // A group of its own, so that a kill reaches an installer it may have started too.
        options.newSession = true;
        std::error_code error;
        platform::Process child = platform::Process::Start(program, options, error);
        EXPECT_TRUE(child.IsValid()) << error.message();
        return child;
    }

    platform::ProcessWaitResult Run(const fs::path& program) { return Run(program, Root()); }

    platform::ProcessWaitResult Run(const fs::path& program, const fs::path& root) {
        platform::Process child = Start(program, root);
        return child.IsValid() ? child.Wait(kProgramTimeout) : platform::ProcessWaitResult{};
    }

    std::vector<std::string> TemporaryFolders() const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(Root() / "var" / "lib", error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("QDXInstallerTemp", 0) == 0) names.push_back(name);
        }
        return names;
    }

    fs::path setup_;
};

// With a session of the test's own that takes the product's lines from the start.
class SetupDemoInstall : public SetupDemoRuns {
protected:
    void SetUp() override {
        ASSERT_EQ(log_.StartResult(), platform::ERROR_SUCCESS);
        SetupDemoRuns::SetUp();
    }

    fs::path Root() const override { return log_.Root().Path(); }

    std::vector<std::string> Logged(const std::string& processFileName) {
        std::vector<std::string> messages;
        for (const auto& event : log_.Events()) {
            if (event.process_file_name == processFileName) messages.push_back(event.message);
        }
        return messages;
    }

    InstallCore::testing::LoggedSession log_;
};

TEST_F(SetupDemoInstall, ASilentOfflineInstallThroughTheSetupProgram) {
    const platform::ProcessWaitResult result = Run(setup_);
    ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(fs::is_regular_file(Root() / "opt/Corvane/QDX/bin/qdx-demo"));
    EXPECT_TRUE(fs::is_regular_file(Root() / "opt/Corvane/QDX/cv-launch"));
    EXPECT_TRUE(fs::is_regular_file(Root() / "opt/Corvane/QDX/systemd/qdx-demo.service"));
    EXPECT_EQ(RegistryString(L"Software\\Corvane\\QDX", L"version"), "25.1.0.1");
    EXPECT_TRUE(TemporaryFolders().empty());
    EXPECT_THAT(Logged("QDXSetup"), ::testing::Contains(::testing::StartsWith("Installer contents are extracted into: ")));
    EXPECT_THAT(Logged("QDXSetup"), ::testing::Contains(std::string("Installer exit code: 0")));
}

// The setup program joins the product's log session without rolling it over; only the installer begins the run's
// new file. Started afresh, the session has its first file and the installer's: two, as a lone installer run.
TEST_F(SetupDemoInstall, TheRunRollsTheProductLogOverOnce) {
    const platform::ProcessWaitResult result = Run(setup_);
    ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
    ASSERT_EQ(result.exitCode, 0);
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(Root() / "var/lib/Corvane/qdx/log", error)) {
        if (entry.path().extension() == ".etl") files.push_back(entry.path().filename().string());
    }
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
}

TEST_F(SetupDemoInstall, TheSetupProgramIsSignedLikeTheInstaller) {
    EXPECT_TRUE(InstallCore::FileValidator::ValidateWith(platform::Utf8ToWide(setup_.string()), false));
}

TEST_F(SetupDemoInstall, TokensOfTheFileNameReachTheInstallersSettings) {
    const fs::path copy = Root() / "download" / "QDXSetup_affid_123_culture_de-DE.run";
    fs::create_directories(copy.parent_path());
    fs::copy_file(setup_, copy);
    const platform::ProcessWaitResult result = Run(copy);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(RegistryString(kUpdateKey, L"affid"), "123");
    EXPECT_EQ(RegistryString(kUpdateKey, L"langid"), "de-DE");
    const std::vector<std::string> setupLog = Logged(copy.filename().string());
    EXPECT_THAT(setupLog, ::testing::Contains(std::string("affid specified: 123")));
    EXPECT_THAT(setupLog, ::testing::Contains(std::string("culture specified: de-DE")));
    EXPECT_THAT(Logged("install"),
                ::testing::Contains(::testing::AllOf(::testing::HasSubstr("/affid=123"),
                                                     ::testing::HasSubstr("/culture=de-DE"))));
    EXPECT_TRUE(TemporaryFolders().empty());
}

// What an installation leaves in the machine root, entry by entry: type, mode and a file's content (the root's path
// in it counts as the same text wherever the root lies). What differs between any two runs by its nature is left
// out: the logs (the test's own too), the registry store, the runtime and temporary folders, the home.
std::map<std::string, std::string> InstalledEntries(const fs::path& root) {
    const std::vector<std::string> skipped = {"log.etl", "var/lib/Corvane/qdx/log", "var/lib/qdx-registry", "run",
                                              "tmp", "home"};
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string relative = it->path().lexically_relative(root).string();
        if (std::find(skipped.begin(), skipped.end(), relative) != skipped.end()) {
            it.disable_recursion_pending();
            continue;
        }
        const fs::file_status status = it->symlink_status(error);
        std::string facts = std::to_string(static_cast<unsigned>(status.permissions()));
        if (fs::is_directory(status)) {
            facts += " folder";
        } else if (fs::is_symlink(status)) {
            facts += " link " + fs::read_symlink(it->path(), error).string();
        } else {
            std::string content = ReadFile(it->path());
            for (std::size_t at = content.find(root.string()); at != std::string::npos;
                 at = content.find(root.string(), at)) {
                content.replace(at, root.string().size(), "<root>");
            }
            facts += " file " + std::to_string(content.size()) + " " +
                     std::to_string(std::hash<std::string>{}(content));
        }
        entries[relative] = std::move(facts);
    }
    return entries;
}

// The entries in which a machine differs from a clean one, one line each.
std::string Differences(const std::map<std::string, std::string>& clean,
                        const std::map<std::string, std::string>& got) {
    std::string text;
    const auto line = [&text](const std::string& key, const std::string* want, const std::string* have) {
        text += key + ": clean " + (want != nullptr ? *want : "<absent>") + ", here " +
                (have != nullptr ? *have : "<absent>") + "\n";
    };
    for (const auto& [key, value] : clean) {
        const auto other = got.find(key);
        if (other == got.end()) {
            line(key, &value, nullptr);
        } else if (other->second != value) {
            line(key, &value, &other->second);
        }
    }
    for (const auto& [key, value] : got) {
        if (!clean.contains(key)) line(key, nullptr, &value);
    }
    return text;
}

// What the stopped setup program had in its unpack folder: the files in place under their names, and the files it
// was writing (open, not named yet), each with the bytes it had so far.
struct UnpackPicture {
    std::vector<std::string> named;
    std::vector<std::string> beingWritten;

    std::string Describe() const {
        std::string text = std::to_string(named.size()) + " named, " + std::to_string(beingWritten.size()) +
                           " being written\n";
        for (const std::string& name : named) text += "  named " + name + "\n";
        for (const std::string& file : beingWritten) text += "  writing " + file + "\n";
        return text;
    }
};

// The files below `folder` that the process `pid` holds open without a name (each shown with its folder and size).
std::vector<std::string> UnnamedFilesOpenBelow(int pid, const fs::path& folder) {
    std::vector<std::string> files;
    std::error_code error;
    const std::string prefix = folder.string() + "/";
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", error)) {
        std::error_code linkError;
        const std::string target = fs::read_symlink(entry.path(), linkError).string();
        if (linkError || target.rfind(prefix, 0) != 0 || target.find("/#") == std::string::npos ||
            !target.ends_with(" (deleted)")) {
            continue;
        }
        std::error_code sizeError;
        const std::uintmax_t size = fs::file_size(entry.path(), sizeError);
        files.push_back(fs::relative(fs::path(target), folder).string() + ", " +
                        (sizeError ? std::string("?") : std::to_string(size)) + " bytes so far");
    }
    return files;
}

// The payload's files in place below the folder, by their path in it (the cabinet itself left out).
std::vector<std::string> NamedFiles(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        const std::string relative = fs::relative(it->path(), folder).string();
        if (relative != "QDXInstaller.CAB") names.push_back(relative);
    }
    return names;
}

// Killed while it writes the payload's files into its folder (the cabinet whole there, a file of the payload open
// without a name or in place), the setup program leaves the cabinet whole and every other file whole or absent: no
// partial file and no temporary name. The next run unpacks into a fresh folder and installs what a clean run does.
TEST_F(SetupDemoInstall, AKillWhileUnpackingLeavesEachFileWholeOrAbsentAndTheNextRunInstalls) {
    const std::map<std::string, std::string> payload = PayloadFiles();
    ASSERT_GT(payload.size(), 5u);
    // The list of programs is read, not written.
    const std::size_t written = payload.size() - (payload.contains("programs.list") ? 1 : 0);
    const fs::path folder = Root() / "var" / "lib" / "QDXInstallerTemp1";
    platform::Process child = Start(setup_);
    ASSERT_TRUE(child.IsValid());
    const int pid = static_cast<int>(child.Id());
    // Each round is a look at the folder and at the program's open files; the rounds cover a slow machine's unpack.
    constexpr int kRounds = 200000;
    bool writing = false;
    bool ended = false;
    for (int round = 0; round < kRounds && !writing && !ended; ++round) {
        writing = fs::exists(folder / "QDXInstaller.CAB") &&
                  (!UnnamedFilesOpenBelow(pid, folder).empty() || !NamedFiles(folder).empty());
        if (writing) break;
        ended = child.Wait(std::chrono::milliseconds(0)).status != platform::ProcessWaitStatus::Timeout;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ASSERT_TRUE(writing) << (ended ? "the program ended before it wrote a file of its payload"
                                   : "no file of the payload was written within the rounds");
    // Stopped first, so the picture is what the kill ends.
    ASSERT_EQ(::kill(-pid, SIGSTOP), 0);
    UnpackPicture picture;
    picture.named = NamedFiles(folder);
    picture.beingWritten = UnnamedFilesOpenBelow(pid, folder);
    ASSERT_EQ(::kill(-pid, SIGKILL), 0);
    EXPECT_EQ(child.Wait(kProgramTimeout).signal, SIGKILL);
    std::cout << "At the kill: " << picture.Describe();
    EXPECT_TRUE(!picture.beingWritten.empty() || (!picture.named.empty() && picture.named.size() < written))
        << "the kill came when no file of the payload was being written: " << picture.Describe();

    EXPECT_EQ(ReadFile(folder / "QDXInstaller.CAB"), ReadFile(QDX_SETUP_REAL_PAYLOAD));
    for (const std::string& relative : NamedFiles(folder)) {
        const auto expected = payload.find(relative);
        ASSERT_NE(expected, payload.end()) << "not a file of the payload: " << relative;
        EXPECT_TRUE(ReadFile(folder / relative) == expected->second) << "partial: " << relative;
    }

    const platform::ProcessWaitResult rerun = Run(setup_);
    ASSERT_EQ(rerun.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(rerun.exitCode, 0);
    // The installer clears the folder the killed run left, and the rerun's own goes after it.
    EXPECT_TRUE(TemporaryFolders().empty());
    const std::map<std::string, std::string> installed = InstalledEntries(Root());
    std::map<std::string, std::string> clean;
    {
        platform::testing::TestMachineRoot cleanMachine;
        const platform::ProcessWaitResult cleanRun = Run(setup_, cleanMachine.Path());
        ASSERT_EQ(cleanRun.exitCode, 0);
        clean = InstalledEntries(cleanMachine.Path());
    }
    EXPECT_EQ(Differences(clean, installed), "");
}

// No session runs at the start: what reaches the log is what the product's own session took.
class SetupProductLog : public SetupDemoRuns {
protected:
    fs::path Root() const override { return root_.Path(); }

    static std::wstring SessionName() { return etw_logging::v1::default_session_settings().session_name; }

    // Stops the product's session the way an administrator does, with the trace tool.
    int StopWithTraceTool() {
        platform::ProcessOptions options;
        options.arguments = {"stop", platform::WideToUtf8(SessionName())};
        options.environment = {{"QDX_MACHINE_ROOT", Root().string()}};
        std::error_code error;
        platform::Process tool = platform::Process::Start(BuildBin() / "qdx-trace", options, error);
        EXPECT_TRUE(tool.IsValid()) << error.message();
        return tool.IsValid() ? tool.Wait(kProgramTimeout).exitCode : -1;
    }

    // The messages a program wrote into the product's log files; the session is stopped first, so that every
    // line sent is in its file.
    std::vector<std::string> ProductLog(const std::string& processFileName) {
        platform::trace::StopTraceSession(SessionName());
        std::vector<std::string> messages;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(Root() / "var/lib/Corvane/qdx/log", error)) {
            if (entry.path().extension() != ".etl") continue;
            for (const auto& record : platform::trace::testing::ReadAllRecords(entry.path())) {
                etw_logging::v1::log_event event;
                if (etw_logging::v1::decode_log_event(record, event) && event.process_file_name == processFileName) {
                    messages.push_back(event.message);
                }
            }
        }
        return messages;
    }

    platform::testing::TestMachineRoot root_;
};

// On a fresh machine the setup program starts no session; the installer starts it, and the setup's lines after
// the installer's end go there.
TEST_F(SetupProductLog, AFirstInstallKeepsTheSetupsLinesAfterTheInstallerInItsSession) {
    const platform::ProcessWaitResult result = Run(setup_);
    ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
    ASSERT_EQ(result.exitCode, 0);
    const std::vector<std::string> lines = ProductLog("QDXSetup");
    EXPECT_THAT(lines, ::testing::Contains(std::string("Installer exit code: 0")));
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains(::testing::StartsWith("Installer contents are extracted"))));
}

// With the product installed and its session stopped (a restart), a setup downloaded on its own whose cabinet lost
// a byte starts the session with the writer the installer left on the machine, and its refusal is in the log.
TEST_F(SetupProductLog, WithTheProductInstalledATamperedSetupStartsTheSessionAndLogsItsRefusal) {
    const platform::ProcessWaitResult installed = Run(setup_);
    ASSERT_EQ(installed.status, platform::ProcessWaitStatus::Finished);
    ASSERT_EQ(installed.exitCode, 0);
    ASSERT_EQ(StopWithTraceTool(), 0);
    ASSERT_TRUE(platform::trace::ListTraceSessions().empty());

    std::string program = ReadFile(setup_);
    const std::string cabinet = ReadFile(QDX_SETUP_REAL_PAYLOAD);
    ASSERT_GT(cabinet.size(), 4096u);
    const std::size_t at = program.find(cabinet.substr(0, 4096));
    ASSERT_NE(at, std::string::npos);
    program[at + cabinet.size() / 2] ^= 0x01;
    const fs::path tampered = Root() / "download" / "QDXSetup.run";
    fs::create_directories(tampered.parent_path());
    std::ofstream(tampered, std::ios::binary).write(program.data(), static_cast<std::streamsize>(program.size()));
    fs::permissions(tampered, fs::perms(0755));

    const platform::ProcessWaitResult result = Run(tampered);
    ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 101);
    const std::vector<std::string> lines = ProductLog(tampered.filename().string());
    EXPECT_THAT(lines, ::testing::Contains(std::string("Processing Resource: QDXInstaller.CAB")));
    EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("Module isn't digitally signed by Corvane: ")));
}

}  // namespace
}  // namespace setup_demo_install_test
