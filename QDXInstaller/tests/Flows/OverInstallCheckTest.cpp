#include "QDXInstaller/src/Flows/OverInstallCheck.h"

#include "QDXInstaller/tests/Flows/ChecksTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;
using InstallCore::testing::LoggedSession;
using ::testing::Contains;
using ::testing::StartsWith;

constexpr const wchar_t* kProductKey = L"Software\\Corvane\\QDX";

void WriteFile(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

void RecordInstallPath(const fs::path& path) { checks_test::WriteString(kProductKey, L"install_path", path.wstring()); }

struct OverInstallCase {
    const char* name;
    std::function<void(const fs::path& root)> arrange;
    bool passes;
    const char* message;
};

class OverInstallTable : public ::testing::TestWithParam<OverInstallCase> {};

TEST_P(OverInstallTable, OnlyAnExistingFolderIsAnInstallation) {
    LoggedSession session;
    GetParam().arrange(session.Root().Path());
    EXPECT_EQ(Installer::OverInstallCheck().Check(), GetParam().passes);
    EXPECT_THAT(session.Messages(), Contains(StartsWith(GetParam().message)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverInstallTable,
    ::testing::Values(
        OverInstallCase{"NoKey", [](const fs::path&) {}, true,
                        "Product registry key unavailable. Assume product isn't installed"},
        OverInstallCase{"NoValue", [](const fs::path&) { checks_test::CreateKey(kProductKey); }, true,
                        "QDX install path isn't available. Assume product isn't installed"},
        OverInstallCase{"EmptyValue", [](const fs::path&) { RecordInstallPath(""); }, true,
                        "QDX install path isn't available. Assume product isn't installed"},
        OverInstallCase{"MissingFolder", [](const fs::path& root) { RecordInstallPath(root / "opt/qdx"); }, true,
                        "QDX install path doesn't exits (error: 0). Assume product isn't installed"},
        OverInstallCase{"DanglingLink",
                        [](const fs::path& root) {
                            fs::create_symlink(root / "nowhere", root / "qdx");
                            RecordInstallPath(root / "qdx");
                        },
                        true, "QDX install path doesn't exits (error: 0)"},
        OverInstallCase{"ExistingFolder",
                        [](const fs::path& root) {
                            fs::create_directories(root / "opt/qdx");
                            RecordInstallPath(root / "opt/qdx");
                        },
                        false, "QDX install path exits: "},
        OverInstallCase{"LinkToFolder",
                        [](const fs::path& root) {
                            fs::create_directories(root / "opt/qdx");
                            fs::create_symlink(root / "opt/qdx", root / "qdx");
                            RecordInstallPath(root / "qdx");
                        },
                        false, "QDX install path exits: "},
        OverInstallCase{"ExistingFile",
                        [](const fs::path& root) {
                            WriteFile(root / "opt/qdx");
                            RecordInstallPath(root / "opt/qdx");
                        },
                        true, "QDX install path isn't a directory (error: 0). Attempt to delete it"},
        OverInstallCase{"BackslashSeparators",
                        [](const fs::path& root) {
                            fs::create_directories(root / "opt/qdx");
                            std::wstring path = (root / "opt/qdx").wstring();
                            for (auto& c : path) {
                                if (c == L'/') c = L'\\';
                            }
                            checks_test::WriteString(kProductKey, L"install_path", path);
                        },
                        false, "QDX install path exits: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OverInstallCheck, FileAtInstallPathIsDeleted) {
    LoggedSession session;
    const fs::path file = session.Root().Path() / "opt/qdx";
    WriteFile(file);
    RecordInstallPath(file);
    EXPECT_TRUE(Installer::OverInstallCheck().Check());
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    EXPECT_THAT(session.Messages(), Contains("QDX install path exits: " + file.string()));
}

TEST(OverInstallCheck, LinkToFileIsRemovedButNotItsTarget) {
    LoggedSession session;
    const fs::path target = session.Root().Path() / "var/lib/keep.txt";
    const fs::path link = session.Root().Path() / "opt/qdx";
    WriteFile(target);
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
    RecordInstallPath(link);
    EXPECT_TRUE(Installer::OverInstallCheck().Check());
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists(target));
}

TEST(OverInstallCheck, UndeletableFilePassesAllTheSame) {
    LoggedSession session;
    // Nobody, not even root, can unlink a file of the process file system.
    RecordInstallPath("/proc/version");
    EXPECT_TRUE(Installer::OverInstallCheck().Check());
    EXPECT_TRUE(fs::exists("/proc/version"));
    EXPECT_THAT(session.Messages(),
                Contains(StartsWith("QDX non-directory install path couldn't be removed (error: ")));
}

TEST(OverInstallCheck, ReadsThe64BitViewOnly) {
    LoggedSession session;
    fs::create_directories(session.Root().Path() / "opt/qdx");
    checks_test::WriteString(kProductKey, L"install_path", (session.Root().Path() / "opt/qdx").wstring(),
                             platform::KEY_WOW64_32KEY);
    EXPECT_TRUE(Installer::OverInstallCheck().Check());
}

}  // namespace
