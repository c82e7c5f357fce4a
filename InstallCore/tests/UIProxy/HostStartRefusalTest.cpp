#include "InstallCore/src/UIProxy/UIHostLauncher.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/process/EnvironmentVariables.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/tests/ProcessTestPrograms.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace host_start_refusal_test {
namespace {

namespace fs = std::filesystem;
using InstallCore::UIHostLauncher;

constexpr std::uint32_t kNobody = 65534;

struct RefusalCase {
    const char* name;
    unsigned folderMode;
    unsigned programMode;
    bool asksToMove;  // the refusal asks to run the installer from another folder
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

// The test host, signed, as the UI host of `folder`, an existing one.
void PlaceSignedHost(const fs::path& folder) {
    const fs::path host = folder / "cv-inst-uihost";
    fs::copy_file(platform::testing::TestProgram("uihost_probe"), host);
    const fs::path keys = QDX_SIGNING_DIR;
    platform::ProcessOptions options;
    options.arguments = {"--key", (keys / "maker.key").string(), "--cert", (keys / "maker.pem").string(), "--chain",
                         (keys / "code-ca.pem").string(), host.string()};
    std::error_code error;
    platform::Process signer = platform::Process::Start(QDX_CODESIGN, options, error);
    ASSERT_TRUE(signer.IsValid()) << error.message();
    ASSERT_EQ(signer.Wait(std::chrono::seconds(60)).exitCode, 0);
}

// A host whose program its user may not run: the child fails before the program starts, so the host can say nothing
// itself. The refusal names the cause, and asks to move the installer only when a folder on its way is closed.
class HostStartRefusal : public ::testing::TestWithParam<RefusalCase> {
protected:
    void SetUp() override {
        if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to start a program as another user";
        ASSERT_EQ(::chmod(log_.Root().Path().c_str(), 0755), 0);
        folder_ = log_.Root().Path() / "opt/host";
        fs::create_directories(folder_);
        ASSERT_EQ(::chmod((log_.Root().Path() / "opt").c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(PlaceSignedHost(folder_));
    }

    InstallCore::testing::LoggedSession log_;
    fs::path folder_;
};

TEST_P(HostStartRefusal, TheCauseIsSaidAndMovingIsAskedOnlyForAClosedFolder) {
    const RefusalCase& c = GetParam();
    ASSERT_EQ(::chmod((folder_ / "cv-inst-uihost").c_str(), c.programMode), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), c.folderMode), 0);
    platform::DesktopUser user;
    user.credentials = platform::ProcessCredentials{kNobody, kNobody, {}};
    user.name = "nobody";
    user.home = "/nonexistent";
    UIHostLauncher launcher(user);
    std::int32_t exitCode = 0;
    const bool launched = launcher.Launch(folder_, UIHostLauncher::BuildArguments({}), {}, exitCode);
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    EXPECT_FALSE(launched);
    const std::string refusal = launcher.Refusal();
    if (c.asksToMove) {
        EXPECT_EQ(refusal, "The UI host was not started: its user (uid 65534) cannot reach the installer's folder " +
                               folder_.string() + ": " + folder_.string() +
                               " (mode 0700, owner uid 0, group gid 0) is closed to it; run the installer from a "
                               "folder that other users may enter (it and every folder above it open to them, as "
                               "/opt or /usr/local are)");
    } else {
        EXPECT_EQ(refusal, "The UI host was not started: its program " + (folder_ / "cv-inst-uihost").string() +
                               " could not be started as its user (uid 65534): Permission denied");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostStartRefusal,
                         ::testing::Values(RefusalCase{"ProgramClosedInAnOpenFolder", 0755, 0700, false},
                                           RefusalCase{"ClosedFolder", 0700, 0755, true}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Names TMPDIR for the object's life: test machine roots are made there.
class TemporaryFolderNamed {
public:
    explicit TemporaryFolderNamed(const fs::path& folder) : saved_(platform::ReadEnvironmentVariable("TMPDIR")) {
        platform::WriteEnvironmentVariable("TMPDIR", folder.string());
    }
    ~TemporaryFolderNamed() { platform::WriteEnvironmentVariable("TMPDIR", saved_); }
    TemporaryFolderNamed(const TemporaryFolderNamed&) = delete;
    TemporaryFolderNamed& operator=(const TemporaryFolderNamed&) = delete;

private:
    std::optional<std::string> saved_;
};

// A fresh folder of root's (0700) in `place`, removed with everything in it.
class ClosedFolder {
public:
    explicit ClosedFolder(const fs::path& place) {
        std::string pattern = (place / "qdx-closed-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ClosedFolder() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    ClosedFolder(const ClosedFolder&) = delete;
    ClosedFolder& operator=(const ClosedFolder&) = delete;
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

enum class BehindIt { MachineRoot, InstallersFolder };

struct ClosedWayCase {
    const char* name;
    const char* place;  // where the closed folder lies: below a private folder of the host's view, or not
    BehindIt behind;
};

void PrintTo(const ClosedWayCase& c, std::ostream* out) { *out << c.name; }

// " (mode 0700, owner uid U, group gid G)" of a folder as it is now.
std::string Ownership(const fs::path& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) return "(gone)";
    char mode[8] = {};
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return std::string(" (mode ") + mode + ", owner uid " + std::to_string(status.st_uid) + ", group gid " +
           std::to_string(status.st_gid) + ")";
}

// A transient host whose machine root or installer's folder lies below a folder closed to other users is refused
// before it runs, naming that folder, wherever it lies: the view rebuilds the way below its private /tmp as the
// machine has it, so /tmp refuses as /var does.
class HostBehindAClosedFolder : public ::testing::TestWithParam<ClosedWayCase> {
protected:
    TemporaryFolderNamed place_{GetParam().place};
    // The machine root one folder below a fresh one, which the test closes, or a fresh root of its own, opened.
    InstallCore::testing::LoggedSession log_{GetParam().behind == BehindIt::MachineRoot ? "machine" : ""};
};

TEST_P(HostBehindAClosedFolder, TheClosedFolderIsNamed) {
    const ClosedWayCase& c = GetParam();
    if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to start a program as another user";
    const fs::path root = log_.Root().Path();
    ASSERT_TRUE(root.string().starts_with(std::string(c.place) + "/")) << root;
    fs::path hostFolder = root / "opt/host";
    fs::path closed = root.parent_path();
    std::optional<ClosedFolder> elsewhere;
    if (c.behind == BehindIt::InstallersFolder) {
        ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
        elsewhere.emplace(c.place);
        ASSERT_FALSE(elsewhere->Path().empty());
        closed = elsewhere->Path();
        hostFolder = closed / "host";
    }
    fs::create_directories(hostFolder);
    for (fs::path step = hostFolder; step != closed; step = step.parent_path()) {
        ASSERT_EQ(::chmod(step.c_str(), 0755), 0);
    }
    ASSERT_NO_FATAL_FAILURE(PlaceSignedHost(hostFolder));
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);

    UIHostLauncher launcher(std::nullopt);
    const std::string uid = std::to_string(launcher.HostUid());
    std::int32_t exitCode = 0;
    const bool launched = launcher.Launch(hostFolder, UIHostLauncher::BuildArguments({}), {}, exitCode);
    const std::string named = closed.string() + Ownership(closed) + " is closed to it; ";
    ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
    EXPECT_FALSE(launched) << "the host ran, exit code " << exitCode;
    if (c.behind == BehindIt::MachineRoot) {
        EXPECT_EQ(launcher.Refusal(), "The UI host was not started: its user (uid " + uid +
                                          ") cannot reach the machine root " + root.string() + ": " + named +
                                          "the machine root and every folder above it must be open to other users");
    } else {
        EXPECT_EQ(launcher.Refusal(), "The UI host was not started: its user (uid " + uid +
                                          ") cannot reach the installer's folder " + hostFolder.string() + ": " +
                                          named +
                                          "run the installer from a folder that other users may enter (it and every "
                                          "folder above it open to them, as /opt or /usr/local are)");
    }
    // Said once at its site, in the log, with the folder that is closed.
    const std::vector<std::string> messages = log_.Messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string& message) {
                                return message.find(closed.string() + " (mode 0700") != std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(messages);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostBehindAClosedFolder,
    ::testing::Values(ClosedWayCase{"MachineRootUnderTmp", "/tmp", BehindIt::MachineRoot},
                      ClosedWayCase{"MachineRootUnderVar", "/var/lib", BehindIt::MachineRoot},
                      ClosedWayCase{"InstallersFolderUnderTmp", "/tmp", BehindIt::InstallersFolder},
                      ClosedWayCase{"InstallersFolderUnderVar", "/var/lib", BehindIt::InstallersFolder}),
    [](const ::testing::TestParamInfo<ClosedWayCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace host_start_refusal_test
